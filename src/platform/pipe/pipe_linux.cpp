/*
 * Wraps read, poll and write on pipe descriptors so that interrupted calls are repeated and
 * failures come back as values. The timed read polls first and then takes its bytes through
 * pipe_read. Writing changes the calling thread's signal mask for its duration and restores it
 * before returning. No state is kept between calls.
 */
#include "platform/pipe/pipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace kd {

Result<std::size_t> pipe_read(int fd, char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        return Error(std::strerror(errno));
    }
}

// `n` must be above zero: a read of zero bytes returns 0, which is reported here as eof.
PipeWait pipe_read_for(int fd, char* buf, std::size_t n, std::chrono::milliseconds timeout, std::size_t* got) {
    *got = 0;
    // A fixed deadline keeps repeated signals from stretching the wait, as each retry gets just
    // the time left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll takes a negative timeout as waiting without limit.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return PipeWait::error;
        if (rc == 0) return PipeWait::timed_out;
        // poll also wakes when the writer has closed its end; the read then returns 0, which
        // becomes eof.
        auto r = pipe_read(fd, buf, n);
        if (!r) return PipeWait::error;
        if (*r == 0) return PipeWait::eof;
        *got = *r;
        return PipeWait::data;
    }
}

Result<void> pipe_write_all(int fd, std::string_view bytes) {
    // SIGPIPE is blocked for this thread around the write and a pending one is
    // consumed afterwards, so a child that has exited cannot end this process.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    Result<void> out;
    std::size_t done = 0;
    bool broken = false;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            broken = errno == EPIPE;
            out = Error(std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // This must come before the old mask returns, or the pending SIGPIPE would be delivered at
    // that moment. The zero timeout makes sigtimedwait fail at once when none is left.
    if (broken) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return out;
}

void pipe_close(int fd) {
    if (fd >= 0) ::close(fd);
}

Result<std::pair<int, int>> make_pipe() {
    int fds[2];
    // pipe2 sets the flag as it creates the pipe, leaving no gap in which another thread's fork
    // and exec could inherit the ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::strerror(errno));
    return std::pair<int, int>{fds[0], fds[1]};
}

}  // namespace kd
