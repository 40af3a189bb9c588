// Helper program of the crash test: starts an agent session in this process
// and streams a turn into the events cache until it is killed.
//   agent_stream_writer <home> <workspace>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "session_cache/session_cache.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::setenv("HOME", argv[1], 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    kd::session_cache_connection();
    auto app = std::make_shared<kd::HeadlessApp>();
    app->session_state().set_session(kd::Target::local(), std::nullopt, std::nullopt);
    auto sid = kd::invoke_and_wait("agent_start", kd::Json{{"cwd", argv[2]}}, app);
    if (!sid.ok()) {
        std::fprintf(stderr, "start: %s\n", sid.error().text.c_str());
        return 1;
    }
    auto r = kd::invoke_and_wait("agent_prompt", kd::Json{{"cwd", argv[2]}, {"sessionId", *sid}, {"text", "go"}}, app);
    if (!r.ok()) return 1;
    std::puts("streaming");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
