// The portal client's reading of reply shapes the portal may send, served by a
// canned-reply server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <mutex>

#include "auth/portal.h"
#include "auth/secrets.h"
#include "auth/standins.h"
#include "platform/base64.h"
#include "auth/codec.h"
#include "support/http_server.h"

namespace kd {
namespace {

// Answers every request with the current canned reply and keeps request lines.
class CannedServer {
public:
    std::string base() const { return m_server.base(); }
    void answer(int status, std::string body) {
        // Status and body change under one lock, so a reply cannot pair a new status with an old
        // body.
        std::lock_guard l(m_lock);
        m_status = status;
        m_body = std::move(body);
    }
    // Cuts the newest request at its first line break, which leaves method, path and version. An
    // empty result means that no request has arrived, and tests rely on that to prove a local
    // refusal.
    std::string last_line() const {
        auto reqs = m_server.requests();
        return reqs.empty() ? "" : reqs.back().substr(0, reqs.back().find("\r\n"));
    }

private:
    std::mutex m_lock;
    int m_status = 200;
    std::string m_body;
    // Declared last so that the lock, status and body exist before the handler can run, and
    // outlive the server when the object is destroyed.
    test::HttpServer m_server{[this](const std::string&) {
        std::lock_guard l(m_lock);
        return test::http_reply(m_status, m_body);
    }};
};

class PortalReplies : public ::testing::Test {
protected:
    CannedServer server;
    // Needs the running server's address, so it has to stay below server.
    test::ScopedEnv base{"KIRO_API_BASE_URL", server.base()};

    // Builds a secrets_blob value as the portal would send it: sealed with this machine's key,
    // then base64. fetch_account can therefore open it with the key it derives itself.
    static std::string sealed_b64(const std::string& plaintext) {
        std::array<std::uint8_t, 12> nonce{};
        return base64_encode(*seal_with_key(*secrets_key(), plaintext, nonce));
    }
};

TEST_F(PortalReplies, sign_in_reply_shapes) {
    struct Case {
        int status;
        std::string body;
        std::string expect;  // error text, or "email:" + the e-mail taken
    };
    // A string message wins even when it is empty, so the second row expects an empty error and
    // not the fallback. The flag ok must be a real boolean, as the text "true" is refused, and the
    // token must be a string that is not empty. Without an e-mail in the reply, the typed address
    // is used.
    const std::vector<Case> cases = {
        {500, R"({"message":"Bảo trì"})", "Bảo trì"},
        {500, R"({"message":""})", ""},
        {418, "not json", "Đăng nhập thất bại. Vui lòng thử lại."},
        {200, R"({"ok":false,"error":"locked"})", "locked"},
        {200, R"({"ok":"true","token":"t"})", "Đăng nhập thất bại. Vui lòng thử lại."},
        {200, R"({"ok":true,"token":""})", "Máy chủ không trả về phiên đăng nhập hợp lệ."},
        {200, R"({"ok":true,"token":5})", "Máy chủ không trả về phiên đăng nhập hợp lệ."},
        {200, R"({"ok":true,"token":"t"})", "email:typed@x"},
        {200, R"({"ok":true,"token":"t","email":"server@x"})", "email:server@x"},
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        // The blanks around the address are deliberate: the row that falls back to the typed
        // e-mail expects it without them.
        auto r = portal_login("  typed@x ", "pw");
        // Asks whether the text starts with the marker; substr(6) then drops those six characters.
        if (c.expect.rfind("email:", 0) == 0) {
            ASSERT_TRUE(r.ok()) << c.body;
            EXPECT_EQ(r->email, c.expect.substr(6)) << c.body;
        } else {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error().text, c.expect) << c.body;
        }
    }
    // The same server error is success for a resend but a marker for a sign-up.
    server.answer(500, "");
    EXPECT_TRUE(portal_resend_verification("a@x").ok());
    EXPECT_EQ(portal_signup("a@x", "pw", "c").error().text, "__signup_server__");
}

TEST_F(PortalReplies, account_reply_shapes) {
    const std::string keys = sealed_b64(R"({"s1":"K1","s2":"K2","s3":"dropped"})");
    struct Case {
        int status;
        std::string body;
        std::string error_start;  // empty: success
    };
    // The rows follow the reply through its stages: status, presence of the blob, base64, blob
    // length, and the members of the plaintext. Four base64 characters such as QUJD give three
    // bytes, too few for a blob. A plaintext with s1 alone decrypts but does not parse. The last
    // row succeeds despite white space around the base64, takes the stored address for an empty
    // e-mail, and reads a numeric agent_type as empty.
    const std::vector<Case> cases = {
        {403, "{}", "Phiên đăng nhập đã hết hạn. Vui lòng đăng nhập lại."},
        {502, "gateway", "Không thể tải thông tin tài khoản."},
        {200, R"({"ok":true})", "Không thể giải mã khóa tài khoản (thiếu secrets_blob). Vui lòng cập nhật ứng dụng."},
        {200, R"({"ok":true,"secrets_blob":"@@@="})", "không thể giải mã base64 secrets_blob: "},
        {200, R"({"ok":true,"secrets_blob":"QUJD"})", "the secrets blob is truncated"},
        {200, R"({"ok":true,"secrets_blob":")" + sealed_b64(R"({"s1":"K1"})") + "\"}",
         "could not parse the decrypted secrets: "},
        {200, R"({"ok":true,"secrets_blob":" )" + keys + R"(\n","email":"","agent_type":7})", ""},
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        auto r = fetch_account("tok", "stored@x");
        if (c.error_start.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(r->api_key, "K1");
            EXPECT_EQ(r->dunvik_api_key, "K2");
            EXPECT_EQ(r->email, "stored@x");
            EXPECT_EQ(r->agent_type, "");
            EXPECT_FALSE(r->banner);
        } else {
            ASSERT_FALSE(r.ok()) << c.body;
            // Compares only the beginning, because some messages go on with the underlying cause.
            EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << r.error().text;
        }
    }
    // The comparison stops at machine_id=, since the value after it differs between machines.
    EXPECT_EQ(server.last_line().rfind("GET /api/desktop/account?os=linux&app_version=1.3.2&machine_id=", 0), 0u)
        << server.last_line();

