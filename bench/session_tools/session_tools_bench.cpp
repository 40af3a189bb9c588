// Agent session start to first hosted tool, cold and prewarmed (see run).
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "auth/accounts.h"
#include "commands_agent/agent_fixture.h"
#include "dunvikai_services/dunvikai_services.h"
#include "platform/process.h"
#include "session/session.h"

using namespace kd;
using namespace kd::test;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts a copy and takes the upper middle value for an even count; no values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One session: start, one turn, stop. Milliseconds to the turn's first chunk.
double session_ms(const std::string& home, const std::string& cwd, const Json& turn, int n) {
    // `n` gives each session its own id. The scenario is on disk before agent_start, so the agent
    // of this session can read it.
    Json scenario = {{"sessionId", "bench-" + std::to_string(n)}, {"turns", Json::array({turn})}};
    write_scenario(home, scenario);
    // A new app per session, so the wait and the payloads below see only this session's events.
    auto app = new_app();
    app->session_state().set_session(Target::local(), "sk-agent", std::nullopt);
    // Started before agent_start, so launching the agent counts and not just the turn.
    auto t0 = Clock::now();
    auto sid = call(app, "agent_start", Json{{"cwd", cwd}});
    if (!sid) {
        std::fprintf(stderr, "agent_start: %s\n", sid.error().text.c_str());
        // A failure returns -1, which cannot be mistaken for a measured time.
        return -1;
    }
    (void)call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", *sid}, {"text", "go"}});
    bool ok = wait_event(*app, "agent://chunk", nullptr, 30000);
    // Read right after the wait, before the payloads are collected and checked, so that work is
    // not timed.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto chunks = payloads(*app, "agent://chunk");
    if (!ok || chunks.empty()) return -1;
    // A listing turn counts only once a hosted tool is in it.
    std::string text = chunks[0].value("text", std::string());
    // Only a turn whose first step has an `mcp` key is checked; the plain turn passes with any
    // chunk.
    if (turn[0].contains("mcp") && text.find("dunvikai-") == std::string::npos) {
        std::fprintf(stderr, "no hosted tool listed: %s\n", text.c_str());
        return -1;
    }
    (void)call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", *sid}});
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // Zero, a negative number or text that is not a number all become one round.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string home = AgentWorld::get().home;
    const std::string certs = home + "/certs";
    // The certificates must exist before the server starts, as it gets their directory as an
    // argument, and before the CA file is named in the environment.
    sh("node " + source_dir() + "/peers/hosted-mcp/certs.mjs " + certs);
    ::setenv("KELVRA_DUNVIK_CA_FILE", (certs + "/ca.pem").c_str(), 1);
    ProcessCommand cmd;
    cmd.program = "node";
    cmd.args = {source_dir() + "/peers/hosted-mcp/main.mjs", certs, R"({"bearer":"dk-bench","services":"all"})"};
    // Output is piped to read the server's ready line, input so that it can be closed at the end.
    cmd.in = cmd.out = Stdio::piped;
    auto hosted = Child::spawn(cmd);
    if (!hosted) return 1;
    // With exceptions off, text that is not JSON parses to a discarded value. The is_object check
    // then catches it along with an empty line.
    Json ready = Json::parse(read_line(hosted->stdout_fd(), 20000), nullptr, false);
    if (!ready.is_object()) return 1;
    ::setenv("KELVRA_DUNVIK_HOSTED_HOSTS", ready["hosts"].dump().c_str(), 1);
    Creds c;
    // The third field is the same bearer the hosted server was started with.
    c.account = StoredAccount{"bench@kelvra.test", "sk-agent", "dk-bench", std::nullopt};
    (void)save_creds(c);
    install_tool_services();
    set_local_bridge_program(std::getenv("KD_APP"));
    const std::string cwd = fresh_workspace(home, "ws-bench");
    const Json list = Json::array({Json{{"mcp", {{"list", "dunvikai"}}}}});
    const Json plain = Json::array({Json{{"chunk", "ok"}}});
    const std::string cache = *tool_cache_path();

    std::vector<double> floor, cold, warm;
    for (int i = 0; i < rounds; ++i) {
        // Each round uses three numbers in a row, so no session id repeats: round 2 has 6, 7 and
        // 8.
        floor.push_back(session_ms(home, cwd, plain, i * 3));
        // The previous round's prewarm left a tool list behind; without this removal only the
        // first round could be cold.
        std::filesystem::remove(cache);
        cold.push_back(session_ms(home, cwd, list, i * 3 + 1));
        // Removed again because the cold session may have stored a list itself. The warm figure
        // then rests on the prewarm alone, which runs outside the timed part.
        std::filesystem::remove(cache);
        prewarm_tool_cache(Target::local(), std::nullopt);
        warm.push_back(session_ms(home, cwd, list, i * 3 + 2));
    }
    std::printf("agent session start to first hosted tool listed, %d sessions each (median ms)\n", rounds);
    std::printf("  floor (same session, a turn without tools): %8.1f\n", median(floor));
    std::printf("  cold (no tool-list cache):                  %8.1f\n", median(cold));
    std::printf("  prewarmed cache:                            %8.1f\n", median(warm));
    // Closes the server's input, ends its process group and then reaps it, so no helper process
    // outlives the bench.
    hosted->close_stdin();
    hosted->kill_group();
    (void)hosted->wait();
    // _Exit skips destructors and exit handlers and does not flush stdio, so the results must be
    // written out first.
    std::fflush(stdout);
    std::_Exit(0);
}
