// agent_start with the launch record of a live Office bridge: the record
// reaches the agent's session/new; a stopped bridge's record is refused.
#include <gtest/gtest.h>

#include "commands_agent/agent_fixture.h"

namespace kd::test {
namespace {

// Takes one launch record through both of its outcomes. A client joins and starts a word bridge,
// and the record that comes back is passed to agent_start as an MCP server. What the agent
// received as session/new is then compared with the record. Once the bridge is stopped, the same
// record must make agent_start fail.
TEST(AgentOffice, a_live_bridge_record_is_started_and_a_stopped_one_refused) {
    std::string home = AgentWorld::get().home;
    auto app = new_app();
    app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    std::string cwd = fresh_workspace(home, "ws-office-bridge");
    write_scenario(home, Json{{"sessionId", "sess-office-live"}});

    const Json who{{"workspaceKey", "local::" + cwd}, {"clientId", "p1"}};
    Json join = who;
    // The join adds the workspace fields to the same key and client id that the start and stop
    // use, so all three name one participant.
    join.update(Json{{"workspacePath", cwd}, {"workspaceName", "ws"}, {"allowRemoteEdits", false}});
    ASSERT_TRUE(call(app, "relay_client_joined", join).ok());
    Json start = who;
    start["surface"] = "word";
    auto record = call(app, "relay_office_bridge_start", start);
    ASSERT_TRUE(record.ok()) << record.error().text;
    auto started = call(app, "agent_start", Json{{"cwd", cwd}, {"mcpServers", Json::array({*record})}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto created = received(home, "session/new");
    ASSERT_EQ(created.size(), 1u);
    const Json& server = created[0]["params"]["mcpServers"][0];
    EXPECT_EQ(server["name"], "office-word");
    EXPECT_EQ(server["command"], (*record)["command"]);
    EXPECT_EQ(server["args"].dump(), R"(["office-mcp"])");
    EXPECT_EQ(server["env"][1]["name"], "OFFICE_BRIDGE_TOKEN");
    // The record holds env as [name, value] pairs, while session/new holds objects, so [1][1] is
    // compared with [1]["value"].
    EXPECT_EQ(server["env"][1]["value"], (*record)["env"][1][1]);
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", "sess-office-live"}}).ok());

    ASSERT_TRUE(call(app, "relay_office_bridge_stop", who).ok());
    // Nothing in the record has changed; only its bridge is gone.
    auto refused = call(app, "agent_start", Json{{"cwd", cwd}, {"mcpServers", Json::array({*record})}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text,
              "invalid args `mcpServers` for command `agent_start`: `office-word` is not an Office bridge this "
              "application started");
}

}  // namespace
}  // namespace kd::test