    // A total without the used amount gives no credits at all, not a used amount of zero.
    server.answer(200, R"({"ok":true,"kiro_credits":100})");
    EXPECT_FALSE(fetch_kiro_credits(std::string("tok")));
    server.answer(200, R"({"ok":true,"kiro_credits":100,"kiro_credits_used":12.5})");
    auto credits = fetch_kiro_credits(std::string("tok"));
    ASSERT_TRUE(credits);
    EXPECT_DOUBLE_EQ(credits->total, 100.0);
    EXPECT_DOUBLE_EQ(credits->used, 12.5);
}

TEST(PortalTrim, unicode_white_space_goes_at_both_ends_only) {
    struct Case {
        std::string in, want;
    };
    // Some literals are split because a hex escape takes every hex digit that follows: without the
    // break, the a of a@x would join the escape before it. In the last row the final byte could
    // begin a two-byte blank such as U+00A0, but with no second byte it stays, and so does the
    // space before it.
    const Case cases[] = {
        {"  a@x \n", "a@x"},
        {"\xC2\xA0" "a@x\xC2\xA0", "a@x"},                    // U+00A0
        {"\xE3\x80\x80" "a b\xE3\x80\x80", "a b"},          // U+3000 around, a blank inside
        {"\xE2\x80\x8A\xE2\x80\xA8\xC2\x85x", "x"},    // U+200A, U+2028, U+0085
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not white space
        {"x\xC3\xA9", "x\xC3\xA9"},                        // é stays
        {"\xC2\xA0\xE3\x80\x80 ", ""},
        {"\xFF x \xC2", "\xFF x \xC2"},                    // bytes that are not UTF-8 stay
    };
    for (const auto& c : cases) EXPECT_EQ(auth_detail::trim_unicode(c.in), c.want) << c.in;
}

