/*
 * Wraps IPv4 loopback sockets in objects that each own one descriptor, with -1 for none; moving an
 * object hands the descriptor over. The listener is non-blocking and polls before it accepts,
 * while streams stay blocking and get their time limits from poll or from per-call flags. Failures
 * while connecting or binding come back as an Error carrying the system's text, and stream calls
 * report them through their return values.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kd {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads errno, so call it straight after the failed call.
Error sys_error(const char* what) { return make_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

TcpStream::~TcpStream() {
    if (m_fd >= 0) ::close(m_fd);
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

Result<TcpStream> TcpStream::connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sys_error("socket");
    // Owns the descriptor from here, so the error return below closes it, after the message has
    // been built from errno.
    TcpStream s(fd);
    sockaddr_in a = loopback(port);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return sys_error("connect");
    // Small writes go out at once instead of being held back to be merged. The result is ignored
    // because the connection works without it.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

long TcpStream::read_some(char* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(m_fd, buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return -1;
    }
}

long TcpStream::read_some_for(char* buf, std::size_t len, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Recomputed after each interruption: a signal 200 ms into a 500 ms wait leaves 300 ms.
        // The check below also keeps a negative time-out from poll, which would take it as no
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return -2;
        pollfd p{m_fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return -2;
        // Poll also returns for a hang-up or an error, which this read then reports as 0 or -1.
        return read_some(buf, len);
    }
}

bool TcpStream::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    if (m_fd < 0) return false;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the process. MSG_DONTWAIT makes only this call non-blocking, so a full
        // buffer leads to the timed poll below.
        ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A send may take only part: 4 of 10 bytes leaves 6 for the next round.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{m_fd, POLLOUT, 0};
            // The full time-out applies at each stall, so it does not limit the whole write. On
            // failure, some bytes may already have been sent.
            int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
            continue;
        }
        return false;
    }
    return true;
}

// The descriptor stays open, so its number cannot be reused while another thread is still reading
// from it.
void TcpStream::shutdown_both() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

TcpListener::~TcpListener() {
    if (m_fd >= 0) ::close(m_fd);
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_port = other.m_port;
        other.m_fd = -1;
    }
    return *this;
}

void TcpListener::close() {
    if (m_fd >= 0) ::close(m_fd);
    // Makes a second close, or the destructor after one, do nothing.
    m_fd = -1;
}

Result<TcpListener> TcpListener::bind_loopback() { return bind_loopback_port(0); }

Result<TcpListener> TcpListener::bind_loopback_port(std::uint16_t port) {
    // Non-blocking because a connection can vanish between poll and accept, which would otherwise
    // leave accept_for stuck past its wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sys_error("socket");
    TcpListener l;
    l.m_fd = fd;
    // As servers (and the container engine's port forwarder) bind: a port whose
    // last connection lingers in TIME-WAIT is free, so a probe says what the
    // engine would find. Two listeners on one port are still refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return sys_error("bind");
    if (::listen(fd, 16) < 0) return sys_error("listen");
    // For port 0 the system chose the number at bind, so read the real one back.
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return sys_error("getsockname");
    l.m_port = ntohs(a.sin_port);
    return l;
}

TcpStream TcpListener::accept_for(std::chrono::milliseconds wait, bool& failed) {
    failed = false;
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno != EINTR) {
        failed = true;
        return {};
    }
    // A signal ends the wait early and looks like a time-out, with `failed` still false.
    if (r <= 0) return {};
    // On Linux the new socket does not inherit the listener's non-blocking mode, so read_some can
    // wait on it.
    int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // These errors concern one lost connection or an interruption; the listener can go on
        // accepting.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) failed = true;
        return {};
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TcpStream(fd);
}

}  // namespace kd
