// Private: the reader and writer threads of one terminal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/app.h"
#include "platform/result.h"

namespace kd {

class TerminalIo {
public:
    // Takes its own duplicate of `control_fd`; the caller keeps the original.
    static Result<std::shared_ptr<TerminalIo>> start(AppHandlePtr app, std::uint64_t id, int control_fd);
    ~TerminalIo();  // stops both threads and joins them
    TerminalIo(const TerminalIo&) = delete;
    TerminalIo& operator=(const TerminalIo&) = delete;

    // Queues the bytes for the child; fails with the writer's last error or
    // when too much input is already waiting.
    Result<void> write(std::string bytes);

private:
    TerminalIo() = default;
    void read_loop(AppHandlePtr app, std::uint64_t id);
    void write_loop();
    bool write_all(const std::string& bytes);  // false on stop or failure

    int m_fd = -1;
    int m_wake = -1;  // an eventfd, readable once stopping
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    std::size_t m_pending = 0;
    bool m_stopping = false;
    std::string m_error;
    std::thread m_reader, m_writer;
};

}  // namespace kd
