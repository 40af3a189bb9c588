// The credit ledger and the local CLI's updates through the dispatcher, against
// the portal, release-channel and CLI stand-ins, plus a bare loopback server for
// the replies the stand-ins never give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "auth/portal.h"
#include "auth/standins.h"
#include "cli/cli.h"
#include "commands_agent/agent_fixture.h"
#include "support/http_server.h"

namespace kd::test {
namespace {

constexpr const char* demo = "demo@kelvra.test";

// The suite's portal must exist before a fixture object is built, because a member initialiser
// asks it for its URL. GoogleTest guarantees this by running SetUpTestSuite first.
class Ledger : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        AgentWorld::get();
        s_portal = new PortalStandin();
    }
    static void TearDownTestSuite() { delete s_portal; }
    // The account fields are written again for each test because the portal outlives them, and a
    // test may have turned the update flag on.
    void SetUp() override {
        s_portal->set_account(demo, {{"kiro_credits", 500}, {"kiro_credits_used", 120}, {"disable_agent_update", false}});
        auto login = portal_login(demo, "demo-password");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // token.
        ASSERT_TRUE(login.ok()) << login.error().text;
        token = login->token;
        app->session_state().set_session(Target::local(), "sk-local", token);
        // Comes last, so that the request indexes in a test count from its own calls and not from
        // the sign-in above.
        s_portal->reset_requests();
    }
    // Gives the lines in the order they were emitted; a test that loops over cases clears the app
    // first to see just the current case.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (auto& p : payloads(*app, "agent://log")) out.push_back(p["line"]);
        return out;
    }

    static PortalStandin* s_portal;
    // A test that needs another portal lays a second ScopedEnv over this one for the length of a
    // block.
    ScopedEnv base{"KIRO_API_BASE_URL", s_portal->url()};
    std::shared_ptr<RecordingApp> app = new_app();
    std::string token;
};
PortalStandin* Ledger::s_portal = nullptr;

// Of all the calls below, two may reach the portal: the first summary and the booking of 1 credit.
// The rest must succeed without a request. With 500 credits and 120 used, the summary shows 380
// remaining.
TEST_F(Ledger, summary_and_booking_reach_the_portal_with_the_token) {
    auto summary = call(app, "agent_addon_credits", Json::object());
    ASSERT_TRUE(summary.ok()) << summary.error().text;
    EXPECT_EQ(summary->dump(), R"({"total":500.0,"used":120.0,"remaining":380.0})");

    ASSERT_TRUE(call(app, "agent_consume_credits", {{"agentType", "kiro"}, {"credits", 1}}).ok());
    // Zero, negative and absent tokens book nothing and say nothing.
    ASSERT_TRUE(call(app, "agent_consume_credits", {{"agentType", "kiro"}, {"credits", 0}}).ok());
    ASSERT_TRUE(call(app, "agent_consume_credits", {{"agentType", "kiro"}, {"credits", -2.5}}).ok());
    app->session_state().set_session(Target::local(), "sk-local", std::nullopt);
    ASSERT_TRUE(call(app, "agent_consume_credits", {{"agentType", "kiro"}, {"credits", 3}}).ok());
    EXPECT_EQ(call(app, "agent_addon_credits", Json::object()).value(), Json(nullptr));

    Json reqs = s_portal->requests();
    // Checked before the indexing below, and also the proof that the skipped bookings sent
    // nothing.
    ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
    EXPECT_EQ(reqs[0]["path"], "/api/desktop/credits");
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(reqs[1]["method"], "POST");
    EXPECT_EQ(reqs[1]["path"], "/api/desktop/consume-agent-credits");
    // Compared as raw text: the whole number 1 goes out as 1.0, and the key order is fixed.
    EXPECT_EQ(reqs[1]["body"], R"({"agent_type":"kiro","credits":1.0})");
    EXPECT_EQ(reqs[1]["headers"]["content-type"], "application/json");
    EXPECT_TRUE(log_lines().empty());

    // An empty token is a sign-out gone wrong: said, whatever the credits.
    app->session_state().set_session(Target::local(), "sk-local", std::string());
    ASSERT_TRUE(call(app, "agent_consume_credits", {{"agentType", "kiro"}, {"credits", 0}}).ok());
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[credits] consume-agent-credits failed (ignored): not signed in"});
    EXPECT_EQ(call(app, "agent_addon_credits", Json::object()).value(), Json(nullptr));
    // Still the two requests from before: with an empty token neither command contacts the portal.
    EXPECT_EQ(s_portal->requests().size(), 2u);
}

