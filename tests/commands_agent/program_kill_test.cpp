// SIGKILL of the whole program while a turn streams into the events cache:
// the cache opens cleanly afterwards and holds every row that had been written,
// and the answer in progress as it stood a moment before the kill.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "commands_agent/agent_fixture.h"
#include "session_cache/session_cache.h"

namespace kd::test {
namespace {

TEST(ProgramKill, the_cache_survives_a_sigkill_mid_turn_with_every_written_row) {
    TempDir dir;
    std::string home = dir / "home";
    std::string ws = fresh_workspace(dir.path(), "ws");
    Json steps = Json::array();
    for (int i = 0; i < 5000; ++i) {
        steps.push_back(Json{{"chunk", "part " + std::to_string(i)}});
        steps.push_back(Json{{"toolCall", {{"toolCallId", "c" + std::to_string(i)}, {"title", "step"}, {"kind", "read"}}}});
        if (i % 50 == 0) steps.push_back(Json{{"sleepMs", 5}});
    }
    write_scenario(home, Json{{"sessionId", "sess-kill"}, {"turns", Json::array({steps})}});

    auto child = spawn_helper("agent_stream_writer", home, ws);
    ASSERT_TRUE(child.ok()) << child.error().text;

    std::string db = home + "/.config/kelvra-dunvik/session_cache.sqlite3";
    Json seen;
    for (int waited = 0; waited < 30000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto reader = EventsCache::open(db);
        if (!reader.ok()) continue;
        if ((*reader)->count_events(ws, "sess-kill") >= 400) {
            seen = (*reader)->read_page(ws, "sess-kill", std::nullopt, 1000000);
            break;
        }
    }
    ASSERT_FALSE(seen.is_null()) << "the program wrote no rows";
    ::kill(child->pid(), SIGKILL);
    ASSERT_TRUE(child->wait().ok());

    CacheOpenFailure failure;
    auto cache = EventsCache::open_with_recovery(db, &failure);
    ASSERT_TRUE(cache);
    EXPECT_EQ(failure, CacheOpenFailure::none);
    auto after = cache->read_page(ws, "sess-kill", std::nullopt, 1000000);
    EXPECT_GE(after["total"].get<std::int64_t>(), seen["total"].get<std::int64_t>());
    EXPECT_EQ(after["total"].get<std::size_t>(), after["events"].size());  // every row still reads as JSON
    ASSERT_GE(after["events"].size(), seen["events"].size());
    for (std::size_t i = 0; i < seen["events"].size(); ++i)
        ASSERT_EQ(after["events"][i].dump(), seen["events"][i].dump()) << "row " << i;
    // The turn's start and the user's message, then rows that alternate: a
    // chunk, then its tool call.
    EXPECT_EQ(after["events"][0]["update"]["sessionUpdate"], "turn_start");
    EXPECT_EQ(after["events"][1]["update"]["content"]["text"], "go");
    EXPECT_EQ(after["events"][2]["update"]["content"]["text"], "part 0");
    EXPECT_EQ(after["events"][3]["update"]["toolCallId"], "c0");
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One long answer with no tool call in it: a single run of chunks, each saying
// when the agent sent it. Killed mid-answer, the program has written every chunk
// it was sent until half a second before the kill.
TEST(ProgramKill, an_answer_in_progress_is_on_disk_up_to_half_a_second_before_the_kill) {
    TempDir dir;
    std::string home = dir / "home";
    std::string ws = fresh_workspace(dir.path(), "ws");
    write_scenario(home, Json{{"sessionId", "sess-run"},
                              {"turns", Json::array({Json::array({Json{{"clock", {{"count", 100000}, {"everyMs", 5}}}}})})}});
    auto child = spawn_helper("agent_stream_writer", home, ws);
    ASSERT_TRUE(child.ok()) << child.error().text;

    // Streaming for a while (the prompt's row is there), then killed.
    std::string db = home + "/.config/kelvra-dunvik/session_cache.sqlite3";
    bool started = false;
    for (int waited = 0; waited < 30000 && !started; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto reader = EventsCache::open(db);
        started = reader.ok() && (*reader)->count_events(ws, "sess-run") >= 3;
    }
    ASSERT_TRUE(started) << "the program wrote no rows";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::int64_t killed_at = wall_ms();
    ::kill(child->pid(), SIGKILL);
    ASSERT_TRUE(child->wait().ok());

    auto cache = EventsCache::open_with_recovery(db);
    ASSERT_TRUE(cache);
    auto page = cache->read_page(ws, "sess-run", std::nullopt, 1000);
    std::string answer;
    for (auto& ev : page["events"])
        if (ev["update"].value("sessionUpdate", "") == "agent_message_chunk") answer += ev["update"]["content"].value("text", "");
    std::vector<std::int64_t> stamps;
    std::stringstream in(answer);
    for (std::string part; std::getline(in, part, ';');) stamps.push_back(std::stoll(part));
    ASSERT_GT(stamps.size(), 10u) << answer;
    // In order, none lost: the agent sends one every 5 ms.
    for (std::size_t i = 1; i < stamps.size(); ++i) ASSERT_GE(stamps[i], stamps[i - 1]);
    EXPECT_GE(stamps.back(), killed_at - 500) << "the last chunk on disk was sent " << killed_at - stamps.back()
                                              << " ms before the kill";
    // One row holds the whole run so far.
    std::size_t runs = 0;
    for (auto& ev : page["events"]) runs += ev["update"].value("sessionUpdate", "") == "agent_message_chunk";
    EXPECT_EQ(runs, 1u);
}

}  // namespace
}  // namespace kd::test
