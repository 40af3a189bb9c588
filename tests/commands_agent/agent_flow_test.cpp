// The road of a conversation through the dispatcher, on this machine and on the
// loopback SSH host: start, a prompt with attachments, streamed answer, plan,
// tool calls, a permission, a refused second prompt, cancel, stop, and the
// events cache paged back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands_agent/agent_fixture.h"
#include "session/session.h"

namespace kd::test {
namespace {

// Two turns for one session. The first walks through the kinds of update and ends by itself; its
// metering has two credit entries, 1.5 and 2, and a token entry that must not be added to them.
// The second sends a chunk and then waits for a cancel. The session id is set afterwards so that
// the local and SSH runs differ.
Json flow_scenario(const std::string& session_id) {
    Json s = Json::parse(R"({
      "image": true,
      "turns": [
        [ {"thought": "thinking"}, {"chunk": "Hel"}, {"chunk": "lo"},
          {"plan": [{"content": "read notes", "priority": "high", "status": "pending"}]},
          {"toolCall": {"toolCallId": "call-1", "title": "Read notes.txt", "kind": "read", "status": "pending",
                        "locations": [{"path": "/w/notes.txt"}]}},
          {"permission": {"toolCall": {"toolCallId": "call-1", "title": "Read notes.txt", "kind": "read"},
                          "options": [{"optionId": "always", "name": "Always", "kind": "allow_always"},
                                      {"optionId": "once", "name": "Once", "kind": "allow_once"},
                                      {"optionId": "no", "name": "No", "kind": "reject_once"}]}},
          {"toolCallUpdate": {"toolCallId": "call-1", "status": "completed",
                              "content": [{"type": "content", "content": {"type": "text", "text": "hello"}}]}},
          {"metadata": {"meteringUsage": [{"unit": "credit", "value": 1.5}, {"unit": "credit", "value": 2},
                                          {"unit": "token", "value": 900}], "turnDurationMs": 8000}},
          {"stop": "end_turn"} ],
        [ {"chunk": "waiting"}, {"waitCancel": true} ]
      ]})");
    s["sessionId"] = session_id;
    return s;
}

// printf %s adds no newline, which would change the digest. The text stands in single quotes for
// the shell, so it must not contain one. The first 64 characters are the hex digest; the file name
// column after it is cut off.
std::string sha256_hex(const std::string& s) {
    auto out = sh("printf %s '" + s + "' | sha256sum");
    return out.substr(0, 64);
}

// Looks in /proc every 50 ms, up to 100 times with the default limit. A process that has exited
// but has not been waited for still has its entry there, so true also means that it was reaped.
bool process_gone(int pid, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The name ends up in the test's name, the workspace and the session id, so it must differ between
// places and keep to characters that gtest accepts in a test name.
struct Place {
    bool ssh;
    std::string name;
};

// Runs the same test against both places. world_home is the home of this process, while agent_home
// is where the agent runs, reads its scenario and leaves its record; the two are equal only in the
// local case.
class AgentFlow : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override {
        world_home = AgentWorld::get().home;
        if (GetParam().ssh) {
            auto& f = SshFixture::shared();
            KD_NEED_SSHD(f);
            agent_home = f.remote_home();
            std::filesystem::create_directories(agent_home + "/.local/bin");
            std::error_code ec;
            // create_symlink fails when the name exists, so a link left by an earlier run on the
            // shared host is removed first.
            std::filesystem::remove(agent_home + "/.local/bin/kiro-cli", ec);
            std::filesystem::create_symlink(source_dir() + "/peers/kiro-cli/kiro-cli.mjs",
                                            agent_home + "/.local/bin/kiro-cli");
            std::filesystem::create_directories(agent_home + "/.kiro/dunvik-shim");
            // The remote key comes from this file, and the test later compares its hash with the
            // one the agent reports. The mode set below is 0600, readable and writable by the
            // owner alone.
            std::ofstream(agent_home + "/.kiro/dunvik-shim/kiro-api-key") << "sk-remote";
            std::filesystem::permissions(agent_home + "/.kiro/dunvik-shim/kiro-api-key",
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            target = Target::ssh(f.alias());
            key = "sk-remote";
        } else {
            agent_home = world_home;
            target = Target::local();
            key = "sk-local";
        }
        // The place's name keeps the workspaces apart, for example ws-flow-local and ws-flow-ssh.
        cwd = fresh_workspace(agent_home, "ws-flow-" + GetParam().name);
        app = new_app();
        app->session_state().set_session(target, key, std::nullopt);
    }

    std::string world_home, agent_home, cwd, key;
    Target target;
    std::shared_ptr<RecordingApp> app;
};

// One long test, because the steps depend on each other: turn ids count up, the cache fills, and
// the agent's record grows from start to stop. The events are cleared between phases, the agent's
// record is not.
TEST_P(AgentFlow, start_prompt_permission_cancel_stop_and_cache) {
    const std::string sid = "sess-flow-" + GetParam().name;
    // Must precede the start: it also deletes the old record, which is why exactly one initialize
    // is expected further down.
    write_scenario(agent_home, flow_scenario(sid));

    auto started = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    EXPECT_EQ(*started, Json(sid));
    auto statuses = payloads(*app, "agent://status");
    ASSERT_EQ(statuses.size(), 2u);
    // Comparing dumps pins the order of the members as well as their values, since Json keeps
    // insertion order. The session id is still empty here because the agent has not given one yet.
    EXPECT_EQ(statuses[0].dump(), Json({{"cwd", cwd}, {"sessionId", ""}, {"status", "starting"}}).dump());
    EXPECT_EQ(statuses[1].dump(), Json({{"cwd", cwd}, {"sessionId", sid}, {"status", "running"}}).dump());
    EXPECT_EQ(last(payloads(*app, "agent://active_agents"), "agent://active_agents").dump(),
              Json({{"total", 1}, {"byCwd", {{cwd, 1}}}}).dump());
    EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", sid}}).value(), Json("running"));

    auto init = received(agent_home, "initialize");
    ASSERT_EQ(init.size(), 1u);
    const Json& ip = init[0]["params"];
    EXPECT_EQ(ip["argv"], Json::array({"acp", "--trust-tools=fs_read,glob,grep,code,introspect,web_search,web_fetch"}));
    EXPECT_EQ(ip["keySha256"], sha256_hex(key));  // locally from the environment, over SSH from the key file
    EXPECT_EQ(ip["clientCapabilities"]["fs"].dump(), R"({"readTextFile":false,"writeTextFile":false})");
    EXPECT_EQ(ip["clientCapabilities"]["terminal"], false);
    // Kept for the check after the stop. The SSH host is this same machine, so the number can be
    // looked up in the local /proc in both cases.
    int agent_pid = ip["pid"].get<int>();
    auto created = received(agent_home, "session/new");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["params"]["cwd"], cwd);
    EXPECT_EQ(created[0]["params"]["mcpServers"], Json::array());

    // Drops the start's events, so that the full list of names checked below begins with the
    // prompt.
    app->clear();
    // One attachment for each outcome: the image travels as an image block, the text file is
    // decoded (aGVsbG8K is "hello" and a newline) and put into a text block, and the PDF cannot be
    // delivered. displayText differs from text so that the test can tell which of them goes where.
    Json prompt = {
        {"cwd", cwd},
        {"sessionId", sid},
        {"text", "Summarise"},
        {"displayText", "Summarise my notes"},
        {"attachments",
         Json::array({Json{{"name", "pic.png"}, {"mime", "image/png"}, {"base64", "iVBORw0KGgo="}},
                      Json{{"name", "notes.txt"}, {"mime", "text/plain; charset=utf-8"}, {"base64", "aGVsbG8K"}},
                      Json{{"name", "doc.pdf"}, {"mime", "application/pdf"}, {"base64", "JVBERi0="}}})}};
    auto prompted = call(app, "agent_prompt", prompt);
    ASSERT_TRUE(prompted.ok()) << prompted.error().text;
    EXPECT_EQ(*prompted, Json(1));  // the id its agent://turn_done carries

    if (GetParam().ssh) {
        // Over SSH the actor answers by itself, with the one-time grant.
        ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
        EXPECT_TRUE(payloads(*app, "agent://permission_request").empty());
        auto outcomes = received(agent_home, "permission_outcome");
        // The scenario lists the "always" option first, so "once" shows that the grant is chosen
        // by its kind and not by its position.
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0]["params"]["outcome"].dump(), Json({{"outcome", "selected"}, {"optionId", "once"}}).dump());
    } else {
        ASSERT_TRUE(wait_event(*app, "agent://permission_request"));
        // The unanswered permission keeps the turn open, so this prompt is certain to meet a
        // running turn.
        auto second = call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", sid}, {"text", "more"}});
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().text, "a turn is already in progress");
        // An unknown id is refused with the pending one named, and the real request must survive
        // it: the answer that follows still works. Ids have the form perm-<session>-<n>, here
        // perm-sess-flow-local-1.
        auto stale = call(app, "agent_respond_permission",
                          Json{{"cwd", cwd}, {"sessionId", sid}, {"requestId", "perm-x-9"}, {"outcome", nullptr}});
        ASSERT_FALSE(stale.ok());
        EXPECT_EQ(stale.error().text, "unknown permission request_id: perm-x-9 (pending: perm-" + sid + "-1)");
        auto answered = call(app, "agent_respond_permission",
                             Json{{"cwd", cwd},
                                  {"sessionId", sid},
                                  {"requestId", "perm-" + sid + "-1"},
                                  {"outcome", {{"kind", "selected"}, {"optionId", "once"}}}});
        ASSERT_TRUE(answered.ok()) << answered.error().text;
        ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
        auto outcomes = received(agent_home, "permission_outcome");
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0]["params"]["outcome"]["optionId"], "once");
    }

    // The events of the turn, in order, with their payloads.
    std::vector<std::string> expected_names = {"agent://log", "agent://chunk", "agent://chunk", "agent://plan",
                                               "agent://tool_call"};
    // The permission step fills the same place in the order on both sides, as a log line over SSH
    // and as a request locally.
    expected_names.push_back(GetParam().ssh ? "agent://log" : "agent://permission_request");
    expected_names.push_back("agent://tool_call_update");
    expected_names.push_back("agent://turn_done");
    // Nothing is skipped in this comparison, so an extra event fails the test too. The thought and
    // the metering line do not appear among these names.
    EXPECT_EQ(names_without(*app, {}), expected_names);
    auto logs = payloads(*app, "agent://log");
    EXPECT_EQ(nth(logs, 0, "agent://log")["line"], "[attachments] dropped 1 undeliverable attachment(s): doc.pdf (application/pdf)");
    if (GetParam().ssh) EXPECT_EQ(nth(logs, 1, "agent://log")["line"], "[acp] auto-approved permission on SSH host: Read notes.txt");
    auto chunks = payloads(*app, "agent://chunk");
    EXPECT_EQ(nth(chunks, 0, "agent://chunk").dump(), Json({{"cwd", cwd}, {"sessionId", sid}, {"text", "Hel"}}).dump());
    EXPECT_EQ(nth(chunks, 1, "agent://chunk")["text"], "lo");
    EXPECT_EQ(nth(payloads(*app, "agent://plan"), 0, "agent://plan").dump(),
              Json({{"cwd", cwd},
                    {"sessionId", sid},
                    {"entries", Json::array({Json{{"content", "read notes"}, {"priority", "high"}, {"status", "pending"}}})}})
                  .dump());
    // The agent's own members come first, with cwd and sessionId added behind them.
    EXPECT_EQ(nth(payloads(*app, "agent://tool_call"), 0, "agent://tool_call").dump(),
              Json({{"toolCallId", "call-1"},
                    {"title", "Read notes.txt"},
                    {"kind", "read"},
                    {"status", "pending"},
                    {"locations", Json::array({Json{{"path", "/w/notes.txt"}}})},
                    {"cwd", cwd},
                    {"sessionId", sid}})
                  .dump());
    if (!GetParam().ssh) {
        auto pr = nth(payloads(*app, "agent://permission_request"), 0, "agent://permission_request");
        EXPECT_EQ(pr["requestId"], "perm-" + sid + "-1");
        EXPECT_EQ(pr["toolCallId"], "call-1");
        EXPECT_EQ(pr["title"], "Read notes.txt");
        EXPECT_EQ(pr["kind"], "read");
        EXPECT_EQ(pr["options"].size(), 3u);
        EXPECT_EQ(pr["raw"]["sessionId"], sid);
        // Collects the keys in the order they are stored, to pin the layout of the event and not
        // just its values.
        std::vector<std::string> keys;
        for (auto it = pr.begin(); it != pr.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "sessionId", "requestId", "toolCallId", "title", "kind",
                                                  "options", "raw"}));
    }
    EXPECT_EQ(nth(payloads(*app, "agent://tool_call_update"), 0, "agent://tool_call_update").dump(),
              Json({{"toolCallId", "call-1"},
                    {"status", "completed"},
                    {"cwd", cwd},
                    {"sessionId", sid},
                    {"content", Json::parse(R"([{"type":"content","content":{"type":"text","text":"hello"}}])")}})
                  .dump());
    // credits is 1.5 + 2 = 3.5; the 900 tokens are left out because their unit is not credit.
    // turnDurationMs arrives under the name durationMs.
    EXPECT_EQ(nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done").dump(),
              Json({{"cwd", cwd},
                    {"sessionId", sid},
                    {"turnId", 1},
                    {"stopReason", "end_turn"},
                    {"credits", 3.5},
                    {"durationMs", 8000}})
                  .dump());

    // The prompt's content blocks as the agent received them.
    auto prompts = received(agent_home, "session/prompt");
    // Just one prompt was recorded, so the refused second prompt never reached the agent.
    ASSERT_EQ(prompts.size(), 1u);
    const Json& blocks = prompts[0]["params"]["prompt"];
    // Four blocks: the text, the image, the decoded notes and the notice about the PDF. The first
    // carries text and not displayText.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0]["text"], "Summarise");
    EXPECT_EQ(blocks[1]["type"], "image");
    EXPECT_EQ(blocks[1]["data"], "iVBORw0KGgo=");
    EXPECT_EQ(blocks[1]["mimeType"], "image/png");
    EXPECT_EQ(blocks[2]["text"], "Attached file \"notes.txt\" (text/plain; charset=utf-8):\n\nhello\n");
    // The agent is told about the dropped file as well, while the app learned of it through the
    // log line above.
    EXPECT_EQ(blocks[3]["text"],
              "[kelvra] 1 attachment(s) could not be delivered to the agent and were not included: doc.pdf "
              "(application/pdf). Let the user know you cannot access them.");

    // The cache holds the turn's start, the user's message, the merged answer,
    // the tool rows and the turn's end; the thought is not kept.
    auto page = call(app, "agent_read_cache_page", Json{{"cwd", cwd}, {"sessionId", sid}, {"limit", 50}});
    ASSERT_TRUE(page.ok()) << page.error().text;
    auto& rows = (*page)["events"];
    // Seven rows: turn_start, the user's message, the answer, the plan, the tool call, its update
    // and turn_end. The permission leaves no row, and the chunks "Hel" and "lo" became the single
    // row "Hello".
    ASSERT_EQ(rows.size(), 7u) << page->dump();
    EXPECT_EQ(rows[0]["update"].dump(), Json({{"sessionUpdate", "turn_start"}, {"turnId", 1}}).dump());
    EXPECT_EQ(rows[1]["update"]["sessionUpdate"], "user_message_chunk");
    // The cache keeps what the user saw, so this is displayText and not the text sent to the
    // agent.
    EXPECT_EQ(rows[1]["update"]["content"]["text"], "Summarise my notes");
    EXPECT_EQ(rows[2]["update"]["sessionUpdate"], "agent_message_chunk");
    EXPECT_EQ(rows[2]["update"]["content"].dump(), Json({{"type", "text"}, {"text", "Hello"}}).dump());
    EXPECT_EQ(rows[3]["update"]["sessionUpdate"], "plan");
    EXPECT_EQ(rows[4]["update"]["sessionUpdate"], "tool_call");
    EXPECT_EQ(rows[5]["update"]["sessionUpdate"], "tool_call_update");
    EXPECT_TRUE(rows[5]["_ts"].is_number_integer());
    // The turn's end as agent://turn_done told it.
    EXPECT_EQ(rows[6]["update"].dump(), Json({{"sessionUpdate", "turn_end"}, {"turnId", 1}, {"stopReason", "end_turn"},
                                              {"credits", 3.5}, {"durationMs", 8000}})
                                            .dump());
    EXPECT_EQ((*page)["total"], 7);
    // All 7 rows fit within the limit of 50, so there is no further page.
    EXPECT_EQ((*page)["hasMore"], false);

    // Second turn: cancelled while it streams.
    app->clear();
    auto again = call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", sid}, {"text", "again"}});
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(*again, Json(2));
    // Waiting for this chunk makes sure the turn is already streaming when the cancel goes out.
    ASSERT_TRUE(wait_event(*app, "agent://chunk", [](const Json& p) { return p["text"] == "waiting"; }));
    ASSERT_TRUE(call(app, "agent_cancel", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    // No credits or durationMs: this turn sent no metering, and the figures of the first turn must
    // not carry over.
    EXPECT_EQ(nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done").dump(),
              Json({{"cwd", cwd}, {"sessionId", sid}, {"turnId", 2}, {"stopReason", "cancelled"}}).dump());
    EXPECT_EQ(received(agent_home, "session/cancel").size(), 1u);
    // A cancel between turns sends nothing.
    ASSERT_TRUE(call(app, "agent_cancel", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());

    app->clear();
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
    // No turn is open at this point, so the stop reports no turn_done, just the new status and the
    // new count of agents.
    EXPECT_EQ(names_without(*app, {}), (std::vector<std::string>{"agent://status", "agent://active_agents"}));
    EXPECT_EQ(nth(payloads(*app, "agent://status"), 0, "agent://status")["status"], "stopped");
    EXPECT_EQ(nth(payloads(*app, "agent://active_agents"), 0, "agent://active_agents")["total"], 0);
    EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", sid}}).value(), Json("stopped"));
    // A prompt after the stop is refused; it does not start an agent by itself.
    auto late = call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", sid}, {"text", "x"}});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text, "no live agent for this session \u2014 start or resume it first");
    EXPECT_TRUE(process_gone(agent_pid));
    // Counted again after the agent has gone, when it can write no more. Still one, so the cancel
    // between the turns and the stop sent no further session/cancel.
    EXPECT_EQ(received(agent_home, "session/cancel").size(), 1u);
}

// The generator names the two runs after their place, so they end in /local and /ssh instead of /0
// and /1.
INSTANTIATE_TEST_SUITE_P(Targets, AgentFlow, ::testing::Values(Place{false, "local"}, Place{true, "ssh"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kd::test