// The same reply answers both commands, which judge it differently. The summary needs "ok" to be
// the boolean true, and a figure of the wrong type is left out alone, as with "remaining":"4". The
// booking logs nothing on status 200, even when "ok" is false. On an error status it logs the
// body's message or error text, or else a line with the status, such as HTTP 500.
TEST_F(Ledger, odd_portal_replies) {
    struct Case {
        int status;
        std::string body;
        std::string summary;  // dump of agent_addon_credits
        std::string logged;   // what the booking logs after the prefix
    };
    const std::vector<Case> cases = {
        {200, R"({"ok":true,"total":500,"used":120})", R"({"total":500.0,"used":120.0})", ""},
        {200, R"({"ok":true,"total":5,"used":1,"remaining":"4"})", R"({"total":5.0,"used":1.0})", ""},
        {200, R"({"ok":false,"total":5})", "null", ""},
        {200, R"({"ok":"true","total":5})", "null", ""},
        {200, "not json", "null", ""},
        {422, R"({"ok":false,"message":"Yêu cầu không hợp lệ."})", "null", "Yêu cầu không hợp lệ."},
        {403, R"({"error":"forbidden"})", "null", "forbidden"},
        {500, "<html>oops</html>", "null", "consume-agent-credits failed (HTTP 500)"},
    };
    for (const auto& c : cases) {
        HttpServer server([&](const std::string&) { return http_reply(c.status, c.body); });
        ScopedEnv at("KIRO_API_BASE_URL", server.base());
        // Removes the previous case's log lines, which would otherwise be counted in this one.
        app->clear();
        EXPECT_EQ(call(app, "agent_addon_credits", Json::object()).value().dump(), c.summary) << c.body;
        // The booking succeeds for the caller whatever the portal says; a failure shows up just in
        // the log.
        ASSERT_TRUE(call(app, "agent_consume_credits", {{"agentType", "kiro"}, {"credits", 2}}).ok());
        auto lines = log_lines();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << c.body;
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"[credits] consume-agent-credits failed (ignored): " + c.logged});
        }
    }
    // A dead portal: null, and the transport error logged.
    int port = 0;
    {
        HttpServer gone([](const std::string&) { return http_reply(200, "{}"); });
        port = gone.port();
    }
    ScopedEnv at("KIRO_API_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
    app->clear();
    EXPECT_EQ(call(app, "agent_addon_credits", Json::object()).value(), Json(nullptr));
    ASSERT_TRUE(call(app, "agent_consume_credits", {{"agentType", "kiro"}, {"credits", 2}}).ok());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is compared, because the transport error's own wording follows it.
    EXPECT_EQ(lines[0].rfind("[credits] consume-agent-credits failed (ignored): consume-agent-credits request failed: ", 0), 0u)
        << lines[0];
}

// The local CLI's state lives under the shared test HOME.
void cli_state(const Json& state) { write_cli_state(AgentWorld::get().home, state); }

