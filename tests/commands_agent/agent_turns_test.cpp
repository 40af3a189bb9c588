// How turns end and how permission requests are kept: crashes, errors while the
// agent lives, a flood of standard error, several requests at once, a request
// before its tool call, cancel with a request pending, and a slow model change
// that must not hold the updates back.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "acp/agent_state.h"
#include "commands_agent/agent_fixture.h"
#include "session_cache/session_cache.h"

namespace kd::test {
namespace {

// Drives prompts, permission answers, a cancel and a model change against a scripted agent process
// and checks how the turns end. A test starts a session through the fixture, which stores its
// workspace and session id and clears the startup events, then prompts and waits for events. The
// prompt call returns while the turn is still running, so results are read after the matching
// event has come in. The helpers ahead of the fixture look in /proc to learn whether killed agents
// were reaped.
bool process_gone(int pid, int timeout_ms = 5000) {
    // A zombie keeps its /proc entry until its parent has waited for it, so true means reaped and
    // not merely dead. With the default of 5000 ms there are 250 looks, 20 ms apart.
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Children of this test process that are still there (zombies included).
std::vector<int> our_children() {
    std::vector<int> out;
    // Linux lists a child under the thread that created it, so the threads are gone through one by
    // one; the main thread's list alone would miss agents launched from other threads.
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "children");
        int pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

const Json k_allow_options = Json::parse(R"([{"optionId": "yes", "name": "Yes", "kind": "allow_once"},
                                             {"optionId": "no", "name": "No", "kind": "reject_once"}])");

Json permission_step(const std::string& id) {
    return Json{{"toolCall", {{"toolCallId", id}, {"title", "Edit " + id}, {"kind", "edit"}}}, {"options", k_allow_options}};
}

class AgentTurns : public ::testing::Test {
protected:
    void SetUp() override {
        home = AgentWorld::get().home;
        app = new_app();
        app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    }
    // A failed start is reported but does not stop the test: sid is then empty, and a caller that
    // cannot go on without a session has to look at it.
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
    Result<Json> respond(const std::string& request_id, const Json& outcome) {
        return call(app, "agent_respond_permission",
                    Json{{"cwd", cwd}, {"sessionId", sid}, {"requestId", request_id}, {"outcome", outcome}});
    }
    // The agent reports its own process id with initialize. The last record is taken, as the
    // newest agent is the one meant.
    int agent_pid() { return last(received(home, "initialize"), "initialize")["params"].value("pid", -1); }

    std::string home, cwd, sid;
    std::shared_ptr<RecordingApp> app;
};

// The end of the output, the exit of the process and the end of the turn race with each other,
// hence fifty rounds. Each round has a session of its own, which is why the turn id is 1 every
// time.
TEST_F(AgentTurns, killing_the_agent_mid_turn_fifty_times_always_ends_the_turn_as_crashed) {
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        start("ws-kill", Json{{"sessionId", "sess-kill-" + std::to_string(i)},
                              {"turns", {{{{"chunk", "a"}}, {{"sleepMs", 60000}}}}}});
        ASSERT_FALSE(sid.empty());
        int pid = agent_pid();
        ASSERT_TRUE(prompt("go").ok());
        // The chunk proves that the agent is inside the turn, where the 60 second sleep holds it
        // until the kill.
        ASSERT_TRUE(wait_event(*app, "agent://chunk"));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // The stopped status comes after turn_done, so once it is here the turn has been reported
        // and its events can be counted.
        ASSERT_TRUE(wait_event(*app, "agent://status", [](const Json& p) { return p["status"] == "stopped"; }));
        auto done = payloads(*app, "agent://turn_done");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["stopReason"], "crashed");
        EXPECT_EQ(done[0]["turnId"], 1);
        EXPECT_EQ(names_without(*app, {"agent://chunk"}),
                  (std::vector<std::string>{"agent://turn_done", "agent://status"}));
        EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", sid}}).value(), Json("stopped"));
        auto after = prompt("again");
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error().text, no_live_agent_error());
        EXPECT_TRUE(process_gone(pid));
        // Stopping a session whose agent is already dead succeeds as well.
        ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
    }
    // Reaping may lag behind the last round, so about two seconds are allowed before a remaining
    // child counts as a leak.
    for (int waited = 0; waited < 2000 && !our_children().empty(); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(our_children().empty());
}

