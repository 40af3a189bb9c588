// The one-shot chat commands and the model commands through the dispatcher,
// against the agent CLI stand-in on this machine and on the loopback SSH host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/portal.h"
#include "auth/standins.h"
#include "commands_agent/agent_fixture.h"

namespace kd::test {
namespace {

struct Place {
    bool ssh;
    std::string name;
};

class ChatRuns : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override {
        if (GetParam().ssh) {
            auto& f = SshFixture::shared();
            KD_NEED_SSHD(f);
            cli_home = f.remote_home();
            std::filesystem::create_directories(cli_home + "/.local/bin");
            std::error_code ec;
            // Removed first because create_symlink fails when the path exists, and this setup runs
            // once for every SSH test.
            std::filesystem::remove(cli_home + "/.local/bin/kiro-cli", ec);
            std::filesystem::create_symlink(kiro_cli_standin_path(), cli_home + "/.local/bin/kiro-cli");
            target = Target::ssh(f.alias());
            key = "sk-remote-chat";
        } else {
            cli_home = AgentWorld::get().home;
            target = Target::local();
            key = "sk-local-chat";
        }
        cwd = fresh_workspace(cli_home, "ws-chat-" + GetParam().name);
        // The views name their target; the session's current one is another.
        app->session_state().set_session(GetParam().ssh ? Target::local() : Target::ssh("not-this-host.invalid"), key,
                                         std::nullopt);
        std::error_code ec;
        // Drops the runs of earlier tests, so that a test can expect exactly one run or index into
        // the list.
        std::filesystem::remove(cli_home + "/.local/share/kiro-cli/runs.jsonl", ec);
    }
    // Replaces the whole state. The case loop below relies on this: a flag such as list_fails must
    // not carry over into the next case.
    void state(Json s) { write_cli_state(cli_home, s); }
    // The listing command renames these fields: updated comes back as relativeTime, title as
    // summary and messages as messageCount.
    Json session(const std::string& id, const std::string& title) const {
        return {{"id", id}, {"cwd", cwd}, {"updated", "2 days ago"}, {"title", title}, {"messages", 4}, {"version", "1.20.1"}};
    }
    std::vector<std::string> stored_ids() const {
        std::vector<std::string> out;
        for (auto& s : read_cli_state(cli_home).value("sessions", Json::array())) out.push_back(s["id"]);
        return out;
    }
    // The runs the stand-in saw, as their argument lists.
    std::vector<Json> run_args() const {
        std::vector<Json> out;
        for (auto& r : cli_runs(cli_home)) out.push_back(r["argv"]);
        return out;
    }
    Result<Json> suggest(const std::string& prompt) {
        return call(app, "agent_suggest_tasks", {{"cwd", cwd}, {"prompt", prompt}, {"target", target_to_json(target)}});
    }
    // Takes the arguments by value and names the target in them, since the session's current
    // target is deliberately a different one.
    Json at(Json args) const {
        args["target"] = target_to_json(target);
        return args;
    }

    std::string cli_home, cwd, key;
    Target target;
    std::shared_ptr<RecordingApp> app = new_app();
};

TEST_P(ChatRuns, lists_the_folders_stored_sessions) {
    // The first title holds a | and accented letters, which must come through the listing
    // unchanged. The third session belongs to /other and must not appear in the answer.
    state({{"sessions", Json::array({session("s-1", "Sắp xếp ảnh | theo tháng"), session("s-2", "Fix"),
                                     Json{{"id", "elsewhere"}, {"cwd", "/other"}}})}});
    std::vector<std::string> seen;
    auto work = [&] {
        auto r = call(app, "agent_list_sessions", at({{"cwd", cwd}}));
        ASSERT_TRUE(r.ok()) << r.error().text;
        // Compared as text, so the order of the fields counts as well as their values.
        EXPECT_EQ(r->dump(), Json::array({Json{{"sessionId", "s-1"},
                                               {"summary", "Sắp xếp ảnh | theo tháng"},
                                               {"relativeTime", "2 days ago"},
                                               {"messageCount", 4},
                                               {"version", "1.20.1"}},
                                          Json{{"sessionId", "s-2"},
                                               {"summary", "Fix"},
                                               {"relativeTime", "2 days ago"},
                                               {"messageCount", 4},
                                               {"version", "1.20.1"}}})
                                 .dump());
    };
    // Runs the work while watching for command lines that contain the key. None may, yet the CLI
    // must still receive it, which the key hash of the logged run shows.
    seen = command_lines_with(key, work);
    // The message is evaluated only when the check fails, so front() is not called on the empty
    // list.
    EXPECT_TRUE(seen.empty()) << seen.front();
    auto runs = cli_runs(cli_home);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], Json::array({"chat", "--list-sessions"}));
    EXPECT_EQ(runs[0]["cwd"], cwd);
    EXPECT_EQ(runs[0]["key_sha256"], sha256_hex(key));

    // A CLI that fails to list gives an empty list, not an error.
    state({{"list_fails", true}});
    EXPECT_EQ(call(app, "agent_list_sessions", at({{"cwd", cwd}})).value(), Json::array());
}