// Versions are compared number by number, so 1.10.0 is newer than 1.9.9 although it sorts lower as
// text. Equal and older releases are not offered. A version that is not plain dotted numbers on
// either side, such as "1.5.0-rc1", also means no update, and the command still succeeds.
TEST_F(Ledger, update_availability_compares_numbers_and_reads_the_portal_flag) {
    struct Case {
        Json state;
        std::string manifest;
        std::optional<std::string> offered;  // the version the answer names, when newer
    };
    const std::vector<Case> cases = {
        {{{"version", "1.4.2"}}, R"({"version":"1.5.0"})", "1.5.0"},
        {{{"version", "1.4.2"}}, R"({"version":"1.4.2"})", std::nullopt},
        {{{"version", "1.5.0"}}, R"({"version":"1.4.9"})", std::nullopt},
        {{{"version", "1.9.9"}}, R"({"version":"1.10.0"})", "1.10.0"},
        {{{"version_line", "kiro-cli 1.4.2 (beta)"}}, R"({"version":"1.5.0"})", std::nullopt},
        {{{"version", "1.4.2"}}, R"({"version":"1.5.0-rc1"})", std::nullopt},
        {{{"version", "1.4.2"}}, R"({"version":150})", std::nullopt},
        {{{"version", "1.4.2"}}, "<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        cli_state(c.state);
        HttpServer release([&](const std::string& head) {
            // The space after the path is part of the match, so a longer path or an added query
            // would get the 404.
            return head.rfind("GET /stable/latest/manifest.json ", 0) == 0 ? http_reply(200, c.manifest)
                                                                           : http_reply(404, "");
        });
        ScopedEnv at("KIRO_RELEASE_BASE_URL", release.base());
        auto r = call(app, "agent_update_availability", Json::object());
        ASSERT_TRUE(r.ok()) << r.error().text;
        // Filled in the order of the reply's keys, since the dumps are compared as text. The
        // version is present only when an update is offered.
        Json expected = {{"available", c.offered.has_value()}};
        if (c.offered) expected["version"] = *c.offered;
        expected["disabled"] = false;
        EXPECT_EQ(r->dump(), expected.dump()) << c.state.dump() << " " << c.manifest;
    }

    // The real release channel over HTTPS, and the account's flag.
    cli_state({{"version", "1.4.2"}});
    ReleaseStandin release({"--version", "1.5.0"});
    s_portal->set_account(demo, {{"disable_agent_update", true}});
    s_portal->reset_requests();
    EXPECT_EQ(call(app, "agent_update_availability", Json::object()).value().dump(), R"({"available":true,"version":"1.5.0","disabled":true})");
    Json reqs = s_portal->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/api/desktop/account");
    EXPECT_EQ(reqs[0]["query"].dump(), R"({"os":"linux"})");
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + token);

    // The string "true" is not the boolean, so the flag reads as false.
    s_portal->set_account(demo, {{"disable_agent_update", "true"}});
    EXPECT_EQ(call(app, "agent_update_availability", Json::object()).value()["disabled"], false);

    // Signed out: no question to the portal at all.
    app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    // The portal's flag is on, so the false below can only come from not asking.
    s_portal->set_account(demo, {{"disable_agent_update", true}});
    s_portal->reset_requests();
    EXPECT_EQ(call(app, "agent_update_availability", Json::object()).value()["disabled"], false);
    EXPECT_EQ(s_portal->requests().size(), 0u);
}

// The session points at a host that cannot be reached, so a successful update shows that the
// command ran on this machine.
TEST_F(Ledger, cli_update_runs_the_local_updater_whatever_the_target) {
    const std::string home = AgentWorld::get().home;
    cli_state({{"version", "1.4.2"}, {"update", {{"to", "1.5.0"}}}});
    app->session_state().set_session(Target::ssh("no-such-host.invalid"), "sk-remote", token);
    auto r = call(app, "agent_update_kiro_cli", Json::object());
    ASSERT_TRUE(r.ok()) << r.error().text;
    // The updater's printed output comes back as one string, line ends included.
    EXPECT_EQ(*r, Json("Updating kiro-cli 1.4.2 -> 1.5.0\nUpdated kiro-cli to 1.5.0\n"));
    EXPECT_EQ(read_cli_state(home)["version"], "1.5.0");
    auto runs = cli_runs(home);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()["argv"], Json::array({"update"}));
    // The session holds a key, but the updater must run without seeing it.
    EXPECT_EQ(runs.back()["key_seen"], false);

    cli_state({{"update", {{"fails", "no network"}}}});
    auto failed = call(app, "agent_update_kiro_cli", Json::object());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "error: no network");

    // No CLI anywhere: said plainly, and the availability is simply false.
    {
        ScopedEnv path("PATH", "/nonexistent");
        // The CLI's location is remembered between calls, so it has to be forgotten after PATH
        // changes, or the old path would still be used.
        forget_kiro_cli();
        auto missing = call(app, "agent_update_kiro_cli", Json::object());
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().text, "kiro-cli is not installed.");
        EXPECT_EQ(call(app, "agent_update_availability", Json::object()).value()["available"], false);
    }
    // Runs once PATH is restored, so that later tests look the CLI up afresh.
    forget_kiro_cli();
}

}  // namespace
}  // namespace kd::test
