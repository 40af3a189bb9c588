// Page reads of agent_read_cache_page on an events cache of 1,000,000 rows:
// one session holding them all (the worst case for its row count) and the
// same rows spread over 1,000 sessions. Prints the time per page, the first
// one read by a fresh connection, as after a start.
//   cache_page_bench [rows]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "session_cache/session_cache.h"

namespace {

// Builds one update as the cache stores it: even numbers are user messages and odd ones agent
// messages, each with its own text.
kd::Json row(const std::string& sid, int i) {
    return kd::Json{{"sessionId", sid},
                    {"update",
                     {{"sessionUpdate", i % 2 ? "agent_message_chunk" : "user_message_chunk"},
                      {"content", {{"type", "text"}, {"text", "message number " + std::to_string(i) + " of the bench"}}}}}};
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Expects a connection that has read nothing yet, since the first read_page here is the one
// reported as the page after opening. The session needs enough rows for two full pages of 100, at
// its end and around its middle.
void measure(kd::EventsCache& c, const std::string& label, const std::string& cwd, const std::string& sid) {
    std::vector<double> first, deep;
    auto cold = std::chrono::steady_clock::now();
    kd::Json page = c.read_page(cwd, sid, std::nullopt, 100);
    double cold_ms = ms_since(cold);
    if (cold_ms >= 2) std::printf("  first page over target\n");
    std::int64_t total = page["total"];
    // Counted back from the newest page, so it works wherever the session's numbers begin. If a
    // page of a million-row session starts at 999,901, the middle is 999,901 - 500,000 = 499,901.
    std::int64_t middle = page["startSeq"].get<std::int64_t>() - total / 2;
    // Newest and middle reads alternate, so both kinds run under the same conditions.
    for (int i = 0; i < 200; ++i) {
        auto t = std::chrono::steady_clock::now();
        auto p = c.read_page(cwd, sid, std::nullopt, 100);
        first.push_back(ms_since(t));
        t = std::chrono::steady_clock::now();
        auto q = c.read_page(cwd, sid, middle, 100);
        deep.push_back(ms_since(t));
        if (p["events"].size() != 100 || q["events"].size() != 100) std::fprintf(stderr, "short page\n");
    }
    std::sort(first.begin(), first.end());
    std::sort(deep.begin(), deep.end());
    // The fixed indexes rely on the 200 rounds above: of the sorted times, [100] is the upper
    // median and [197] has two slower ones above it.
    std::printf("  %s (%lld rows in the session): first page after opening %.3f ms; then newest page "
                "median %.3f ms p99 %.3f ms, middle page median %.3f ms p99 %.3f ms (target < 2 ms)\n",
                label.c_str(), static_cast<long long>(total), cold_ms, first[100], first[197], deep[100], deep[197]);
}

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    std::string dir = (std::filesystem::temp_directory_path() / ("kd-cache-bench-" + std::to_string(::getpid()))).string();
    std::printf("cache_page: %d rows\n", rows);
    for (int layout = 0; layout < 2; ++layout) {
        // Each layout starts from an empty directory. The previous pass's connection is gone by
        // now, because `opened` lives inside the loop body.
        std::filesystem::remove_all(dir);
        auto opened = kd::EventsCache::open(dir + "/session_cache.sqlite3");
        if (!opened.ok()) {
            std::fprintf(stderr, "%s\n", opened.error().text.c_str());
            return 1;
        }
        int sessions = layout == 0 ? 1 : 1000;
        auto t = std::chrono::steady_clock::now();
        std::vector<kd::Json> batch;
        for (int s = 0; s < sessions; ++s) {
            std::string sid = "sess-" + std::to_string(s);
            batch.clear();
            // One session gets all 1,000,000 rows, in 100 batches of 10,000. Spread over 1,000
            // sessions each gets 1,000, which never fills a batch, so the insert after the loop
            // writes them.
            for (int i = 0; i < rows / sessions; ++i) {
                batch.push_back(row(sid, i));
                if (batch.size() == 10000) {
                    (*opened)->insert_events("/bench/ws", sid, batch);
                    batch.clear();
                }
            }
            // Writes the remainder; with a row count that is a multiple of 10,000 in one session
            // there is none.
            if (!batch.empty()) (*opened)->insert_events("/bench/ws", sid, batch);
        }
        std::printf("  filled in %.1f s\n", ms_since(t) / 1000.0);
        // Measured as after a start: a fresh connection to the filled file.
        opened = kd::EventsCache::open(dir + "/session_cache.sqlite3");
        if (!opened.ok()) return 1;
        // In the spread layout the session read lies halfway through the fill, with other
        // sessions' rows written before and after it.
        measure(**opened, layout == 0 ? "one session" : "1,000 sessions", "/bench/ws", layout == 0 ? "sess-0" : "sess-500");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