TEST_P(ChatRuns, suggestions_remove_only_the_session_the_run_made) {
    state({{"sessions", Json::array({session("s-old", "kept")})}});
    std::vector<std::string> seen = command_lines_with(key, [&] {
        // The prompt starts with -v on purpose: it must reach the CLI as text and not be read as
        // an option.
        auto r = suggest("-v Gợi ý việc cần làm");
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(r->dump(), Json::array({Json{{"title", "Tóm tắt ghi chú"},
                                               {"prompt", "Tóm tắt các ghi chú trong thư mục này thành một trang."}},
                                          Json{{"title", "Sắp xếp các tệp ảnh theo"},
                                               {"prompt", "Sắp xếp các tệp ảnh theo ngày chụp vào từng thư mục tháng"}}})
                                 .dump());
    });
    EXPECT_TRUE(seen.empty()) << seen.front();
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"s-old"});
    auto args = run_args();
    // Four runs: a listing, the chat, a second listing and the deletion. The session to delete is
    // one that only the second listing has, which is why s-old stays.
    ASSERT_EQ(args.size(), 4u);
    // The -- ends the options, so whatever the prompt starts with is taken as the prompt.
    EXPECT_EQ(args[1], Json::array({"chat", "--no-interactive", "--trust-tools=fs_read", "--", "-v Gợi ý việc cần làm"}));
    EXPECT_EQ(args[3][1], "--delete-session");
    EXPECT_EQ(read_cli_state(cli_home)["last_prompt"], "-v Gợi ý việc cần làm");

    // Cases where the run's session cannot be told for sure: nothing is deleted.
    std::error_code ec;
    std::filesystem::remove(cli_home + "/.local/share/kiro-cli/runs.jsonl", ec);
    struct Case {
        std::string name;
        Json extra;
        // The old session plus the one the run made gives 2; extra_session adds another and gives
        // 3.
        std::size_t sessions_after;
    };
    const std::vector<Case> cases = {
        {"listing before fails", {{"list_fails", true}}, 2},
        {"listing after fails", {{"list_fails_after_chat", true}}, 2},
        {"two new sessions", {{"extra_session", true}}, 3},
        {"answer names no session", {{"answer", "[{\"title\":\"T\",\"prompt\":\"p\"}]"}}, 2},
    };
    for (const auto& c : cases) {
        Json s = {{"sessions", Json::array({session("s-old", "kept")})}};
        // Each case starts from the same single stored session and adds only its own flag or
        // answer.
        s.update(c.extra);
        state(s);
        auto r = suggest("Gợi ý");
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(stored_ids().size(), c.sessions_after) << c.name;
        EXPECT_EQ(stored_ids().front(), "s-old") << c.name;
        // The second argument names the kind of run, so none of this case's runs may have been a
        // deletion.
        for (auto& a : run_args()) EXPECT_NE(a[1], "--delete-session") << c.name;
        // Emptied after each case, so a deletion is blamed on the right case and the blank prompt
        // below starts with no runs.
        std::filesystem::remove(cli_home + "/.local/share/kiro-cli/runs.jsonl", ec);
    }

    // A blank prompt runs nothing.
    EXPECT_EQ(suggest("  \n").value(), Json::array());
    // Not even the listing that precedes a chat is made.
    EXPECT_TRUE(run_args().empty());
}

