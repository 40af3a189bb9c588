// Private: the shell and the reader and writer threads of one terminal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/app.h"
#include "platform/process.h"
#include "platform/result.h"

namespace kd {

class TerminalIo {
public:
    // Takes its own duplicate of `control_fd` (the caller keeps the original)
    // and the shell, the leader of the terminal's session. On failure the
    // shell's session is ended.
    static Result<std::shared_ptr<TerminalIo>> start(AppHandlePtr app, std::uint64_t id, int control_fd, Child shell);
    ~TerminalIo();  // end()
    TerminalIo(const TerminalIo&) = delete;
    TerminalIo& operator=(const TerminalIo&) = delete;

    // Queues the bytes for the child; fails with the writer's last error or
    // when too much input is already waiting.
    Result<void> write(std::string bytes);
    // The page has taken `units` more UTF-16 code units of the output.
    void acknowledge(std::uint64_t units);
    // Ends every process of the terminal's session, stops both threads and
    // reaps the shell. Safe to call more than once.
    void end();

    int shell_pid() const { return m_shell_pid; }

private:
    TerminalIo() = default;
    void read_loop(AppHandlePtr app, std::uint64_t id);
    void write_loop();
    bool write_all(const std::string& bytes);  // false on stop or failure
    // Waits for the shell's exit and reaps it; false when end() came first.
    bool await_shell_exit();

    int m_fd = -1;
    int m_wake = -1;   // an eventfd, readable once stopping
    int m_acked = -1;  // an eventfd, readable after an acknowledgement
    int m_pidfd = -1;  // readable once the shell has exited; -1 without pidfd support
    int m_shell_pid = -1;
    std::mutex m_shell_lock;
    Child m_shell;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    std::size_t m_pending = 0;
    std::uint64_t m_unacked = 0;  // output sent to the page and not yet taken
    bool m_stopping = false;
    bool m_ended = false;
    std::string m_error;
    std::thread m_reader, m_writer;
};

}  // namespace kd
