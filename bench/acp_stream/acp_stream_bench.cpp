// Streams one turn of 20,000 message chunks from the stand-in agent through the
// connection and the session actor into agent://chunk events and the events
// cache, and prints the rate and the delay from the agent's write to the
// event's emission (the agent stamps each chunk with its wall-clock time).
//   acp_stream_bench [chunks]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "session_cache/session_cache.h"

namespace {

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Stats {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> delays;
    double first = 0, last = 0;
    bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
    int chunks = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::string root = (std::filesystem::temp_directory_path() / ("kd-acp-bench-" + std::to_string(::getpid()))).string();
    std::string home = root + "/home", ws = root + "/ws";
    std::filesystem::create_directories(home + "/.local/share/kiro-cli");
    std::filesystem::create_directories(ws);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::string path = std::string(KD_BENCH_SOURCE_DIR) + "/peers/kiro-cli:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    kd::Json scenario = {{"sessionId", "bench"},
                         {"turns", kd::Json::array({kd::Json::array({kd::Json{{"stream", {{"count", chunks}, {"stamp", true}}}}})})}};
    std::ofstream(home + "/.local/share/kiro-cli/acp-scenario.json") << scenario.dump();
    kd::session_cache_connection();

    auto stats = std::make_shared<Stats>();
    auto app = std::make_shared<kd::HeadlessApp>([stats](std::string_view name, const kd::Json& p) {
        if (name == "agent://chunk") {
            double now = wall_ms();
            double sent = std::atof(p["text"].get_ref<const std::string&>().c_str());
            std::lock_guard l(stats->m);
            if (stats->delays.empty()) stats->first = now;
            stats->last = now;
            stats->delays.push_back(now - sent);
        } else if (name == "agent://turn_done") {
            std::lock_guard l(stats->m);
            stats->done = true;
            stats->cv.notify_all();
        }
    });
    app->session_state().set_session(kd::Target::local(), std::nullopt, std::nullopt);
    auto sid = kd::invoke_and_wait("agent_start", kd::Json{{"cwd", ws}}, app);
    if (!sid.ok()) {
        std::fprintf(stderr, "agent_start: %s\n", sid.error().text.c_str());
        return 1;
    }
    double t0 = wall_ms();
    auto r = kd::invoke_and_wait("agent_prompt", kd::Json{{"cwd", ws}, {"sessionId", *sid}, {"text", "go"}}, app);
    if (!r.ok()) return 1;
    {
        std::unique_lock l(stats->m);
        stats->cv.wait_for(l, std::chrono::minutes(5), [&] { return stats->done; });
    }
    double t_done = wall_ms();
    auto rows = kd::count_cached_events(ws, sid->get<std::string>());
    (void)kd::invoke_and_wait("agent_stop", kd::Json{{"cwd", ws}, {"sessionId", *sid}}, app);

    std::vector<double> d = stats->delays;
    std::sort(d.begin(), d.end());
    auto pct = [&](double q) { return d.empty() ? 0.0 : d[std::min(d.size() - 1, static_cast<std::size_t>(q * d.size()))]; };
    double secs = (stats->last - t0) / 1000.0;
    std::printf("acp_stream: %zu of %d chunks as agent://chunk events, %lld cache rows\n", d.size(), chunks,
                static_cast<long long>(rows));
    std::printf("  prompt to last event: %.3f s -> %.0f updates/s (target >= 20000)\n", secs, d.size() / secs);
    std::printf("  first to last event:  %.3f s -> %.0f updates/s\n", (stats->last - stats->first) / 1000.0,
                d.size() / ((stats->last - stats->first) / 1000.0));
    std::printf("  write-to-emission delay: median %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 5 ms)\n", pct(0.5),
                pct(0.99), d.empty() ? 0.0 : d.back());
    std::printf("  turn_done %.1f ms after the last chunk\n", t_done - stats->last);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return d.size() == static_cast<std::size_t>(chunks) ? 0 : 1;
}
