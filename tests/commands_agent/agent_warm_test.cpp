// agent_warm: a session started ahead of agent_start and parked in the
// workspace's warm slot; what a discard, a model change or a second call does
// while a pre-start is under way; failures that are only logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "acp/agent_state.h"
#include "auth/accounts.h"
#include "cli/cli.h"
#include "commands/agent/agent_commands.h"
#include "commands_agent/agent_fixture.h"

namespace kd::test {
namespace {

// Drives agent_warm against a scripted agent and checks each outcome from three sides: the
// folder's warm slot, the events the app recorded, and the initialize requests the agent logged,
// whose pids show which processes still live. The scenario has to be written before the call that
// starts the agent. A process-wide park hook runs test code between handshake and parking, and a
// test that sets it also clears it. A session claimed by agent_start has left the slot, so it is
// stopped by id, at teardown or by the test itself.
bool process_gone(int pid, int timeout_ms = 5000) {
    // Checks every 20 ms, so 5000 allows 250 looks and 200 allows 10. An exited process keeps its
    // /proc entry until its parent has waited for it, so true also means that wait took place.
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> log_lines(const RecordingApp& app) {
    std::vector<std::string> out;
    for (auto& p : payloads(app, "agent://log")) out.push_back(p["line"]);
    return out;
}

// With start position 0, rfind can match at index 0 only, so a prefix found deeper in the string
// gives npos and false.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// printf adds no newline, which would change the digest. sha256sum prints the 64 hex digits first
// and the input's name after them, hence the cut.
std::string sha256_hex(const std::string& s) { return sh("printf %s '" + s + "' | sha256sum").substr(0, 64); }

class AgentWarm : public ::testing::Test {
protected:
    void SetUp() override {
        home = AgentWorld::get().home;
        app = new_app();
        app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    }
    // An ASSERT that fails returns from the test at once and can leave its hook set, with
    // references to locals that no longer exist. That is why the hook is cleared before anything
    // else here.
    void TearDown() override {
        set_warm_park_hook(nullptr);
        app->agent_state().discard_warm(cwd);
        for (auto& s : started) (void)call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", s}});
    }
    // Sets the folder that warm, slot and TearDown work on. After a second prepare in one test
    // they no longer reach the earlier folder, so a session parked there has to be discarded
    // first.
    void prepare(const std::string& ws, const Json& scenario) {
        cwd = fresh_workspace(home, ws);
        write_scenario(home, scenario);
    }
    // Keys in extra are written after cwd, so they add to the arguments or replace them.
    Result<Json> warm(Json extra = Json::object()) {
        Json args = {{"cwd", cwd}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return call(app, "agent_warm", args);
    }
    // Copies the slot inside the callback, so assertions work on a snapshot and keep no reference
    // into the shared slots.
    WarmSlot slot() {
        WarmSlot out;
        app->agent_state().with_warm_slots([&](auto& slots) { out = slots[cwd]; });
        return out;
    }
    // Each started agent logs one initialize request, so the size counts the processes started and
    // the order is that of the attempts. A request without a pid gives -1.
    std::vector<int> agent_pids() {
        std::vector<int> out;
        for (auto& r : received(home, "initialize")) out.push_back(r["params"].value("pid", -1));
        return out;
    }

    std::string home, cwd;
    std::vector<std::string> started;
    std::shared_ptr<RecordingApp> app;
};

TEST_F(AgentWarm, a_pre_started_session_is_parked_quietly_and_claimed_by_the_next_start) {
    prepare("ws-warm", Json{{"sessionId", "sess-w"}});
    auto r = warm();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(r->is_null());
    // Nothing is filtered out, so the log line is the only event of any kind: parking a session
    // sends no status or active-agents event.
    EXPECT_EQ(names_without(*app, {}), (std::vector<std::string>{"agent://log"}));
    std::string line = nth(payloads(*app, "agent://log"), 0, "agent://log").value("line", "");
    // The handshake time varies from run to run, so only the text before it and the closing unit
    // are compared.
    EXPECT_TRUE(starts_with(line, "[acp] warm session ready: sess-w (handshake ")) << line;
    EXPECT_EQ(line.substr(line.size() - 3), "ms)");
    EXPECT_EQ(slot().session_id, std::optional<std::string>("sess-w"));
    EXPECT_FALSE(slot().spawning);
    EXPECT_EQ(active_agents_json(app->agent_state().active_agents_snapshot())["total"], 0);

    // A ready slot: nothing to do.
    app->clear();
    ASSERT_TRUE(warm().ok());
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(agent_pids().size(), 1u);

    auto claimed = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_TRUE(claimed.ok()) << claimed.error().text;
    EXPECT_EQ(*claimed, Json("sess-w"));
    started.push_back("sess-w");
    // Still one initialize request after two warm calls and a start: the claim hands over the
    // parked process and starts no other.
    EXPECT_EQ(agent_pids().size(), 1u);
    EXPECT_FALSE(slot().session_id);
    EXPECT_EQ(slot().generation, 1u);
    // A full turn shows that the claimed session works, beyond its id having been returned.
    ASSERT_TRUE(call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", "sess-w"}, {"text", "hi"}}).ok());
    EXPECT_TRUE(wait_event(*app, "agent://turn_done"));
}

TEST_F(AgentWarm, two_calls_at_once_start_one_agent) {
    prepare("ws-warm-twice", Json{{"sessionId", "sess-w2"}, {"initialize", {{"delayMs", 500}}}});
    std::thread other([&] { EXPECT_TRUE(warm().ok()); });
    // The agent holds its initialize answer for 500 ms, so after 100 ms the first call is still in
    // its handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    ASSERT_TRUE(warm().ok());
    // Waiting for the first call would take about the remaining 400 ms or more, so a quicker
    // answer means the second did not wait.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(400));  // answered at once
    other.join();
    EXPECT_EQ(agent_pids().size(), 1u);
    EXPECT_EQ(slot().session_id, std::optional<std::string>("sess-w2"));
}

// What happens between the handshake and the parking of the session, once or
// on every attempt.
struct Interference {
    std::string name;
    int times;                    // attempts it hits
    std::function<void(AppHandle&, const std::string& cwd)> act;
};

TEST_F(AgentWarm, a_change_between_handshake_and_park_never_parks_a_stale_session_nor_leaks_its_agent) {
    std::vector<Interference> cases = {
        {"discard, every attempt", 3, [](AppHandle& app, const std::string& cwd) { app.agent_state().discard_warm(cwd); }},
        {"discard, once", 1, [](AppHandle& app, const std::string& cwd) { app.agent_state().discard_warm(cwd); }},
        {"model change, every attempt", 3,
         [](AppHandle& app, const std::string& cwd) {
             // Counts up so that each hit stores a name other than the last, and every attempt
             // meets a real change.
             static int n = 0;
             (void)app.agent_state().set_model_pref(cwd, "model-" + std::to_string(++n));
         }},
        {"discard of everything, once", 1, [](AppHandle& app, const std::string&) { app.agent_state().discard_all_warm(); }},
    };
    int ws = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case starts with a slot and a model preference untouched by the
        // case before.
        prepare("ws-warm-stale-" + std::to_string(ws++), Json{{"sessionId", "sess-st"}});
        app->clear();
        int hits = 0;
        std::shared_ptr<RecordingApp> a = app;
        std::string w = cwd;
        set_warm_park_hook([&, a, w] {
            // Counts every run of the hook, also those that do nothing. With times 1, the first
            // run (0 < 1) interferes and the second (1 < 1) lets the session park.
            if (hits++ < c.times) c.act(*a, w);
        });
        ASSERT_TRUE(warm().ok());
        set_warm_park_hook(nullptr);

        auto pids = agent_pids();
        auto lines = log_lines(*app);
        int reaped = 0;
        for (auto& l : lines)
            if (starts_with(l, "[acp] warm session sess-st reaped (stale generation, handshake ")) ++reaped;
        EXPECT_EQ(reaped, c.times);
        // Each hit costs one agent and a further attempt follows, up to three in all: 1 hit gives
        // min(2, 3) = 2 agents with the second parked, 3 hits give min(4, 3) = 3 with none parked.
        EXPECT_EQ(pids.size(), static_cast<std::size_t>(std::min(c.times + 1, 3)));
        EXPECT_FALSE(slot().spawning);
        bool parked = c.times < 3;
        EXPECT_EQ(slot().session_id.has_value(), parked);
        EXPECT_EQ(app->agent_state().find_agent(cwd, "sess-st").has_value(), parked);
        // Every reaped attempt's agent is gone; the parked one lives.
        for (std::size_t i = 0; i < pids.size(); ++i) {
            bool last_parked = parked && i + 1 == pids.size();
            // A living process uses up the whole timeout, so this check waits 200 ms only, while
            // the reaped ones get the full five seconds.
            if (last_parked) EXPECT_FALSE(process_gone(pids[i], 200)) << "attempt " << i;
            else EXPECT_TRUE(process_gone(pids[i])) << "attempt " << i;
        }
        EXPECT_TRUE(payloads(*app, "agent://status").empty());
        EXPECT_TRUE(payloads(*app, "agent://active_agents").empty());
        // Discarding a parked session must end its agent too. It also empties this folder's slot
        // before the next round moves cwd on.
        app->agent_state().discard_warm(cwd);
        if (parked) EXPECT_TRUE(process_gone(pids.back()));
    }
}

TEST_F(AgentWarm, a_second_call_between_handshake_and_park_ends_at_once) {
    prepare("ws-warm-window", Json{{"sessionId", "sess-win"}});
    std::optional<Result<Json>> inner;
    // The second call runs inside the first one's window. Had it waited for the first, neither
    // would finish; had it started an agent of its own, the pid count below would be 2.
    set_warm_park_hook([&] { inner = warm(); });
    ASSERT_TRUE(warm().ok());
    set_warm_park_hook(nullptr);
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(inner->ok());
    EXPECT_EQ(agent_pids().size(), 1u);
    EXPECT_EQ(slot().session_id, std::optional<std::string>("sess-win"));
}

TEST_F(AgentWarm, a_failed_spawn_or_handshake_is_only_logged) {
    prepare("ws-warm-fail", Json{{"newSession", {{"error", {{"code", -32000}, {"message", "no quota"}}}}}});
    ASSERT_TRUE(warm().ok());
    std::string line = nth(payloads(*app, "agent://log"), 0, "agent://log").value("line", "");
    EXPECT_TRUE(starts_with(line, "[acp] warm handshake FAILED after ")) << line;
    EXPECT_NE(line.find("ms (ignored): protocol error: no quota"), std::string::npos) << line;
    EXPECT_FALSE(slot().spawning);
    EXPECT_FALSE(slot().session_id);

    app->clear();
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // The CLI has to be looked up anew under the narrowed PATH, and once more after PATH is
    // restored, so that later tests find it again.
    forget_kiro_cli();
    auto r = warm();
    ::setenv("PATH", old_path.c_str(), 1);
    forget_kiro_cli();
    // Asserted only now that PATH is back, since a failing ASSERT would leave the test before
    // restoring it.
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(log_lines(*app), (std::vector<std::string>{"[acp] warm spawn failed (ignored): kiro-cli not found. "
                                                          "Install it and ensure it is on your PATH."}));
    EXPECT_EQ(names_without(*app, {}), (std::vector<std::string>{"agent://log"}));
    EXPECT_FALSE(slot().spawning);
}

TEST_F(AgentWarm, a_target_argument_takes_the_stored_accounts_key) {
    prepare("ws-warm-target", Json{{"sessionId", "sess-key"}});
    // The session has another target and another key, so the hash the agent reports tells which
    // key it was given.
    app->session_state().set_session(Target::ssh("elsewhere"), std::string("session-key"), std::nullopt);
    Creds creds;
    creds.account = StoredAccount{"a@kelvra.test", "stored-key", "", std::nullopt};
    ASSERT_TRUE(save_creds(creds).ok());
    // A destructor removes the stored account on every way out, including an ASSERT that returns
    // early.
    struct Cleanup {
        ~Cleanup() {
            if (auto p = creds_path()) std::filesystem::remove(*p);
        }
    } cleanup;
    ASSERT_TRUE(warm(Json{{"target", {{"kind", "local"}}}}).ok());
    auto init = received(home, "initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(nth(init, 0, "initialize")["params"]["keySha256"], sha256_hex("stored-key"));
    // Keyed by the folder alone: claimed whatever the current target is.
    auto claimed = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_TRUE(claimed.ok()) << claimed.error().text;
    EXPECT_EQ(*claimed, Json("sess-key"));
    started.push_back("sess-key");
}

TEST(AgentWarmSsh, a_pre_start_on_the_loopback_host_survives_a_discard_in_the_window_and_is_claimed) {
    auto& f = SshFixture::shared();
    KD_NEED_SSHD(f);
    std::string remote = f.remote_home();
    std::filesystem::create_directories(remote + "/.local/bin");
    std::error_code ec;
    // create_symlink fails on an existing path, so a link left by an earlier run is removed first.
    std::filesystem::remove(remote + "/.local/bin/kiro-cli", ec);
    std::filesystem::create_symlink(source_dir() + "/peers/kiro-cli/kiro-cli.mjs", remote + "/.local/bin/kiro-cli");
    std::string cwd = fresh_workspace(remote, "ws-warm-ssh");
    write_scenario(remote, Json{{"sessionId", "sess-ssh-warm"}});
    auto app = new_app();
    app->session_state().set_session(Target::ssh(f.alias()), std::nullopt, std::nullopt);
    int hits = 0;
    set_warm_park_hook([&] {
        if (hits++ == 0) app->agent_state().discard_warm(cwd);
    });
    auto r = call(app, "agent_warm", Json{{"cwd", cwd}});
    set_warm_park_hook(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text;
    // The first attempt is discarded in the window and the second parks, so the hook ran twice and
    // two agents were started.
    EXPECT_EQ(hits, 2);
    EXPECT_EQ(received(remote, "initialize").size(), 2u);
    auto claimed = call(app, "agent_start", Json{{"cwd", cwd}});
    ASSERT_TRUE(claimed.ok()) << claimed.error().text;
    EXPECT_EQ(*claimed, Json("sess-ssh-warm"));
    auto h = app->agent_state().find_agent(cwd, "sess-ssh-warm");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ssh_host, std::optional<std::string>(f.alias()));
    ASSERT_TRUE(call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", "sess-ssh-warm"}, {"text", "hi"}}).ok());
    EXPECT_TRUE(wait_event(*app, "agent://turn_done"));
    // No fixture cleans up here, so the test stops the claimed session itself.
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", "sess-ssh-warm"}}).ok());
}

}  // namespace
}  // namespace kd::test
