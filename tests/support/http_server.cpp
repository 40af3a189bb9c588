/*
 * Listens on a port the kernel picks and serves it from one background thread: read a head, record
 * it, ask the callback, write its bytes, close. The callback therefore runs on the server's
 * thread, not the test's. The list of heads is shared by both threads and is copied out under the
 * lock.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kd::test {

HttpServer::HttpServer(Answer answer, const char* addr) : m_answer(std::move(answer)), m_addr(addr) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so sin_port is 0 and bind takes any free port; getsockname then tells which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_fd, 8);
    m_thread = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            // A head may arrive in pieces, so the whole text is searched after each read. If the
            // client stops early, the part received is still recorded and answered.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the reply is written, so a client that has its answer finds its
                // request in requests().
                std::lock_guard l(m_lock);
                m_requests.push_back(head);
            }
            auto resp = m_answer(head);
            (void)!::write(c, resp.data(), resp.size());
            ::close(c);
        }
    });
}

HttpServer::~HttpServer() {
    // The thread mostly waits in accept(), which does not watch the stop token; shutting the
    // listening socket down is what wakes it. As the last member, the jthread is destroyed and
    // joined first, while the lock and the list still exist.
    m_thread.request_stop();
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
}

std::vector<std::string> HttpServer::requests() const {
    std::lock_guard l(m_lock);
    return m_requests;
}

std::string http_reply(int status, const std::string& body, const std::string& extra_headers) {
    // Lines in extra_headers must each end in \r\n themselves, since the blank line follows
    // directly. The length is in bytes: a body of `ok` gives Content-Length: 2.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace kd::test