TEST_P(ChatRuns, models_follow_the_folders_preference) {
    state(Json::object());
    auto listed = call(app, "agent_list_models", at({{"cwd", cwd}}));
    ASSERT_TRUE(listed.ok()) << listed.error().text;
    // With no preference stored for the folder, selectedId falls back to the CLI's default.
    EXPECT_EQ(listed->dump(), R"({"models":[{"id":"claude-sonnet-4.5","name":"Claude Sonnet 4.5","description":"default"},)"
                              R"({"id":"claude-haiku-4.5","name":"Claude Haiku 4.5","description":"fast"}],)"
                              R"("selectedId":"claude-sonnet-4.5","defaultId":"claude-sonnet-4.5"})");
    EXPECT_EQ(run_args().back(), Json::array({"chat", "--list-models", "--format", "json"}));

    // Without a sessionId the choice is stored for the folder, and the next listing reports it as
    // selected.
    ASSERT_TRUE(call(app, "agent_set_model", {{"cwd", cwd}, {"modelId", "claude-haiku-4.5"}}).ok());
    EXPECT_EQ(call(app, "agent_list_models", at({{"cwd", cwd}})).value()["selectedId"], "claude-haiku-4.5");
    // A session id nobody runs is no error: the preference is stored.
    ASSERT_TRUE(call(app, "agent_set_model", {{"cwd", cwd}, {"sessionId", "nobody"}, {"modelId", "x-1"}}).ok());
    // x-1 is not among the listed models and is reported all the same: the preference is not
    // checked against the list.
    EXPECT_EQ(call(app, "agent_list_models", at({{"cwd", cwd}})).value()["selectedId"], "x-1");
    // A null modelId clears the preference, so the default is selected again.
    ASSERT_TRUE(call(app, "agent_set_model", {{"cwd", cwd}, {"modelId", nullptr}}).ok());
    EXPECT_EQ(call(app, "agent_list_models", at({{"cwd", cwd}})).value()["selectedId"], "claude-sonnet-4.5");

    // Nothing readable: no models, the preference still reported.
    ASSERT_TRUE(call(app, "agent_set_model", {{"cwd", cwd}, {"modelId", "mine"}}).ok());
    state({{"models_output", "error: service unavailable\n"}});
    // With no readable list there is no default to name, so defaultId is left out and not sent as
    // null.
    EXPECT_EQ(call(app, "agent_list_models", at({{"cwd", cwd}})).value().dump(), R"({"models":[],"selectedId":"mine"})");
    ASSERT_TRUE(call(app, "agent_set_model", {{"cwd", cwd}, {"modelId", nullptr}}).ok());
}

TEST_P(ChatRuns, usage_without_a_portal_asks_the_cli_in_the_targets_home) {
    state(Json::object());
    // agent_usage gets no target argument here and goes by the session's, which SetUp pointed
    // elsewhere. Without this line the wrong place would be asked.
    app->session_state().set_session(target, key, std::nullopt);
    auto usage = call(app, "agent_usage", Json::object());
    ASSERT_TRUE(usage.ok()) << usage.error().text;
    // percentUsed follows from the other two: 12.5 of 50 is 25.
    EXPECT_EQ(usage->dump(), R"({"used":12.5,"total":50.0,"plan":"KIRO PRO","resetsOn":"2026-01-01","percentUsed":25})");
    auto runs = cli_runs(cli_home);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], Json::array({"chat", "--no-interactive", "/usage"}));
    // The home may be reached through a symbolic link, so both paths are resolved before they are
    // compared.
    EXPECT_EQ(std::filesystem::weakly_canonical(runs[0]["cwd"].get<std::string>()),
              std::filesystem::weakly_canonical(cli_home));
}

// The place's name becomes the end of the test's name, so a failure shows whether it was the local
// or the SSH run.
INSTANTIATE_TEST_SUITE_P(Places, ChatRuns, ::testing::Values(Place{false, "local"}, Place{true, "ssh"}),
                         [](const auto& info) { return info.param.name; });

TEST(ChatUsage, the_portal_first_then_the_clis_usage_answer) {
    const std::string home = AgentWorld::get().home;
    auto app = new_app();
    write_cli_state(home, Json::object());
    app->session_state().set_session(Target::local(), "sk-local", std::nullopt);
    auto from_cli = call(app, "agent_usage", Json::object());
    ASSERT_TRUE(from_cli.ok()) << from_cli.error().text;
    EXPECT_EQ(from_cli->dump(), R"({"used":12.5,"total":50.0,"plan":"KIRO PRO","resetsOn":"2026-01-01","percentUsed":25})");
    auto runs = cli_runs(home);
    // back() on an empty list is undefined, so the test stops here if nothing ran. This test does
    // not clear the log, hence the look at the last run only.
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()["argv"], Json::array({"chat", "--no-interactive", "/usage"}));
    EXPECT_EQ(runs.back()["cwd"], home);

    write_cli_state(home, {{"usage_output", "nothing to report\n"}});
    // Output without usage figures gives a successful null, not an error.
    EXPECT_EQ(call(app, "agent_usage", Json::object()).value(), Json(nullptr));

    PortalStandin portal;
    ScopedEnv base("KIRO_API_BASE_URL", portal.url());
    auto login = portal_login("demo@kelvra.test", "demo-password");
    ASSERT_TRUE(login.ok()) << login.error().text;
    // Target and key stay as they were; the token is the only difference, so it alone decides that
    // the portal is asked.
    app->session_state().set_session(Target::local(), "sk-local", login->token);
    const auto runs_before = cli_runs(home).size();
    // 120 of 500 is 24 percent. This answer has no plan or reset date, and those fields are left
    // out.
    EXPECT_EQ(call(app, "agent_usage", Json::object()).value().dump(), R"({"used":120.0,"total":500.0,"percentUsed":24})");
    EXPECT_EQ(cli_runs(home).size(), runs_before);  // the CLI was not asked
}

}  // namespace
}  // namespace kd::test

