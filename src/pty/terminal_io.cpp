#include "pty/terminal_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "pty/pty.h"

namespace kd {

namespace {

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Whether a process (a zombie too) has this number.
bool number_in_use(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// How many bytes a lead byte announces; 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::uint64_t utf16_units(std::string_view utf8) {
    std::uint64_t n = 0;
    for (char ch : utf8) {
        auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++n;  // each character's first byte
        if (c >= 0xF0) ++n;           // beyond the first plane: a surrogate pair
    }
    return n;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
    std::string data = std::move(m_held);
    m_held.clear();
    data.append(bytes);
    // Hold back a trailing lead byte whose continuation bytes have not all come.
    std::size_t n = data.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(data[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t len = sequence_length(c);
        if (len > back) {
            m_held = data.substr(n - back);
            data.resize(n - back);
        }
        break;
    }
    return lossy_utf8(data);
}

std::string Utf8StreamDecoder::finish() {
    std::string rest = lossy_utf8(m_held);
    m_held.clear();
    return rest;
}

Result<std::shared_ptr<TerminalIo>> TerminalIo::start(AppHandlePtr app, std::uint64_t id, int control_fd,
                                                       Child shell) {
    std::shared_ptr<TerminalIo> io(new TerminalIo());
    io->m_shell_pid = shell.pid();
    io->m_shell = std::move(shell);
    io->m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, io->m_shell_pid, 0));
    io->m_fd = ::fcntl(control_fd, F_DUPFD_CLOEXEC, 0);
    io->m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    io->m_acked = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (io->m_fd < 0 || io->m_wake < 0 || io->m_acked < 0) {
        int err = errno;
        io->end();
        return Error(sys_error(err));
    }
    TerminalIo* raw = io.get();
    io->m_reader = std::thread([raw, app = std::move(app), id] { raw->read_loop(app, id); });
    io->m_writer = std::thread([raw] { raw->write_loop(); });
    return io;
}

TerminalIo::~TerminalIo() { end(); }

void TerminalIo::end() {
    {
        std::lock_guard l(m_lock);
        if (m_ended) return;
        m_ended = true;
    }
    {
        // The session first: its members hold the terminal, and a background
        // job re-parented away from the shell is still in it. The lock keeps
        // the reader from reaping the shell meanwhile: once reaped, the
        // shell's number is free, and a process that took it may lead a
        // session of its own, which is not ours to end. While a member of ours
        // lives the number stays taken by our session, never by a process.
        std::lock_guard l(m_shell_lock);
        if (!m_shell.reaped() || !number_in_use(m_shell_pid)) kill_session(m_shell_pid);
        m_shell.kill_group();
        if (!m_shell.reaped()) (void)m_shell.wait();  // killed: this returns at once
    }
    {
        std::lock_guard l(m_lock);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_wake >= 0) {
        std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_writer.joinable()) m_writer.join();
    for (int* fd : {&m_fd, &m_wake, &m_acked, &m_pidfd})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

Result<void> TerminalIo::write(std::string bytes) {
    if (bytes.empty()) return {};
    {
        std::lock_guard l(m_lock);
        if (!m_error.empty()) return Error(m_error);
        if (m_pending + bytes.size() > max_pending_input) return Error(std::string(terminal_input_full));
        m_pending += bytes.size();
        m_queue.push_back(std::move(bytes));
    }
    m_cv.notify_one();
    return {};
}

void TerminalIo::acknowledge(std::uint64_t units) {
    {
        std::lock_guard l(m_lock);
        m_unacked -= std::min(units, m_unacked);
    }
    std::uint64_t one = 1;
    (void)!::write(m_acked, &one, sizeof one);
}

bool TerminalIo::await_shell_exit() {
    for (;;) {
        {
            std::lock_guard l(m_shell_lock);
            auto st = m_shell.try_wait();
            if (!st.ok() || *st) return true;  // reaped, or not ours to wait for
        }
        // Without pidfd support the exit is looked for every 20 ms.
        pollfd fds[2] = {{m_pidfd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        int r = ::poll(fds, 2, m_pidfd >= 0 ? -1 : 20);
        if (r < 0 && errno != EINTR) return true;
        if (r > 0 && fds[1].revents) return false;
    }
}

void TerminalIo::read_loop(AppHandlePtr app, std::uint64_t id) {
    Utf8StreamDecoder decoder;
    std::string buf(terminal_read_bytes, '\0');
    auto last_emit = std::chrono::steady_clock::time_point{};
    auto emit_data = [&](std::string text) {
        if (text.empty()) return;
        std::uint64_t units = utf16_units(text);
        {
            std::lock_guard l(m_lock);
            m_unacked += units;
        }
        Json payload = Json::object();
        payload["id"] = id;
        payload["data"] = std::move(text);
        app->emit_event("term://data", payload);
    };
    // What is in the terminal when the shell has exited; bounded, because a
    // background job may still be writing.
    auto drain = [&] {
        std::size_t total = 0;
        while (total < terminal_drain_bytes) {
            ssize_t n = ::read(m_fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
            emit_data(decoder.feed(std::string_view(buf.data(), static_cast<std::size_t>(n))));
        }
    };
    for (;;) {
        bool room;
        {
            std::lock_guard l(m_lock);
            room = m_unacked < terminal_output_window;
        }
        // While the page is a window behind, the terminal is not read: the
        // child blocks on its full terminal instead of the output piling up.
        pollfd fds[4] = {{room ? m_fd : -1, POLLIN, 0}, {m_wake, POLLIN, 0}, {m_acked, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
        int r = ::poll(fds, 4, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (fds[1].revents) return;  // closed by us: nobody listens any more
        if (fds[2].revents) {
            std::uint64_t v;
            (void)!::read(m_acked, &v, sizeof v);
        }
        if (fds[3].revents) {
            // The shell is gone: its exit is the terminal's end, even while a
            // background job still holds the terminal open.
            drain();
            break;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // All the terminal holds now, up to one event's worth, goes as one.
        // While output streams, the terminal is read on for a moment when it
        // runs dry: a program writing short lines fills it a line at a time,
        // and the short pieces it was read in cost an event each and looked
        // to the page like a prompt, taken out of the flood's pace.
        std::size_t got = 0;
        bool ended = false;
        const auto first = std::chrono::steady_clock::now();
        const bool streaming = first - last_emit < terminal_stream_gap;
        while (got < buf.size()) {
            ssize_t n = ::read(m_fd, buf.data() + got, buf.size() - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            ended = !(n < 0 && errno == EAGAIN);  // EIO once the last holder of the far end is gone
            if (ended || !streaming || got >= terminal_gather_bytes) break;
            auto left = terminal_gather_time - (std::chrono::steady_clock::now() - first);
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            pollfd more[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            int r = ::poll(more, 2, wait_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || more[1].revents || !(more[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
        }
        if (got > 0) {
            last_emit = std::chrono::steady_clock::now();
            emit_data(decoder.feed(std::string_view(buf.data(), got)));
        }
        if (ended) break;
    }
    // A shell's last close of the terminal comes a moment before its exit, so
    // the end of the output is no proof that it has exited: wait for the exit
    // and reap it here, or an exited shell stays a zombie until it is closed.
    if (!await_shell_exit()) return;  // closed by us meanwhile
    emit_data(decoder.finish());
    Json payload = Json::object();
    payload["id"] = id;
    app->emit_event("term://exit", payload);
}

bool TerminalIo::write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The child is not reading: wait for room or for the stop.
            pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wake, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || fds[1].revents) return false;
            continue;
        }
        std::lock_guard l(m_lock);
        m_error = sys_error(n < 0 ? errno : EIO);
        return false;
    }
    return true;
}

void TerminalIo::write_loop() {
    for (;;) {
        std::string next;
        {
            std::unique_lock l(m_lock);
            m_cv.wait(l, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        bool ok = write_all(next);
        std::lock_guard l(m_lock);
        m_pending -= next.size();
        if (!ok) {
            m_queue.clear();
            m_pending = 0;
            return;
        }
    }
}

}  // namespace kd
