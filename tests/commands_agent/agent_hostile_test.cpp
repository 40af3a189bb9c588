// An agent that misbehaves cannot take the program down or stall a turn:
// malformed messages of every shape, requests that arrive after a cancel, an
// exit right after the last answer, a line without end, a moved executable.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "acp/agent_state.h"
#include "cli/cli.h"
#include "commands_agent/agent_fixture.h"
#include "platform/process.h"

namespace kd::test {
namespace {

// Polls /proc every 20 ms. The entry stays until the process has been waited for, so true means
// both exited and reaped.
bool process_gone(int pid, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A request with a single option that would allow the edit, so a "cancelled" outcome cannot be
// mistaken for a choice among the options.
Json permission_step(const std::string& id) {
    return Json{{"toolCall", {{"toolCallId", id}, {"title", "Edit " + id}, {"kind", "edit"}}},
                {"options", Json::parse(R"([{"optionId": "yes", "name": "Yes", "kind": "allow_once"}])")}};
}

// Carries the message as text, the same form used by the cases whose line is not valid JSON at
// all.
Json raw(const Json& msg) { return Json{{"raw", msg.dump()}}; }

// The session id is "s", not that of the running session, yet the tool call and plan cases still
// expect their events to arrive.
Json update_line(const Json& update) {
    return Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", update}}}};
}

// Each test starts its own agent through start(), which fills in cwd and sid for the helpers
// below. sid also tells TearDown whether there is an agent left to stop.
class AgentHostile : public ::testing::Test {
protected:
    void SetUp() override {
        home = AgentWorld::get().home;
        app = new_app();
        app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    }
    // Runs even when an ASSERT left the test early, so the agent does not live on into the next
    // test. An empty sid means there is nothing to stop.
    void TearDown() override {
        if (!sid.empty()) (void)call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}});
    }
    // The scenario is written before the start, and writing it clears the old record, so
    // agent_pid() finds the agent started here. The events of the start are dropped at the end. A
    // failed start returns an empty string, which callers check with ASSERT, as ASSERT cannot be
    // used in a function that returns a value.
    std::string start(const std::string& ws, const Json& scenario) {
        cwd = fresh_workspace(home, ws);
        write_scenario(home, scenario);
        auto r = call(app, "agent_start", Json{{"cwd", cwd}});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
        sid = r.ok() ? r->get<std::string>() : "";
        app->clear();
        return sid;
    }
    Result<Json> prompt(const std::string& text) {
        return call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", sid}, {"text", text}});
    }
    Result<Json> cancel() { return call(app, "agent_cancel", Json{{"cwd", cwd}, {"sessionId", sid}}); }
    // Reads the agent's record and not the app's events, so it works after start() has cleared the
    // latter.
    int agent_pid() { return last(received(home, "initialize"), "initialize")["params"].value("pid", -1); }
    Json turn_done() { return last(payloads(*app, "agent://turn_done"), "agent://turn_done"); }

    std::string home, cwd, sid;
    std::shared_ptr<RecordingApp> app;
};

struct Malformed {
    std::string name;
    Json steps;                     // the agent's turn
    std::string stop_reason;        // how the turn ends
    // When unset, the detail is not compared at all.
    std::optional<std::string> detail;
    std::function<void(const RecordingApp&)> check = nullptr;
};