namespace kd::test {
namespace {

TEST(ModelChange, a_live_session_switches_while_its_turn_keeps_streaming) {
    const std::string home = AgentWorld::get().home;
    auto app = new_app();
    app->session_state().set_session(Target::local(), "sk-local", std::nullopt);
    const std::string cwd = fresh_workspace(home, "ws-model-live");
    // The three pauses add up to 750 ms, half of the 1500 ms the agent takes to answer the model
    // change, so all four chunks should arrive first.
    write_scenario(home, Json::parse(R"({"sessionId": "sess-model", "setModel": {"delayMs": 1500},
      "turns": [[{"chunk": "a"}, {"sleepMs": 250}, {"chunk": "b"}, {"sleepMs": 250}, {"chunk": "c"},
                 {"sleepMs": 250}, {"chunk": "d"}, {"stop": "end_turn"}]]})"));
    ASSERT_TRUE(call(app, "agent_start", {{"cwd", cwd}}).ok());
    ASSERT_TRUE(call(app, "agent_prompt", {{"cwd", cwd}, {"sessionId", "sess-model"}, {"text", "go"}}).ok());
    auto set = call(app, "agent_set_model", {{"cwd", cwd}, {"sessionId", "sess-model"}, {"modelId", "claude-haiku-4.5"}});
    // The agent took 1.5 s to answer; the turn's chunks came in meanwhile.
    const auto chunks_by_then = payloads(*app, "agent://chunk").size();
    ASSERT_TRUE(set.ok()) << set.error().text;
    // Fewer than 4 would mean that the pending model change held up the turn's stream.
    EXPECT_EQ(chunks_by_then, 4u);
    auto asked = received(home, "session/set_model");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"].dump(), R"({"sessionId":"sess-model","modelId":"claude-haiku-4.5"})");
    // The switch is the session's own: later sessions still start with the folder's model.
    EXPECT_EQ(app->agent_state().model_pref_for(cwd), std::nullopt);
    // Stores a folder preference, which the refused and the undeliverable change below must both
    // leave as it is.
    ASSERT_TRUE(call(app, "agent_set_model", {{"cwd", cwd}, {"modelId", "claude-haiku-4.5"}}).ok());
    ASSERT_TRUE(call(app, "agent_stop", {{"cwd", cwd}, {"sessionId", "sess-model"}}).ok());

    // An agent that refuses: its error, and the preference stays as it was.
    write_scenario(home, Json::parse(R"({"sessionId": "sess-refuse",
      "setModel": {"error": {"code": -32602, "message": "model not allowed", "data": {"model": "x-1"}}}})"));
    ASSERT_TRUE(call(app, "agent_start", {{"cwd", cwd}}).ok());
    auto refused = call(app, "agent_set_model", {{"cwd", cwd}, {"sessionId", "sess-refuse"}, {"modelId", "x-1"}});
    ASSERT_FALSE(refused.ok());
    // The error's data follows the message after a colon, as JSON indented by two spaces.
    EXPECT_EQ(refused.error().text, "model not allowed: {\n  \"model\": \"x-1\"\n}");
    EXPECT_EQ(app->agent_state().model_pref_for(cwd), "claude-haiku-4.5");
    ASSERT_TRUE(call(app, "agent_stop", {{"cwd", cwd}, {"sessionId", "sess-refuse"}}).ok());
    // A stopped session's actor is gone: said so, and nothing stored.
    app->agent_state().register_agent(AgentHandle{cwd, "sess-dead", std::nullopt, channel<SessionCommand>(1).first});
    // The handle registered above keeps one half of its channel; the other was destroyed with the
    // temporary pair. The session is therefore found by id but cannot take a command. That is an
    // error, unlike an id that was never registered, for which the preference is simply stored.
    auto dead = call(app, "agent_set_model", {{"cwd", cwd}, {"sessionId", "sess-dead"}, {"modelId", "x-2"}});
    ASSERT_FALSE(dead.ok());
    EXPECT_EQ(dead.error().text, "no live agent for this session — start or resume it first");
    EXPECT_EQ(app->agent_state().model_pref_for(cwd), "claude-haiku-4.5");
}

}  // namespace
}  // namespace kd::test
