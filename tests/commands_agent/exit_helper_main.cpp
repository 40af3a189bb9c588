// Helper program of the exit test: brings agent sessions to life in every
// state a session can be in at the program's exit (running, pre-started and
// parked, and a cold and a pre-start still in their handshake), then exits as
// the windowed program does on its exit request.
//   agent_exit_helper <home> <workspace>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/dispatcher.h"
#include "lib/startup.h"
#include "lib/states.h"
#include "session_cache/session_cache.h"

namespace {

void write_scenario(const std::string& home, const kd::Json& scenario) {
    std::ofstream(home + "/.local/share/kiro-cli/acp-scenario.json") << scenario.dump();
}

std::size_t initialized(const std::string& home) {
    std::ifstream in(home + "/.local/share/kiro-cli/acp-received.jsonl");
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"method\":\"initialize\"") != std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string home = argv[1], ws = argv[2];
    ::setenv("HOME", argv[1], 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    kd::session_cache_connection();
    auto app = std::make_shared<kd::HeadlessApp>();
    app->session_state().set_session(kd::Target::local(), std::nullopt, std::nullopt);

    // Agents that outlive the end of their input, as a stuck one would; the
    // running one is in the middle of an answer.
    write_scenario(home, kd::Json{{"lingers", true},
                                  {"turns", {{{{"chunk", "a"}}, {{"chunk", "b"}}, {{"sleepMs", 60000}}}}}});
    auto running = kd::invoke_and_wait("agent_start", kd::Json{{"cwd", ws + "/running"}}, app);
    if (!running.ok()) {
        std::fprintf(stderr, "start: %s\n", running.error().text.c_str());
        return 1;
    }
    auto prompted = kd::invoke_and_wait("agent_prompt", kd::Json{{"cwd", ws + "/running"}, {"sessionId", *running}, {"text", "go"}}, app);
    if (!prompted.ok()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)kd::invoke_and_wait("agent_warm", kd::Json{{"cwd", ws + "/warm"}}, app);
    std::size_t expected = 4;
    write_scenario(home, kd::Json{{"lingers", true}, {"initialize", {{"silent", true}}}});
    std::thread([app, ws] { (void)kd::invoke_and_wait("agent_start", kd::Json{{"cwd", ws + "/handshake"}}, app); }).detach();
    std::thread([app, ws] { (void)kd::invoke_and_wait("agent_warm", kd::Json{{"cwd", ws + "/warming"}}, app); }).detach();
    for (int waited = 0; initialized(home) < expected; waited += 20) {
        if (waited > 20000) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    kd::shell::RunEvent exit{kd::shell::RunEventKind::exit_requested};
    kd::handle_run_event(*app, exit);
    std::fflush(stdout);
    std::_Exit(0);
}
