// The handshake against the stand-in agent: its failures, their texts, and the
// agent's process ended after each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acp/handshake.h"
#include "support/support.h"

namespace kd {
namespace {

// Runs the handshake against a real child process. SetUp puts the test agent's directory first in
// PATH and names the scenario file in the environment; run then fills that file, starts the agent
// and performs the handshake.
class Handshake : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory goes in front because a PATH search takes the first match, ahead of an
        // installed agent.
        std::string path = test::source_dir() + "/peers/kiro-cli:" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        scenario = dir / "scenario.json";
        ::setenv("KIRO_STANDIN_ACP_SCENARIO", scenario.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KIRO_STANDIN_ACP_SCENARIO"); }

    Result<HandshakeResult> run(const Json& s, std::optional<std::string> load, HandshakeTimeouts t, int* pid) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the agent starts.
        std::ofstream(scenario) << s.dump();
        auto spawned = spawn_agent_cli(AgentSpawnRequest{dir.path(), Target::local(), {}, std::nullopt, std::nullopt});
        EXPECT_TRUE(spawned.ok());
        *pid = spawned->process->pid();
        // Takes over the spawned process, so the pid has to be copied out before the move for the
        // caller to check on it afterwards.
        return run_handshake(HandshakeRequest{std::move(*spawned), nullptr, dir.path(), {}, {}, load}, t);
    }

    // Polls for up to 250 × 20 ms, about five seconds. On Linux the /proc entry of an exited child
    // remains until it is reaped, so true means the process was both ended and reaped.
    static bool gone(int pid) {
        for (int i = 0; i < 250; ++i) {
            if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Must be declared before home, whose initializer uses its path.
    test::TempDir dir;
    test::ScopedHome home{dir.path()};  // the agent CLI's own files go here, never to the real home
    std::string scenario;
};

// Each case makes one step fail, and the test never kills the agent itself: run_handshake has to
// do that on each of these failures.
TEST_F(Handshake, failures_have_their_texts_and_end_the_agent) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        Json scenario;
        std::optional<std::string> load;
        std::string error;
    };
    // The 5000 ms delays far exceed the 800 ms limits, so those cases end by time-out. The 60s in
    // the first text is fixed wording; it does not follow the 3 s passed below.
    std::vector<Case> cases = {
        {"silent initialize", Json{{"initialize", {{"silent", true}}}}, std::nullopt, "initialize request timed out after 60s"},
        {"exits at once", Json{{"initialize", {{"exit", true}}}}, std::nullopt,
         "protocol error: connection closed before handshake completed"},
        {"new session refused", Json{{"newSession", {{"error", {{"code", -32000}, {"message", "no quota"}}}}}}, std::nullopt,
         "protocol error: no quota"},
        {"slow new session", Json{{"newSession", {{"delayMs", 5000}}}}, std::nullopt, "session request timed out"},
        {"unknown session", Json::object(), "ghost", "session not found: ghost"},
        {"slow load", Json{{"sessions", {{"s", {{"generate", 2}}}}}, {"load", {{"delayMs", 5000}}}}, "s",
         "session request timed out"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pid = -1;
        auto t0 = Clock::now();
        auto r = run(c.scenario, c.load, HandshakeTimeouts{3s, 800ms, 800ms}, &pid);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, c.error);
        // The three limits add up to 4.6 s, so eight seconds leaves room for starting and ending
        // the process.
        EXPECT_LT(Clock::now() - t0, 8s);
        EXPECT_TRUE(gone(pid));
    }
}

// The five generated rows are collected in replayed_events, the last being "u4" as numbering
// starts at zero. None may also remain in updates, or the history would be seen twice.
TEST_F(Handshake, a_load_gathers_the_replayed_rows_and_the_image_flag) {
    int pid = -1;
    auto r = run(Json{{"image", false}, {"sessions", {{"s", {{"generate", 5}}}}}}, std::string("s"), {}, &pid);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->session_id, "s");
    EXPECT_FALSE(r->image_prompts);
    ASSERT_EQ(r->replayed_events.size(), 5u);
    EXPECT_EQ(r->replayed_events[4]["update"]["content"]["text"], "u4");
    EXPECT_FALSE(r->updates.try_recv().has_value());
    // A successful handshake leaves the agent running, so here the test has to end it.
    kill_agent_process(r->process);
    EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace kd
