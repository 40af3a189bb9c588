// agent_start beyond the plain cold start: a failed handshake, a claimed
// pre-started session, and the front end's Office bridge records.
#include <gtest/gtest.h>

#include "acp/agent_state.h"
#include "acp/office_bridges.h"
#include "commands_agent/agent_fixture.h"

namespace kd::test {
namespace {

// Runs agent_start through the dispatcher and judges the outcome from the call's result, the
// recorded front-end events and the requests that reached the scripted agent. A scenario has to be
// written before the start that is to follow it. Three paths are taken: the handshake fails, a
// session already waiting in a warm slot is handed out, or bridge records are checked before a new
// session is created with them.
class AgentStart : public ::testing::Test {
protected:
    void SetUp() override {
        home = AgentWorld::get().home;
        app = new_app();
        app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    }
    // The bridge check is global state, so it is cleared after each test; left in place, it would
    // still decide about the records of a later test.
    void TearDown() override { set_office_bridge_check(nullptr); }
    std::string home;
    std::shared_ptr<RecordingApp> app;
};

TEST_F(AgentStart, a_failed_handshake_reports_error_status_and_its_text) {
    std::string cwd = fresh_workspace(home, "ws-start-fail");
    write_scenario(home, Json{{"newSession", {{"error", {{"code", -32000}, {"message", "no quota"}}}}}});
    auto r = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "protocol error: no quota");
    EXPECT_EQ(names_without(*app, {}), (std::vector<std::string>{"agent://status", "agent://status", "agent://log"}));
    auto statuses = payloads(*app, "agent://status");
    // The session id is empty because the failure came before the agent had given one.
    EXPECT_EQ(nth(statuses, 1, "agent://status").dump(), Json({{"cwd", cwd}, {"sessionId", ""}, {"status", "error"}}).dump());
    std::string line = nth(payloads(*app, "agent://log"), 0, "agent://log")["line"];
    // The elapsed milliseconds differ from run to run, so the text before and after the number is
    // checked separately; rfind with position 0 tests for a prefix.
    EXPECT_EQ(line.rfind("[acp] cold-start handshake FAILED after ", 0), 0u) << line;
    EXPECT_NE(line.find("ms (cwd=" + cwd + "): protocol error: no quota"), std::string::npos) << line;
    EXPECT_EQ(active_agents_json(app->agent_state().active_agents_snapshot())["total"], 0);
}

TEST_F(AgentStart, takes_over_a_ready_pre_started_session_without_a_status_event) {
    std::string cwd = fresh_workspace(home, "ws-start-warm");
    write_scenario(home, Json{{"sessionId", "sess-warm"}});
    // A plain cold start supplies the live session; putting its id in the slot afterwards turns it
    // into a waiting one.
    auto first = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_TRUE(first.ok()) << first.error().text;
    // What the pre-start command leaves behind: the session registered and its id in the slot.
    app->agent_state().with_warm_slots([&](auto& slots) { slots[cwd].session_id = "sess-warm"; });
    // A session whose id sits in a warm slot is not counted as active; the claim below raises the
    // total to 1.
    EXPECT_EQ(active_agents_json(app->agent_state().active_agents_snapshot())["total"], 0);
    app->clear();
    auto claimed = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_TRUE(claimed.ok()) << claimed.error().text;
    EXPECT_EQ(*claimed, Json("sess-warm"));
    EXPECT_EQ(names_without(*app, {}), (std::vector<std::string>{"agent://log", "agent://active_agents"}));
    EXPECT_EQ(nth(payloads(*app, "agent://log"), 0, "agent://log")["line"], "[acp] claimed warm session: sess-warm");
    EXPECT_EQ(nth(payloads(*app, "agent://active_agents"), 0, "agent://active_agents")["total"], 1);
    EXPECT_EQ(received(home, "initialize").size(), 1u);  // no second agent
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", "sess-warm"}}).ok());
}

TEST_F(AgentStart, only_office_bridge_records_of_this_application_are_started) {
    std::string cwd = fresh_workspace(home, "ws-start-office");
    write_scenario(home, Json{{"sessionId", "sess-office"}});
    Json record = {{"name", "office"},
                   {"command", "/opt/kd/office-mcp"},
                   {"args", Json::array({"--surface", "word"})},
                   {"env", Json::array({Json::array({"OFFICE_BRIDGE_PORT", "50712"})})},
                   {"reverseForward", Json::array({41235, 50712})}};
    // No check is installed yet, and without one a bridge record is refused. The refusal comes
    // before an event is sent or an agent is initialized.
    auto refused = call(app, "agent_start", Json{{"cwd", cwd}, {"mcpServers", Json::array({record})}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text,
              "invalid args `mcpServers` for command `agent_start`: `office` is not an Office bridge this application "
              "started");
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(received(home, "initialize").empty());

    // With still no check installed, the complaint is about the missing field, which shows that
    // records are parsed before they are checked.
    auto malformed = call(app, "agent_start", Json{{"cwd", cwd}, {"mcpServers", Json::array({Json{{"name", "x"}}})}});
    EXPECT_EQ(malformed.error().text, "invalid args `mcpServers` for command `agent_start`: missing field `command`");

    set_office_bridge_check([](const OfficeBridgeLaunch& r) { return r.command == "/opt/kd/office-mcp"; });
    auto started = call(app, "agent_start", Json{{"cwd", cwd}, {"mcpServers", Json::array({record})}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto created = received(home, "session/new");
    ASSERT_EQ(created.size(), 1u);
    // The env pair arrives as an object with name and value, and reverseForward is not passed on
    // to the agent.
    EXPECT_EQ(created[0]["params"]["mcpServers"].dump(),
              R"([{"name":"office","command":"/opt/kd/office-mcp","args":["--surface","word"],"env":[{"name":"OFFICE_BRIDGE_PORT","value":"50712"}]}])");
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", "sess-office"}}).ok());
}

}  // namespace
}  // namespace kd::test
