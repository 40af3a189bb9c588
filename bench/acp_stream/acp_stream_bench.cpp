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

#include "acp/connection.h"
#include "acp/permission.h"
#include "acp/session_actor.h"
#include "lib/dispatcher.h"
#include "lib/states.h"
#include "platform/pipe/pipe.h"
#include "session_cache/session_cache.h"

namespace {

// Milliseconds since the system clock's epoch, fraction included. A delay is the difference of two
// such readings, one of them taken by the agent, so both sides must count from the same epoch.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Shared between the event callback and the thread that waits for the turn. The callback takes `m`
// for each change, and `done` is set under it before the notify, so the waiter cannot miss the end
// of the turn between its check and its sleep.
struct Stats {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> delays;
    // Wall-clock times of the chunk events. Only the callback in main sets `first`; the in-process
    // run measures from its prompt instead and leaves it 0.
    double first = 0, last = 0;
    bool done = false;
};

// The same turn from an agent written here: a thread that answers the prompt
// and writes the chunks stamped with the same clock the events are read with,
// so the delay covers only this side (pipe, reader, actor, emission).
// `rate` chunks per second, or 0 to write as fast as the pipe takes them.
void in_process_agent(int chunks, const std::string& cwd, int rate) {
    auto to_agent = kd::make_pipe();
    auto from_agent = kd::make_pipe();
    // The agent thread owns the read end of one pipe and the write end of the other, and closes
    // both when its loop ends. The opposite ends go to the connection below.
    int agent_in = to_agent->first, agent_out = from_agent->second;
    std::thread agent([=] {
        std::string buf;
        char tmp[65536];
        for (;;) {
            // A failed read or end of input ends the thread. Nothing else does, so the join
            // further down depends on the other side closing this pipe.
            auto n = kd::pipe_read(agent_in, tmp, sizeof tmp);
            if (!n || *n == 0) break;
            buf.append(tmp, *n);
            std::size_t nl;
            // One read can bring several lines or part of one. Whole lines are cut off the front,
            // and a partial line stays in `buf` for the next read.
            while ((nl = buf.find('\n')) != std::string::npos) {
                auto msg = kd::Json::parse(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                if (msg.value("method", "") != "session/prompt") continue;
                auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < chunks; ++i) {
                    if (rate > 0) {
                        // Each due time counts from the start of the turn, not from the previous
                        // chunk, so one late write does not shift the rest. At 20,000 per second
                        // chunk 3 is due after 1000000000 * 3 / 20000 = 150,000 ns. The LL keeps
                        // the product in 64 bits.
                        auto due = start + std::chrono::nanoseconds(1000000000LL * i / rate);
                        // Spins instead of sleeping, because the gap at 20,000 per second is 50
                        // microseconds, which a sleep can easily overshoot.
                        while (std::chrono::steady_clock::now() < due) {
                        }
                    }
                    // The text is the send time itself, which the event callback reads back as a
                    // number. It is taken before the message is serialized and written, so a write
                    // that blocks on a full pipe adds to the measured delay.
                    kd::Json u = {{"jsonrpc", "2.0"},
                                  {"method", "session/update"},
                                  {"params",
                                   {{"sessionId", "inproc"},
                                    {"update", {{"sessionUpdate", "agent_message_chunk"},
                                                {"content", {{"type", "text"}, {"text", std::to_string(wall_ms())}}}}}}}};
                    (void)kd::pipe_write_all(agent_out, u.dump() + "\n");
                }
                // Answers the prompt under its own id. It goes through the same pipe after the
                // last chunk, so the reader meets the end of the turn behind all the chunks.
                kd::Json done = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"stopReason", "end_turn"}}}};
                (void)kd::pipe_write_all(agent_out, done.dump() + "\n");
            }
        }
        kd::pipe_close(agent_out);
        kd::pipe_close(agent_in);
    });

    auto stats = std::make_shared<Stats>();
    auto app = std::make_shared<kd::HeadlessApp>([stats](std::string_view name, const kd::Json& p) {
        if (name == "agent://chunk") {
            double now = wall_ms();
            double sent = std::atof(p["text"].get_ref<const std::string&>().c_str());
            std::lock_guard l(stats->m);
            stats->delays.push_back(now - sent);
            stats->last = now;
        } else if (name == "agent://turn_done") {
            std::lock_guard l(stats->m);
            stats->done = true;
            stats->cv.notify_all();
        }
    });
    // Updates flow from the notification handler, which holds the sending end through `ctx`, to
    // the actor, which gets the receiving end in the handshake result.
    auto [updates_tx, updates_rx] = kd::channel<kd::UiEvent>(kd::UPDATE_CHANNEL_CAPACITY);
    auto [perm_tx, perm_rx] = kd::channel<kd::PermissionEnvelope>(kd::PERMISSION_CHANNEL_CAPACITY);
    auto ctx = std::make_shared<kd::NotificationContext>();
    ctx->updates = std::move(updates_tx);
    ctx->metering = std::make_shared<kd::MeteringSlot>();
    ctx->replay = std::make_shared<kd::ReplayState>();
    ctx->cwd = cwd;
    kd::Connection::Handlers h;
    // The handler captures `ctx` by value, so the context lives as long as the handler does.
    h.notification = [ctx](const std::string& m, const kd::Json& p) { kd::handle_agent_notification(*ctx, m, p); };
    auto conn = kd::Connection::start(to_agent->second, from_agent->first, std::move(h));
    // Filled by hand, since this agent answers nothing but prompts and no real handshake takes
    // place. The id is the one the chunks carry, and the metering slot is the same object the
    // notification context holds.
    kd::HandshakeResult hs;
    hs.session_id = "inproc";
    hs.updates = std::move(updates_rx);
    hs.permissions = std::move(perm_rx);
    hs.metering = ctx->metering;
    hs.connection = conn;
    auto [tx, rx] = kd::channel<kd::SessionCommand>(kd::COMMAND_CHANNEL_CAPACITY);
    kd::spawn_session_actor(kd::SessionActorArgs{cwd, "inproc", std::nullopt, app, std::move(rx), std::move(hs)});
    auto [reply_tx, reply_rx] = kd::oneshot<kd::Result<std::uint64_t>>();
    // Taken before the prompt is sent, so the rate printed below includes the time to the first
    // chunk.
    double t0 = wall_ms();
    tx.send(kd::PromptCommand{"go", {}, std::nullopt, false, false, std::move(reply_tx)});
    (void)reply_rx.recv();
    {
        std::unique_lock l(stats->m);
        // The predicate also covers a turn that ended before this wait began. After two minutes
        // the run goes on with whatever has arrived.
        stats->cv.wait_for(l, std::chrono::minutes(2), [&] { return stats->done; });
    }
    // The stop has to come before the join: the agent thread is blocked reading its input and
    // leaves only when that ends.
    tx.send(kd::StopCommand{});
    agent.join();
    std::vector<double> d = stats->delays;
    std::sort(d.begin(), d.end());
    // Takes the sorted value at index q * n, capped at the last one. With 20,000 delays the median
    // is d[10000]; with none the result is 0.
    auto pct = [&](double q) { return d.empty() ? 0.0 : d[std::min(d.size() - 1, static_cast<std::size_t>(q * d.size()))]; };
    std::string how = rate > 0 ? "written at " + std::to_string(rate) + "/s" : std::string("written as fast as possible");
    std::printf("in-process agent, %s (this side alone): %zu chunks, %.0f updates/s, delay median %.3f ms, "
                "p90 %.3f ms, p99 %.3f ms\n",
                how.c_str(), d.size(), d.size() / ((stats->last - t0) / 1000.0), pct(0.5), pct(0.9), pct(0.99));
}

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
    // `turns` is a list of turns and each turn a list of steps. Here it is one turn with one step
    // that streams `count` stamped chunks.
    kd::Json scenario = {{"sessionId", "bench"},
                         {"turns", kd::Json::array({kd::Json::array({kd::Json{{"stream", {{"count", chunks}, {"stamp", true}}}}})})}};
    // The temporary stream closes at the end of this statement, so the scenario is complete on
    // disk before the agent starts.
    std::ofstream(home + "/.local/share/kiro-cli/acp-scenario.json") << scenario.dump();
    kd::session_cache_connection();

    auto stats = std::make_shared<Stats>();
    auto app = std::make_shared<kd::HeadlessApp>([stats](std::string_view name, const kd::Json& p) {
        if (name == "agent://chunk") {
            double now = wall_ms();
            double sent = std::atof(p["text"].get_ref<const std::string&>().c_str());
            std::lock_guard l(stats->m);
            // An empty list marks the first chunk, so this test must come before the push_back.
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
    // Read straight after the wait, so that counting rows and stopping the agent do not add to the
    // turn_done figure.
    double t_done = wall_ms();
    auto rows = kd::count_cached_events(ws, sid->get<std::string>());
    (void)kd::invoke_and_wait("agent_stop", kd::Json{{"cwd", ws}, {"sessionId", *sid}}, app);

    std::vector<double> d = stats->delays;
    std::sort(d.begin(), d.end());
    auto pct = [&](double q) { return d.empty() ? 0.0 : d[std::min(d.size() - 1, static_cast<std::size_t>(q * d.size()))]; };
    // From just before the prompt to the last chunk event. 20,000 chunks in 0.8 s would print as
    // 25,000 updates/s.
    double secs = (stats->last - t0) / 1000.0;
    std::printf("acp_stream: %zu of %d chunks as agent://chunk events, %lld cache rows\n", d.size(), chunks,
                static_cast<long long>(rows));
    std::printf("  prompt to last event: %.3f s -> %.0f updates/s (target >= 20000)\n", secs, d.size() / secs);
    std::printf("  first to last event:  %.3f s -> %.0f updates/s\n", (stats->last - stats->first) / 1000.0,
                d.size() / ((stats->last - stats->first) / 1000.0));
    std::printf("  write-to-emission delay: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 5 ms)\n",
                pct(0.5), pct(0.9), pct(0.99), d.empty() ? 0.0 : d.back());
    std::printf("  turn_done %.1f ms after the last chunk\n", t_done - stats->last);
    // Unpaced, the delay includes time spent queued behind earlier chunks; the second run, paced
    // at the target rate, shows the delay under a steady load.
    in_process_agent(chunks, ws, 0);
    in_process_agent(chunks, ws, 20000);
    std::error_code ec;
    // With an error code passed in, a failed removal does not throw and leaves the exit status
    // alone.
    std::filesystem::remove_all(root, ec);
    // Success means that as many chunk events arrived as were asked for. A missed speed target is
    // only visible in the printed figures.
    return d.size() == static_cast<std::size_t>(chunks) ? 0 : 1;
}
