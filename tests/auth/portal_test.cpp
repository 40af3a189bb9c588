#include "auth/portal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/secrets.h"
#include "auth/standins.h"

namespace kd {
namespace {

TEST(PortalRules, error_message_and_banner) {
    // A message that is a string wins even when empty, so neither the error member nor the
    // fallback is used.
    EXPECT_EQ(portal_error_message(Json::parse(R"({"message":"","error":"e"})"), "fb"), "");
    EXPECT_EQ(portal_error_message(Json::parse(R"({"error":"e"})"), "fb"), "e");
    // Members that are not strings are passed over, which leaves the fallback.
    EXPECT_EQ(portal_error_message(Json::parse(R"({"message":5,"error":7})"), "fb"), "fb");
    EXPECT_EQ(portal_error_message(nullptr, "fb"), "fb");

    // A banner needs a title that is not blank after trimming; a url alone does not make one.
    EXPECT_FALSE(parse_banner(Json::parse(R"({"banner":{"title":"   ","url":"u"}})")));
    EXPECT_FALSE(parse_banner(Json::parse(R"({"banner":"text"})")));
    EXPECT_FALSE(parse_banner(Json::parse(R"({})")));
    auto b = parse_banner(Json::parse(R"({"banner":{"title":"  Hi ","url":" https://x \n"}})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->title, "Hi");
    EXPECT_EQ(b->url, "https://x");
    // A url of the wrong type becomes empty and does not cost the banner.
    auto no_url = parse_banner(Json::parse(R"({"banner":{"title":"Hi","url":3}})"));
    ASSERT_TRUE(no_url);
    EXPECT_EQ(no_url->url, "");
}

class Portal : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_portal = new test::PortalStandin(); }
    static void TearDownTestSuite() { delete s_portal; }
    // Evaluated for each test object, which is built after SetUpTestSuite has run, so s_portal is
    // already set.
    test::ScopedEnv base{"KIRO_API_BASE_URL", s_portal->url()};
    static test::PortalStandin* s_portal;
    static constexpr const char* demo = "demo@kelvra.test";
};
test::PortalStandin* Portal::s_portal = nullptr;

TEST_F(Portal, sign_in_outcomes) {
    // Only the given member changes; password and keys of the account stay, as the sign-in further
    // down shows.
    s_portal->set_account(demo, {{"verified", true}});
    struct Case {
        std::string email, password, error;
    };
    // A wrong password and an unknown address give the same marker, so the caller cannot tell them
    // apart.
    const std::vector<Case> cases = {
        {"   ", "x", "Vui lòng nhập email và mật khẩu."},
        {demo, "", "Vui lòng nhập email và mật khẩu."},
        {demo, "wrong", "__invalid_credentials__"},
        {"nobody@kelvra.test", "x", "__invalid_credentials__"},
    };
    s_portal->reset_requests();
    for (const auto& c : cases) {
        auto r = portal_login(c.email, c.password);
        ASSERT_FALSE(r.ok()) << c.email;
        EXPECT_EQ(r.error().text, c.error) << c.email;
    }
    EXPECT_EQ(s_portal->requests().size(), 2u);  // the two local refusals sent nothing

    // The request body checked below has the blanks removed but keeps the capitals. The e-mail in
    // the result is the portal's own lower-case form.
    auto ok = portal_login("  DEMO@kelvra.test \n", "demo-password");
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_FALSE(ok->token.empty());
    EXPECT_EQ(ok->email, demo);
    Json reqs = s_portal->requests();
    ASSERT_FALSE(reqs.empty());
    Json last = reqs.back();
    EXPECT_EQ(last["body"].get<std::string>(), R"({"email":"DEMO@kelvra.test","password":"demo-password"})");
    EXPECT_EQ(last["headers"]["accept"], "application/json");

    s_portal->set_account(demo, {{"verified", false}});
    EXPECT_EQ(portal_login(demo, "demo-password").error().text, "__email_not_verified__");
    // Later tests sign in with this account and would fail if it stayed unverified.
    s_portal->set_account(demo, {{"verified", true}});
}

TEST_F(Portal, account_keys_arrive_sealed_for_this_machine) {
    // A real sign-in is needed first, because the account and credits calls are checked against
    // its token.
    auto login = portal_login(demo, "demo-password");
    ASSERT_TRUE(login.ok());
    s_portal->reset_requests();
    auto acc = fetch_account(login->token, "fallback@x");
    ASSERT_TRUE(acc.ok()) << acc.error().text;
    // The portal's address wins over the fallback passed in.
    EXPECT_EQ(acc->email, demo);
    EXPECT_EQ(acc->api_key, "ksk_demo_0123456789abcdef");
    EXPECT_EQ(acc->dunvik_api_key, "dvk_demo_fedcba9876543210");
    EXPECT_EQ(acc->agent_type, "kiro");
    ASSERT_TRUE(acc->banner);
    Json reqs = s_portal->requests();
    ASSERT_FALSE(reqs.empty());
    Json req = reqs.back();
    // The request must name the id of this machine, since the returned keys are sealed for it.
    EXPECT_EQ(req["query"]["machine_id"], *machine_id());
    EXPECT_EQ(req["query"]["app_version"], "1.3.2");
    EXPECT_EQ(req["headers"]["authorization"], "Bearer " + login->token);

    EXPECT_EQ(fetch_account("not-a-token", "x").error().text, "Phiên đăng nhập đã hết hạn. Vui lòng đăng nhập lại.");

    auto credits = fetch_kiro_credits(login->token);
    ASSERT_TRUE(credits);
    EXPECT_DOUBLE_EQ(credits->total, 500);
    s_portal->set_account(demo, {{"kiro_credits_used", 12.5}});
    EXPECT_DOUBLE_EQ(fetch_kiro_credits(login->token)->used, 12.5);
    s_portal->set_account(demo, {{"kiro_credits_used", 120}});
    // Without an accepted token the credits are simply missing; there is no error text to show.
    EXPECT_FALSE(fetch_kiro_credits(std::string()));
    EXPECT_FALSE(fetch_kiro_credits(std::nullopt));
    EXPECT_FALSE(fetch_kiro_credits(std::string("not-a-token")));
}

TEST_F(Portal, account_without_keys_is_refused) {
    auto login = portal_login(demo, "demo-password");
    ASSERT_TRUE(login.ok());
    // Blanks one key at a time while the other is present, so each message can be tied to its key.
    // The last call restores the second key for later tests.
    s_portal->set_account(demo, {{"api_key", ""}});
    EXPECT_EQ(fetch_account(login->token, "x").error().text,
              "Tài khoản chưa được cấp khóa API. Vui lòng liên hệ quản trị viên.");
    s_portal->set_account(demo, {{"api_key", "ksk_demo_0123456789abcdef"}, {"dunvik_api_key", ""}});
    EXPECT_EQ(fetch_account(login->token, "x").error().text,
              "Tài khoản chưa được cấp khóa Kelvra Dunvik. Vui lòng liên hệ quản trị viên.");
    s_portal->set_account(demo, {{"dunvik_api_key", "dvk_demo_fedcba9876543210"}});
}

TEST_F(Portal, sign_up_and_verification_markers) {
    struct Case {
        std::string email, password, code;
        std::optional<std::string> error;
    };
    // The order matters: the second row is refused only because the first has just registered the
    // same address. The last two rows are blank after trimming.
    const std::vector<Case> cases = {
        {"new.user@kelvra.test", "long-password", "KELVRA-DEMO", std::nullopt},
        {"new.user@kelvra.test", "long-password", "KELVRA-DEMO", "__signup_email_taken__"},
        {"other@kelvra.test", "long-password", "NOT-A-CODE", "__signup_invalid__"},
        {"other@kelvra.test", "long-password", "   ", "__signup_invalid__"},
        {"  ", "long-password", "KELVRA-DEMO", "__signup_invalid__"},
    };
    for (const auto& c : cases) {
        auto r = portal_signup(c.email, c.password, c.code);
        EXPECT_EQ(r.ok(), !c.error) << c.email << " " << c.code;
        if (!r.ok() && c.error) {
            EXPECT_EQ(r.error().text, *c.error);
        }
    }
    Json sent = s_portal->mail();
    // Five attempts but one mail: only the sign-up that succeeded sends one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["to"], "new.user@kelvra.test");
    // A new account cannot sign in before its address is verified, even with the right password.
    EXPECT_EQ(portal_login("new.user@kelvra.test", "long-password").error().text, "__email_not_verified__");

    EXPECT_TRUE(portal_resend_verification(" new.user@kelvra.test ").ok());
    EXPECT_EQ(s_portal->mail().size(), 2u);
    EXPECT_TRUE(portal_resend_verification("unknown@kelvra.test").ok());  // a 404 counts as done
    EXPECT_EQ(portal_resend_verification(" ").error().text, "__signup_invalid__");

    test::ScopedEnv dead{"KIRO_API_BASE_URL", "http://127.0.0.1:9"};
    EXPECT_EQ(portal_signup("a@b.c", "long-password", "KELVRA-DEMO").error().text, "__signup_network__");
    EXPECT_EQ(portal_resend_verification("a@b.c").error().text, "__signup_network__");
    auto offline = portal_login("a@b.c", "pw");
    // Sign-in reports a network failure as readable text with the cause in parentheses, where the
    // two calls above return a fixed marker.
    EXPECT_EQ(offline.error().text.rfind("Không thể kết nối tới máy chủ. (", 0), 0u);
}

}  // namespace
}  // namespace kd