// Every member the client reads, of the wrong type; each turn then goes on
// with a plain chunk ("ok"), or its answer itself is the malformed message.
std::vector<Malformed> malformed_cases() {
    // The chunk after the bad message proves that the reader went on to the next line and that the
    // turn stayed open.
    auto then_ok = [](Json first) { return Json::array({std::move(first), Json{{"chunk", "ok"}}}); };
    // Builds a turn of one step, without a chunk. The test relies on that size to know that no
    // "ok" is to be expected.
    auto answer = [](Json members) { return Json::array({Json{{"rawAnswer", std::move(members)}}}); };
    // Valid JSON with 50000 lists inside each other as the id. Code that recursed once per level,
    // to parse, copy or free it, could run out of stack.
    std::string deep_id = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(50000, '[') + std::string(50000, ']') +
                          ",\"method\":\"ping\"}";
    return {
        {"not JSON", then_ok({{"raw", "this is {not JSON"}}), "end_turn"},
        {"a list", then_ok({{"raw", "[1, 2, 3]"}}), "end_turn"},
        {"a bare text", then_ok({{"raw", "\"hello\""}}), "end_turn"},
        {"nested 50000 deep", then_ok({{"raw", deep_id}}), "end_turn"},
        {"nested id by the stand-in", then_ok({{"deepId", 50000}}), "end_turn"},
        {"params a text", then_ok(raw({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", "oops"}})), "end_turn"},
        {"update a text", then_ok(raw({{"jsonrpc", "2.0"}, {"method", "session/update"},
                                       {"params", {{"sessionId", 5}, {"update", "x"}}}})), "end_turn"},
        {"sessionUpdate a number", then_ok(raw(update_line({{"sessionUpdate", 42}}))), "end_turn"},
        {"sessionUpdate null", then_ok(raw(update_line({{"sessionUpdate", nullptr}}))), "end_turn"},
        {"sessionUpdate a list", then_ok(raw(update_line({{"sessionUpdate", {"agent_message_chunk"}}}))), "end_turn"},
        {"chunk content a text", then_ok(raw(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", "c"}}))), "end_turn"},
        {"chunk text a number", then_ok(raw(update_line({{"sessionUpdate", "agent_message_chunk"},
                                                         {"content", {{"type", "text"}, {"text", 7}}}}))), "end_turn"},
        {"tool call of wrong types",
         then_ok(raw(update_line({{"sessionUpdate", "tool_call"}, {"toolCallId", {{"x", 1}}}, {"title", 5},
                                  {"kind", Json::array()}, {"status", Json::object()}, {"locations", "here"}}))),
         "end_turn",
         std::nullopt,
         [](const RecordingApp& app) {
             // A tool call is still reported, with a default for each member of the wrong type:
             // empty texts, kind "other", status "pending" and no locations.
             auto tc = last(payloads(app, "agent://tool_call"), "agent://tool_call");
             EXPECT_EQ(tc["toolCallId"], "");
             EXPECT_EQ(tc["title"], "");
             EXPECT_EQ(tc["kind"], "other");
             EXPECT_EQ(tc["status"], "pending");
             EXPECT_EQ(tc["locations"], Json::array());
         }},
        {"tool call update of wrong types",
         then_ok(raw(update_line({{"sessionUpdate", "tool_call_update"}, {"toolCallId", nullptr}, {"title", Json::array()},
                                  {"kind", 1}, {"status", true}, {"locations", Json::object()}, {"content", "c"}}))),
         "end_turn",
         std::nullopt,
         [](const RecordingApp& app) {
             // In an update the same kind of fault leaves the member out instead of giving it a
             // default, because a default would read as a change to the tool call.
             auto tu = last(payloads(app, "agent://tool_call_update"), "agent://tool_call_update");
             for (const char* k : {"title", "kind", "status", "locations", "content"}) EXPECT_FALSE(tu.contains(k)) << k;
         }},
        {"plan entries an object", then_ok(raw(update_line({{"sessionUpdate", "plan"}, {"entries", {{"a", 1}}}}))),
         "end_turn", std::nullopt,
         [](const RecordingApp& app) {
             // Entries that are not a list become an empty list, and the plan event is still sent.
             EXPECT_EQ(last(payloads(app, "agent://plan"), "agent://plan")["entries"], Json::array());
         }},
        {"an unknown update kind", then_ok(raw(update_line({{"sessionUpdate", "something_new"}, {"x", 1}}))), "end_turn"},
        {"method a number", then_ok(raw({{"jsonrpc", "2.0"}, {"id", 3}, {"method", 42}})), "end_turn"},
        {"id an object", then_ok(raw({{"jsonrpc", "2.0"}, {"id", {{"a", 1}}}, {"method", "x"}})), "end_turn"},
        {"id a list", then_ok(raw({{"jsonrpc", "2.0"}, {"id", {1}}, {"method", "x"}})), "end_turn"},
        {"id a boolean", then_ok(raw({{"jsonrpc", "2.0"}, {"id", true}, {"method", "x"}})), "end_turn"},
        {"id a fraction", then_ok(raw({{"jsonrpc", "2.0"}, {"id", 1.5}, {"method", "x"}})), "end_turn"},
        {"id a huge number", then_ok({{"raw", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x"})"}}), "end_turn"},
        {"an answer to a text id", then_ok(raw({{"jsonrpc", "2.0"}, {"id", "nope"}, {"result", Json::object()}})), "end_turn"},
        {"an answer without id", then_ok(raw({{"jsonrpc", "2.0"}, {"result", 1}})), "end_turn"},
        {"an unknown id's flat error", then_ok(raw({{"jsonrpc", "2.0"}, {"id", 99999}, {"error", "bad"}})), "end_turn"},
        {"metering of wrong types",
         then_ok(raw({{"jsonrpc", "2.0"}, {"method", "_kiro.dev/metadata"},
                      {"params", {{"meteringUsage", "lots"}, {"turnDurationMs", "x"}}}})),
         "end_turn"},
        {"metering values of wrong types",
         then_ok(raw({{"jsonrpc", "2.0"}, {"method", "_kiro.dev/metadata"},
                      {"params", {{"meteringUsage", {{{"unit", "credit"}, {"value", "1"}}, 5}}, {"turnDurationMs", -5}}}})),
         "end_turn", std::nullopt,
         [](const RecordingApp& app) {
             // The value "1" is a text and 5 is not an object, so neither counts. With nothing to
             // add up, the member is absent rather than 0.
             EXPECT_FALSE(last(payloads(app, "agent://turn_done"), "agent://turn_done").contains("credits"));
         }},
        {"a permission request of wrong types",
         Json::array({raw({{"jsonrpc", "2.0"}, {"id", "perm-raw"}, {"method", "session/request_permission"},
                           {"params", {{"sessionId", "s"}, {"toolCall", "str"}, {"options", {{"a", 1}}}}}}),
                      Json{{"sleepMs", 1500}}, Json{{"chunk", "ok"}}}),
         "end_turn", std::nullopt,
         [](const RecordingApp& app) {
             // The texts fall back to empty, while kind and options become null. The request still
             // reaches the app, and the scripted turn goes on after its pause although nobody
             // answers.
             auto pr = last(payloads(app, "agent://permission_request"), "agent://permission_request");
             EXPECT_EQ(pr["toolCallId"], "");
             EXPECT_EQ(pr["title"], "");
             EXPECT_TRUE(pr["kind"].is_null());
             EXPECT_TRUE(pr["options"].is_null());
         }},
        {"an error without code", answer({{"error", {{"message", "no code"}}}}), "error", "no code"},
        {"an error with a text code", answer({{"error", {{"code", "E1"}, {"message", ""}}}}), "error", "Internal error"},
        {"an error with a null code", answer({{"error", {{"code", nullptr}}}}), "error", "Internal error"},
        {"an error that is a text", answer({{"error", "flat"}}), "error", "Internal error"},
        {"a result that is a text", answer({{"result", "weird"}}), "end_turn"},
        {"a stop reason that is a number", answer({{"result", {{"stopReason", 5}}}}), "end_turn"},
    };
}

// All cases share one agent and one session, so a case that broke the connection would also fail
// the ones after it.
TEST_F(AgentHostile, malformed_messages_of_every_shape_are_skipped_and_the_session_goes_on) {
    auto cases = malformed_cases();
    // One turn per case, in the order of the table, so that each prompt in the loop plays the turn
    // of its own case. The extra turn at the end shows that the session outlived them all.
    Json turns = Json::array();
    for (auto& c : cases) turns.push_back(c.steps);
    turns.push_back(Json::array({Json{{"chunk", "still here"}}}));
    ASSERT_FALSE(start("ws-malformed", Json{{"sessionId", "sess-malformed"}, {"turns", turns}}).empty());
    std::vector<std::string> log_lines;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, last() could pick up an event from an earlier case.
        app->clear();
        ASSERT_TRUE(prompt("go").ok());
        if (c.name == "a permission request of wrong types") {
            ASSERT_TRUE(wait_event(*app, "agent://permission_request"));
        }
        ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
        auto done = turn_done();
        EXPECT_EQ(done["stopReason"], c.stop_reason);
        if (c.detail) EXPECT_EQ(done.value("detail", ""), *c.detail);
        // Turns of one step consist of the malformed answer alone and have no chunk to look for.
        if (c.stop_reason == "end_turn" && c.steps.size() > 1)
            EXPECT_EQ(last(payloads(*app, "agent://chunk"), "agent://chunk")["text"], "ok");
        if (c.check) c.check(*app);
        // Gathered in each round, since the clear at the top of the next one drops them.
        for (auto& l : payloads(*app, "agent://log")) log_lines.push_back(l["line"]);
    }
    app->clear();
    ASSERT_TRUE(prompt("last").ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    EXPECT_EQ(turn_done()["stopReason"], "end_turn");
    EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", sid}}).value(), Json("running"));
    // Each kind of fault is logged, once.
    std::set<std::string> faults;
    // insert() reports false for a line already in the set. Several cases may share a kind of
    // fault, and across the whole session its line may still appear just once.
    for (auto& l : log_lines)
        if (l.rfind("[acp] ignored a malformed message from the agent: ", 0) == 0)
            EXPECT_TRUE(faults.insert(l).second) << "logged twice: " << l;
    // Without a lower bound, the loop above would also pass if nothing had been logged.
    EXPECT_GE(faults.size(), 8u);
}

TEST_F(AgentHostile, after_a_cancel_every_request_of_the_turn_is_answered_cancelled) {
    // Six requests, b1 to b6, sent together in the second turn.
    Json many = Json::array();
    for (int i = 1; i <= 6; ++i) many.push_back(permission_step("b" + std::to_string(i)));
    // In the first turn the agent holds back its request until it has seen the cancel. In the
    // second the six requests come first and the cancel finds them open.
    ASSERT_FALSE(start("ws-cancel-late",
                       Json{{"sessionId", "sess-cl"},
                            {"turns", {{{{"chunk", "x"}}, {{"afterCancel", {{{"permission", permission_step("late")}}}}}},
                                       {{{"chunk", "y"}}, {{"permissions", many}}}}}})
                     .empty());
    // A request that comes after the cancel, before the turn's answer.
    ASSERT_TRUE(prompt("one").ok());
    // The chunk shows that the turn is running; a cancel between turns would send nothing to the
    // agent.
    ASSERT_TRUE(wait_event(*app, "agent://chunk"));
    ASSERT_TRUE(cancel().ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done", nullptr, 10000));
    EXPECT_EQ(turn_done()["stopReason"], "cancelled");
    // The late request is answered without the app being asked.
    EXPECT_TRUE(payloads(*app, "agent://permission_request").empty());
    auto late = received(home, "permission_outcome");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(nth(late, 0, "outcome")["params"]["outcome"].dump(), R"({"outcome":"cancelled"})");

    // Six at once: those taken and those still queued when the cancel comes.
    app->clear();
    ASSERT_TRUE(prompt("two").ok());
    // Once the first request has reached the app, the cancel is sure to find one that is taken but
    // unanswered.
    ASSERT_TRUE(wait_event(*app, "agent://permission_request"));
    ASSERT_TRUE(cancel().ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done", nullptr, 10000));
    EXPECT_EQ(turn_done()["stopReason"], "cancelled");
    // Six were sent but the app saw one, so the others were waiting behind it and were never
    // shown.
    EXPECT_EQ(payloads(*app, "agent://permission_request").size(), 1u);
    auto outcomes = received(home, "permission_outcome");
    // The record is cleared by write_scenario() alone, so it still holds the first turn's answer:
    // 1 + 6 = 7.
    ASSERT_EQ(outcomes.size(), 7u);
    for (auto& o : outcomes) EXPECT_EQ(o["params"]["outcome"]["outcome"], "cancelled") << o.dump();
}

TEST_F(AgentHostile, what_the_agent_wrote_before_exiting_is_served_before_its_exit) {
    // Reading the last output and noticing the exit race with each other, so a single pass would
    // prove little. Each round has its own workspace and session id.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_FALSE(start("ws-exit-" + std::to_string(round),
                           Json{{"sessionId", "sess-exit-" + std::to_string(round)},
                                {"turns", {{{{"answerAndExit", {{"chunks", 1000}}}}}}}})
                         .empty());
        ASSERT_TRUE(prompt("go").ok());
        // The stopped status is expected as the last event, so once it is there the chunks and the
        // turn's end can be counted without further waiting.
        ASSERT_TRUE(wait_event(*app, "agent://status", [](const Json& p) { return p["status"] == "stopped"; }));
        auto done = payloads(*app, "agent://turn_done");
        // The exit must not add a second turn_done, nor turn the answer already given into a
        // crash.
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(nth(done, 0, "turn_done")["stopReason"], "end_turn");
        // One event per chunk: none is lost at the exit, and none are merged as they are in the
        // cache.
        EXPECT_EQ(payloads(*app, "agent://chunk").size(), 1000u);
        EXPECT_EQ(names_without(*app, {"agent://chunk"}),
                  (std::vector<std::string>{"agent://turn_done", "agent://status"}));
        (void)call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}});
        // This round's agent has been dealt with, so TearDown must not stop it again.
        sid.clear();
    }
}

TEST_F(AgentHostile, a_line_over_64_mib_ends_the_session_as_crashed_with_message_too_large) {
    // 65 MiB is 68157440 bytes, 1 MiB more than the limit of 67108864.
    ASSERT_FALSE(start("ws-huge", Json{{"sessionId", "sess-huge"},
                                       {"turns", {{{{"chunk", "a"}}, {{"hugeLine", 65 * 1024 * 1024}}}}}})
                     .empty());
    int pid = agent_pid();
    ASSERT_TRUE(prompt("go").ok());
    // Waits up to 60 s instead of the default 15 s, because so long a line takes time to write and
    // read.
    ASSERT_TRUE(wait_event(*app, "agent://status", [](const Json& p) { return p["status"] == "stopped"; }, 60000));
    auto done = payloads(*app, "agent://turn_done");
    ASSERT_EQ(done.size(), 1u);
    // The turn that was open gets an end of its own, with the cause in detail, so a caller waiting
    // for turn_done is not left hanging.
    EXPECT_EQ(nth(done, 0, "turn_done")["stopReason"], "crashed");
    EXPECT_EQ(nth(done, 0, "turn_done").value("detail", ""), "message too large");
    // Ending the session must also end the process, not just forget it.
    EXPECT_TRUE(process_gone(pid));
    auto after = prompt("again");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().text, no_live_agent_error());
}

TEST_F(AgentHostile, a_moved_kiro_cli_is_found_again) {
    // A program that is not there is a spawn error of the kind "not found".
    ProcessCommand missing;
    // The path names a directory that does not exist. The start after the move depends on this
    // kind of error being told apart from other failures to spawn.
    missing.program = home + "/no-such-dir/kiro-cli";
    auto child = Child::spawn(missing);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().kind, ErrorKind::not_found);

    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    std::filesystem::create_symlink(source_dir() + "/peers/kiro-cli/kiro-cli", a + "/kiro-cli");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (a + ":" + b + ":" + old_path).c_str(), 1);
    // A path found by an earlier test in this process could otherwise be used without looking at
    // the new PATH.
    forget_kiro_cli();
    // Puts PATH back even when an ASSERT returns early. It is declared after dir and so destroyed
    // before it, which means PATH no longer names the two directories when they are removed.
    struct Restore {
        std::string path;
        ~Restore() {
            ::setenv("PATH", path.c_str(), 1);
            forget_kiro_cli();
        }
    } restore{old_path};

    ASSERT_FALSE(start("ws-moved", Json{{"sessionId", "sess-moved"}}).empty());
    EXPECT_EQ(find_kiro_cli(), std::optional<std::string>(a + "/kiro-cli"));
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
    // Moves the link, so the path used by the first start no longer exists. forget_kiro_cli() is
    // deliberately not called here: the next start has to notice the move and search again by
    // itself.
    std::filesystem::rename(a + "/kiro-cli", b + "/kiro-cli");
    auto again = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_TRUE(again.ok()) << again.error().text;
    // Taken over so that TearDown stops the second agent.
    sid = again->get<std::string>();
    EXPECT_EQ(find_kiro_cli(), std::optional<std::string>(b + "/kiro-cli"));
}

}  // namespace
}  // namespace kd::test