TEST_F(PortalReplies, unicode_blank_input_is_refused_before_any_request) {
    // This reply would let a sign-in succeed, so the refusals below can only come from the client.
    server.answer(200, R"({"ok":true,"token":"t"})");
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
    EXPECT_EQ(portal_login(nbsp, "pw").error().text, "Vui lòng nhập email và mật khẩu.");
    EXPECT_EQ(portal_login(ideographic + nbsp, "pw").error().text, "Vui lòng nhập email và mật khẩu.");
    EXPECT_EQ(portal_signup(ideographic, "long-password", "KELVRA-DEMO").error().text, "__signup_invalid__");
    EXPECT_EQ(portal_signup("a@x", "long-password", nbsp).error().text, "__signup_invalid__");
    EXPECT_EQ(portal_resend_verification(ideographic).error().text, "__signup_invalid__");
    // The server is new for each test, so an empty line proves that none of the calls above
    // reached it.
    EXPECT_EQ(server.last_line(), "");
    // The banner title follows the same trimming rule: a title made only of such blanks means no
    // banner.
    EXPECT_FALSE(parse_banner(Json::parse("{\"banner\":{\"title\":\"" + ideographic + "\"}}")));

    // What is sent is trimmed of it.
    ASSERT_TRUE(portal_login(nbsp + "a@x" + ideographic, "pw").ok());
    EXPECT_EQ(server.last_line(), "POST /api/desktop/login HTTP/1.1");
}

TEST_F(PortalReplies, oversized_or_too_deep_answers_are_refused) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string keys = sealed_b64(R"({"s1":"K1","s2":"K2"})");
    // Nested past any real answer: read as no JSON at all.
    server.answer(200, R"({"ok":true,"token":"t","x":)" + deep + "}");
    EXPECT_EQ(portal_login("a@x", "pw").error().text, "Đăng nhập thất bại. Vui lòng thử lại.");
    server.answer(200, R"({"ok":true,"secrets_blob":")" + keys + R"(","x":)" + deep + "}");
    EXPECT_EQ(fetch_account("tok", "a@x").error().text, "Không thể tải thông tin tài khoản.");
    server.answer(200, R"({"ok":true,"kiro_credits":1,"kiro_credits_used":0,"x":)" + deep + "}");
    EXPECT_FALSE(fetch_kiro_credits(std::string("tok")));

    // Past the 10 MiB cap the transfer ends: a failure to receive. (The
    // canned server's write then fails; it must not end the test.)
    std::signal(SIGPIPE, SIG_IGN);
    // 11 MiB is 11534336 bytes, above the cap of 10485760 that the message names.
    server.answer(200, R"({"ok":true,"token":"t","pad":")" + std::string(11 * 1024 * 1024, 'p') + "\"}");
    auto big = portal_login("a@x", "pw");
    ASSERT_FALSE(big.ok());
    // Failure output is cut to 200 bytes so that a reply of this size cannot flood the log.
    EXPECT_EQ(big.error().text.rfind("Không thể kết nối tới máy chủ. (", 0), 0u) << big.error().text.substr(0, 200);
    EXPECT_NE(big.error().text.find("larger than 10485760 bytes"), std::string::npos) << big.error().text.substr(0, 200);
}

TEST_F(PortalReplies, base_address_is_taken_as_given) {
    // Overrides the fixture's address for this test. The client appends its path without merging
    // slashes, so the request line starts with two.
    test::ScopedEnv slash{"KIRO_API_BASE_URL", server.base() + "/"};
    server.answer(200, R"({"ok":true,"token":"t"})");
    ASSERT_TRUE(portal_login("a@x", "pw").ok());
    EXPECT_EQ(server.last_line(), "POST //api/desktop/login HTTP/1.1");
}

}  // namespace
}  // namespace kd