// The agent's output ends and its exit comes a second later: the answer is
// lost all the same, so the turn is a crash (a turn taken for an error is
// resent to the same, dying agent).
TEST_F(AgentTurns, an_agent_whose_output_ends_long_before_its_exit_ends_the_turn_as_crashed) {
    start("ws-hangup", Json{{"sessionId", "sess-hangup"},
                            {"turns", {{{{"chunk", "a"}}, {{"hangUp", {{"stderr", "fatal: gone\n"}, {"exitAfterMs", 1000}}}}}}}});
    ASSERT_TRUE(prompt("go").ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done", nullptr, 10000));
    auto done = payloads(*app, "agent://turn_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["stopReason"], "crashed");
    // The standard error text becomes the detail, without its trailing newline.
    EXPECT_EQ(done[0].value("detail", ""), "fatal: gone");
    EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", sid}}).value(), Json("stopped"));
}

TEST_F(AgentTurns, a_crash_reports_standard_error_and_credits_and_the_session_is_gone_when_told) {
    // The crash step carries no metering itself; the figures sent earlier in the turn are kept and
    // put into turn_done as credits and durationMs.
    Json metering = {{"meteringUsage", {{{"unit", "credit"}, {"value", 0.75}}}}, {"turnDurationMs", 1200}};
    start("ws-crash", Json{{"sessionId", "sess-crash"},
                           {"turns", {{{{"chunk", "a"}}, {{"metadata", metering}},
                                       {{"crash", {{"stderr", "\n fatal: model went away \n"}, {"code", 2}}}}}}}});
    ASSERT_TRUE(prompt("go").ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    // Asked on the news of the crash, the session is no longer running.
    EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", sid}}).value(), Json("stopped"));
    ASSERT_TRUE(wait_event(*app, "agent://status"));
    auto done = payloads(*app, "agent://turn_done");
    ASSERT_EQ(done.size(), 1u);
    // Comparing the dumped text checks the order of the keys too. The blanks and newlines around
    // the standard error text are gone from detail.
    EXPECT_EQ(done[0].dump(), Json({{"cwd", cwd},
                                    {"sessionId", "sess-crash"},
                                    {"turnId", 1},
                                    {"stopReason", "crashed"},
                                    {"detail", "fatal: model went away"},
                                    {"credits", 0.75},
                                    {"durationMs", 1200}})
                                  .dump());
    EXPECT_EQ(nth(payloads(*app, "agent://status"), 0, "agent://status")["status"], "stopped");
}

TEST_F(AgentTurns, an_error_answer_ends_the_turn_and_the_session_goes_on) {
    start("ws-error", Json{{"sessionId", "sess-err"},
                           {"turns", {{{{"error", {{"code", -32000}, {"message", "rate limited"}, {"data", {{"retryAfter", 2}}}}}}},
                                      {{{"chunk", "fine"}}}}}});
    ASSERT_TRUE(prompt("one").ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    auto done = nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done");
    EXPECT_EQ(done["stopReason"], "error");
    // The detail joins the error's message and its data, printed as JSON with an indent of two, by
    // a colon and a space.
    EXPECT_EQ(done["detail"], "rate limited: {\n  \"retryAfter\": 2\n}");
    // The agent sent no metering in this turn, so the key is left out and not set to 0.
    EXPECT_FALSE(done.contains("credits"));
    EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", sid}}).value(), Json("running"));
    app->clear();
    ASSERT_TRUE(prompt("two").ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    EXPECT_EQ(nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done")["stopReason"], "end_turn");
    // The failed turn used up number 1.
    EXPECT_EQ(nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done")["turnId"], 2);
    EXPECT_TRUE(payloads(*app, "agent://status").empty());
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
}

// The view resends a failed turn's message by itself (with a note after an
// error); the conversation reopened later shows it once, not twice.
TEST_F(AgentTurns, a_resend_after_a_failed_attempt_is_cached_once) {
    start("ws-resend", Json{{"sessionId", "sess-resend"},
                            {"turns", {{{{"error", {{"code", -32000}, {"message", "rate limited"}}}}},
                                       {{{"chunk", "fine"}}}}}});
    ASSERT_TRUE(call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", sid}, {"text", "one"}, {"displayText", "one"}}).ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    app->clear();
    // The agent gets the text with the note, while displayText is what the cache stores. With
    // resend set, the second attempt adds no user row.
    auto again = call(app, "agent_prompt", Json{{"cwd", cwd},
                                                {"sessionId", sid},
                                                {"text", "one\n\n(the error note)"},
                                                {"displayText", "one"},
                                                {"resend", true}});
    ASSERT_TRUE(again.ok()) << again.error().text;
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    // Read from the live session: the read waits for the actor, which stores the answer as the turn ends.
    std::vector<std::string> rows;
    auto page = call(app, "agent_read_cache_page", Json{{"cwd", cwd}, {"sessionId", sid}, {"limit", 100}});
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
    ASSERT_TRUE(page.ok()) << page.error().text;
    for (auto& e : (*page)["events"]) {
        std::string kind = e["update"]["sessionUpdate"];
        // Rows without text or stopReason contribute an empty string, so turn_start appears as its
        // kind and a bare colon.
        rows.push_back(kind + ":" + e["update"].value("content", Json::object()).value("text", "") +
                       e["update"].value("stopReason", ""));
    }
    // Each attempt is a turn of its own in the record; the message is there once.
    EXPECT_EQ(rows, (std::vector<std::string>{"turn_start:", "user_message_chunk:one", "turn_end:error", "turn_start:",
                                              "agent_message_chunk:fine", "turn_end:end_turn"}));
}

// A view that opens while a turn streams (after a reload) reads the answer so
// far from the cache: the text the actor still holds open is in it, and the
// page names the running turn, whose end the view then waits for.
TEST_F(AgentTurns, the_newest_page_during_a_turn_holds_the_answer_so_far) {
    start("ws-midturn", Json{{"sessionId", "sess-mid"},
                             {"turns", {{{{"chunk", "Hel"}}, {{"chunk", "lo"}}, {{"sleepMs", 60000}}}}}});
    auto turn = prompt("go");
    ASSERT_TRUE(turn.ok());
    // Waiting for the second chunk matters: after the first, the answer so far could still be Hel.
    ASSERT_TRUE(wait_event(*app, "agent://chunk", [](const Json& p) { return p["text"] == "lo"; }));
    auto page = call(app, "agent_read_cache_page", Json{{"cwd", cwd}, {"sessionId", sid}, {"limit", 100}});
    ASSERT_TRUE(page.ok()) << page.error().text;
    // The pieces are joined so that the check holds whether the cache gives Hel and lo as one row
    // or as two.
    std::string answer;
    for (auto& e : (*page)["events"])
        if (e["update"]["sessionUpdate"] == "agent_message_chunk") answer += e["update"]["content"].value("text", "");
    EXPECT_EQ(answer, "Hello");
    EXPECT_EQ((*page).value("turnRunning", false), true);
    EXPECT_EQ((*page).value("turnId", Json()), *turn);
    // The stop cuts the turn short; otherwise the 60 second sleep would have to run out.
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
}

// The 8 MiB are far more than a pipe holds, 64 KiB by default on Linux. If nobody read standard
// error, the agent would block in its write and the chunk after the flood would not arrive.
TEST_F(AgentTurns, a_flood_of_standard_error_never_blocks_the_agent) {
    start("ws-flood", Json{{"sessionId", "sess-flood"},
                           {"turns", {{{{"stderrFlood", 8 * 1024 * 1024}}, {{"chunk", "after the flood"}}}}}});
    ASSERT_TRUE(prompt("go").ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done", nullptr, 30000));
    EXPECT_EQ(nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done")["stopReason"], "end_turn");
    EXPECT_EQ(nth(payloads(*app, "agent://chunk"), 0, "agent://chunk")["text"], "after the flood");
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
}

TEST_F(AgentTurns, several_requests_at_once_are_shown_one_after_another_in_order) {
    start("ws-perms", Json{{"sessionId", "sess-p"},
                           {"turns", {{{{"chunk", "x"}},
                                       {{"permissions", {permission_step("t1"), permission_step("t2"), permission_step("t3")}}}}}}});
    // The requests go out back to back; several rounds, since a race between
    // them would show only now and then.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        app->clear();
        // The running agent takes its turns from the scenario as it stands now, so each round can
        // replay the same three requests.
        write_scenario(home, Json{{"turns", {{{{"chunk", "x"}},
                                              {{"permissions", {permission_step("t1"), permission_step("t2"),
                                                                permission_step("t3")}}}}}}});
        ASSERT_TRUE(prompt("go").ok());
        std::vector<std::string> answers;
        for (int n = 1; n <= 3; ++n) {
            // Numbers run on through the rounds of the session: round 0 uses 1 to 3, round 1 uses
            // 4 to 6, and the last round ends with 7 * 3 + 3 = 24.
            std::string id = "perm-sess-p-" + std::to_string(round * 3 + n);
            ASSERT_TRUE(wait_event(*app, "agent://permission_request", [&](const Json& p) { return p["requestId"] == id; }));
            auto shown = payloads(*app, "agent://permission_request");
            // A request is shown after the one before it has been answered, so at step n exactly n
            // have been seen.
            EXPECT_EQ(shown.size(), static_cast<std::size_t>(n));
            answers.push_back(last(shown, "permission_request")["toolCallId"]);
            // The third answer names its option with a number: not a selection.
            Json outcome = n < 3 ? Json{{"kind", "selected"}, {"optionId", "yes"}} : Json{{"kind", "selected"}, {"optionId", 7}};
            ASSERT_TRUE(respond(id, outcome).ok());
        }
        ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
        EXPECT_EQ(answers, (std::vector<std::string>{"t1", "t2", "t3"}));
        auto outcomes = received(home, "permission_outcome");
        ASSERT_EQ(outcomes.size(), 3u);
        std::map<std::string, std::string> by_call;
        // Keyed by tool call, since the order in which the agent notes the outcomes is not what is
        // tested here.
        for (auto& o : outcomes) by_call[o["params"]["toolCallId"]] = o["params"]["outcome"]["outcome"];
        EXPECT_EQ(by_call, (std::map<std::string, std::string>{{"t1", "selected"}, {"t2", "selected"}, {"t3", "cancelled"}}));
    }
    // After the turn a late answer is accepted and changes nothing.
    EXPECT_TRUE(respond("perm-sess-p-24", Json{{"kind", "selected"}, {"optionId", "yes"}}).ok());
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
}

TEST_F(AgentTurns, a_request_before_any_update_of_the_turn_is_kept) {
    start("ws-early", Json{{"sessionId", "sess-early"},
                           {"turns", {{{{"permission", permission_step("t0")}},
                                       {{"toolCall", {{"toolCallId", "t0"}, {"title", "Edit t0"}, {"kind", "edit"}}}}}}}});
    ASSERT_TRUE(prompt("go").ok());
    ASSERT_TRUE(wait_event(*app, "agent://permission_request"));
    ASSERT_TRUE(respond("perm-sess-early-1", Json{{"kind", "selected"}, {"optionId", "yes"}}).ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    // The request comes first although no chunk or tool call had opened the turn; the tool call
    // follows once the answer is in.
    EXPECT_EQ(names_without(*app, {}), (std::vector<std::string>{"agent://permission_request", "agent://tool_call",
                                                                  "agent://turn_done"}));
    EXPECT_EQ(nth(received(home, "permission_outcome"), 0, "permission_outcome")["params"]["outcome"]["optionId"], "yes");
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
}

TEST_F(AgentTurns, cancel_answers_a_pending_request_so_the_turn_ends) {
    start("ws-cancel-perm", Json{{"sessionId", "sess-cp"},
                                 {"turns", {{{{"chunk", "x"}}, {{"permission", permission_step("t1")}}, {{"chunk", "never"}}}}}});
    ASSERT_TRUE(prompt("go").ok());
    ASSERT_TRUE(wait_event(*app, "agent://permission_request"));
    // The agent waits for its answer inside the turn, so a cancel that left the request open would
    // leave the turn hanging.
    ASSERT_TRUE(call(app, "agent_cancel", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    EXPECT_EQ(nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done")["stopReason"], "cancelled");
    EXPECT_EQ(nth(received(home, "permission_outcome"), 0, "permission_outcome")["params"]["outcome"].dump(), R"({"outcome":"cancelled"})");
    // The step after the request must not run: its chunk would show that the agent went on as if
    // permission had been given.
    for (auto& c : payloads(*app, "agent://chunk")) EXPECT_NE(c["text"], "never");
    // The request is gone with its turn: answering it now is a no-op.
    EXPECT_TRUE(respond("perm-sess-cp-1", Json{{"kind", "selected"}, {"optionId", "yes"}}).ok());
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
}

// The times are chosen to overlap: 200 ms of sleep let the model change go out before the stream
// starts, and its answer takes 5000 ms, longer than the 4000 ms allowed for the turn. If the
// updates waited for the answer, the wait would time out.
TEST_F(AgentTurns, a_slow_model_change_does_not_hold_the_updates_back) {
    start("ws-model", Json{{"sessionId", "sess-m"},
                           {"setModel", {{"delayMs", 5000}}},
                           {"turns", {{{{"sleepMs", 200}}, {{"stream", {{"count", 300}, {"text", "x"}}}}}}}});
    ASSERT_TRUE(prompt("go").ok());
    auto handle = app->agent_state().find_agent(cwd, sid);
    ASSERT_TRUE(handle);
    auto [tx, rx] = oneshot<Result<std::uint64_t>>();
    // Sent to the actor's channel directly instead of by a command, which leaves the test free to
    // watch the turn while rx holds the open answer.
    ASSERT_TRUE(handle->tx.send(SetModelCommand{"model-b", std::move(tx)}));
    // More than the update channel holds streams through and the turn ends
    // while the model change is still unanswered.
    ASSERT_TRUE(wait_event(*app, "agent://turn_done", nullptr, 4000));
    EXPECT_EQ(payloads(*app, "agent://chunk").size(), 300u);
    RecvStatus st;
    // Still empty after the turn has ended, which shows that the turn did not wait for the model
    // change.
    EXPECT_FALSE(rx.try_recv().has_value());
    auto answer = rx.recv_for(std::chrono::seconds(10), &st);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(nth(received(home, "session/set_model"), 0, "session/set_model")["params"].dump(),
              Json({{"sessionId", "sess-m"}, {"modelId", "model-b"}}).dump());
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
}

}  // namespace
}  // namespace kd::test
