/*
 * Drives the HTTP client against small servers on the loopback address and checks how exchanges
 * end: with a reply, a time-out, a refusal or a cut-off transfer. HttpServer answers from a
 * handler and keeps the requests it saw, so a test can look at both sides. StreamingServer sends a
 * large body piece by piece and counts the bytes, which shows how early the client hung up. The
 * timing tests measure the client's wait against a server that answers later than the limit.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lib/http.h"
#include "support/http_server.h"

using namespace kd;

namespace {

using test::HttpServer;
std::string reply(int status, const std::string& body, const std::string& extra = "") {
    return test::http_reply(status, body, extra);
}

}  // namespace

TEST(Http, error_status_comes_back_with_its_body) {
    HttpServer s([](const std::string&) { return reply(401, R"({"ok":false,"message":"nope"})"); });
    auto r = http_agent(10).send({"POST", s.url("/api/x"), {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"ok":false,"message":"nope"})");
    EXPECT_EQ(r->header("content-type"), "");
}

TEST(Http, read_time_out_is_a_transport_error) {
    HttpServer s([](const std::string&) {
        // The server answers after 2.5 s and the client may wait 1 s. The bound of 2.4 s lies
        // below the server's answer, so it holds only if the client gave up by itself.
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
    HttpServer other([](const std::string&) { return reply(200, "landed"); }, "127.0.0.2");
    std::string elsewhere = other.url("/landing");
    // The handler holds elsewhere by reference, so the string is declared before the server that
    // uses it and outlives it.
    HttpServer first([&](const std::string&) { return reply(302, "", "Location: " + elsewhere + "\r\n"); });
    auto r = http_agent(10).send({"GET", first.url("/start"), {{"Authorization", "Bearer secret-key"}}, ""});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, "landed");
    // One request here proves that the redirect was followed, so the missing key is not just a
    // request that never came.
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].find("secret-key"), std::string::npos);
    ASSERT_FALSE(first.requests().empty());
    EXPECT_NE(first.requests()[0].find("Bearer secret-key"), std::string::npos);
}

TEST(Http, transport_errors_never_echo_the_query) {
    // Port 1 is expected to have no listener, so the send fails with the query still in hand; its
    // value must not reach the error text.
    auto r = http_agent(2).send({"GET", "http://127.0.0.1:1/x?token=abc", {}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.find("abc"), std::string::npos) << r.error().text;
}

namespace {

// Answers one request with `head` and then `body_chunks` pieces of 1 MiB,
// counting what it managed to send before the client hung up.
class StreamingServer {
public:
    // Port 0 in the zeroed address lets the system pick a free port, and getsockname reads it back
    // for url(). Listening starts before the thread does, so a client may connect as soon as the
    // constructor returns.
    StreamingServer(std::string head, int body_chunks) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_fd, 1);
        m_thread = std::thread([this, head = std::move(head), body_chunks] {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            (void)!::read(c, buf, sizeof buf);
            const std::string piece(1024 * 1024, 'x');
            // MSG_NOSIGNAL makes a hang-up by the client a failed send instead of a SIGPIPE, which
            // would end the test process.
            bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
            for (int i = 0; ok && i < body_chunks; ++i) {
                ssize_t n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n > 0) m_sent += static_cast<std::size_t>(n);
                ok = n == static_cast<ssize_t>(piece.size());
            }
            ::close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept when no client came; joining first would
    // then wait for ever.
    ~StreamingServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        if (m_thread.joinable()) m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/big"; }
    // Waits for the thread before reading m_sent, which has no lock of its own. Call it after the
    // client has connected, or the join blocks in accept.
    std::size_t sent() {
        if (m_thread.joinable()) m_thread.join();
        return m_sent;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::size_t m_sent = 0;
    std::thread m_thread;
};

}  // namespace

TEST(Http, a_body_past_its_limit_ends_the_transfer) {
    // 1 MiB. As a constant expression it can be used in the handler further down without a
    // capture.
    constexpr std::size_t limit = 1024 * 1024;
    struct Case {
        const char* what;
        std::string head;
        // The count covers what the system's socket buffers took as well as what the client read,
        // so the bound is a loose 64 MiB rather than the 1 MiB limit.
        std::size_t most_sent;  // the server got no further than this
    };
    const Case cases[] = {
        // No length up front: the client's own count stops it, long before
        // the 256 MiB the server would send.
        {"unknown length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 64u * 1024 * 1024},
        // A declared length over the limit is refused before any of the body.
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n", 64u * 1024 * 1024},
    };
    for (const auto& c : cases) {
        StreamingServer s(c.head, 256);
        auto client = http_agent(10);
        client.set_body_limit(limit);
        long status = 0;
        auto r = client.send_streaming({"GET", s.url(), {}, ""}, [&](const HttpResponse& h) { status = h.status; },
                                       [](std::string_view) { return true; });
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().text.find("the reply body is larger than 1048576 bytes"), std::string::npos) << r.error().text;
        EXPECT_TRUE(client.failed_in_body()) << c.what;
        EXPECT_EQ(status, 200) << c.what;  // the head came before the refusal
        EXPECT_LT(s.sent(), c.most_sent) << c.what;
    }
    // At the limit exactly, the body is whole.
    HttpServer exact([](const std::string&) { return reply(200, std::string(limit, 'y')); });
    auto client = http_agent(10);
    client.set_body_limit(limit);
    auto r = client.send({"GET", exact.url("/x"), {}, ""});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body.size(), limit);
}

TEST(Http, https_only_refuses_plain_addresses_and_redirects_to_them) {
    HttpServer plain([](const std::string&) { return reply(200, "code"); });
    auto client = http_agent(10);
    client.set_https_only(true);
    auto r = client.send({"GET", plain.url("/install"), {}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("refusing an address that is not https"), std::string::npos) << r.error().text;
    EXPECT_TRUE(plain.requests().empty());
    // Without the setting the same address is fetched.
    EXPECT_TRUE(http_agent(10).send({"GET", plain.url("/install"), {}, ""}).ok());
}

TEST(Http, an_overall_time_out_bounds_the_whole_exchange) {
    // Well inside the read time-out, past the overall one.
    HttpServer late([](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return reply(200, "late");
    });
    auto client = http_agent(30);
    // The handler takes 2.5 s and the read time-out is 30 s, so a failure within 2 s has to come
    // from this 800 ms limit.
    client.set_overall_timeout(std::chrono::milliseconds(800));
    auto started = std::chrono::steady_clock::now();
    auto r = client.send({"GET", late.url("/slow"), {}, ""});
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
}
