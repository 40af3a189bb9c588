#include <gtest/gtest.h>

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
    HttpServer first([&](const std::string&) { return reply(302, "", "Location: " + elsewhere + "\r\n"); });
    auto r = http_agent(10).send({"GET", first.url("/start"), {{"Authorization", "Bearer secret-key"}}, ""});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, "landed");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].find("secret-key"), std::string::npos);
    ASSERT_FALSE(first.requests().empty());
    EXPECT_NE(first.requests()[0].find("Bearer secret-key"), std::string::npos);
}

TEST(Http, transport_errors_never_echo_the_query) {
    auto r = http_agent(2).send({"GET", "http://127.0.0.1:1/x?token=abc", {}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.find("abc"), std::string::npos) << r.error().text;
}
