#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "lib/http.h"

using namespace kd;

namespace {

// A one-connection-at-a-time HTTP server on 127.0.0.1; `answer` gets the
// request head and returns the raw response (or sleeps to provoke time-outs).
class TinyServer {
public:
    explicit TinyServer(std::function<std::string(const std::string&)> answer, const char* addr = "127.0.0.1")
        : m_answer(std::move(answer)), m_addr(addr) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard l(m_lock);
                    m_requests.push_back(head);
                }
                auto resp = m_answer(head);
                (void)!::write(c, resp.data(), resp.size());
                ::close(c);
            }
        });
    }
    ~TinyServer() {
        m_thread.request_stop();
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
    }
    std::string url(const std::string& path) const { return "http://" + m_addr + ":" + std::to_string(m_port) + path; }
    int port() const { return m_port; }
    std::vector<std::string> requests() {
        std::lock_guard l(m_lock);
        return m_requests;
    }

private:
    std::function<std::string(const std::string&)> m_answer;
    std::string m_addr;
    int m_fd = -1;
    int m_port = 0;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::jthread m_thread;
};

std::string reply(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

}  // namespace

TEST(Http, error_status_comes_back_with_its_body) {
    TinyServer s([](const std::string&) { return reply(401, R"({"ok":false,"message":"nope"})"); });
    auto r = http_agent(10).send({"POST", s.url("/api/x"), {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"ok":false,"message":"nope"})");
    EXPECT_EQ(r->header("content-type"), "");
}

TEST(Http, read_time_out_is_a_transport_error) {
    TinyServer s([](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return reply(200, "late");
    });
    auto started = std::chrono::steady_clock::now();
    auto r = http_agent(1).send({"GET", s.url("/slow"), {}, ""});
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
}

TEST(Http, authorization_is_not_sent_on_to_another_host) {
    // 127.0.0.2 is another host to the client, though it is loopback too.
    TinyServer other([](const std::string&) { return reply(200, "landed"); }, "127.0.0.2");
    std::string elsewhere = other.url("/landing");
    TinyServer first([&](const std::string&) { return reply(302, "", "Location: " + elsewhere + "\r\n"); });
    auto r = http_agent(10).send({"GET", first.url("/start"), {{"Authorization", "Bearer secret-key"}}, ""});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, "landed");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].find("secret-key"), std::string::npos);
    EXPECT_NE(first.requests()[0].find("Bearer secret-key"), std::string::npos);
}

TEST(Http, transport_errors_never_echo_the_query) {
    auto r = http_agent(2).send({"GET", "http://127.0.0.1:1/x?token=abc", {}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.find("abc"), std::string::npos) << r.error().text;
}
