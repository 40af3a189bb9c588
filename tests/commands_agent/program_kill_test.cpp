// SIGKILL of the whole program while a turn streams into the events cache:
// the cache opens cleanly afterwards and holds every row that had been written.
#include <gtest/gtest.h>

#include <csignal>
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

    ProcessCommand cmd;
    cmd.program = binary_dir() + "/tests/commands_agent/agent_stream_writer";
    cmd.args = {home, ws};
    cmd.set_env("PATH", source_dir() + "/peers/kiro-cli:" + std::getenv("PATH"));
    cmd.out = Stdio::null;
    auto child = Child::spawn(cmd);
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
    // The user's message, then rows that alternate: a chunk, then its tool call.
    EXPECT_EQ(after["events"][0]["update"]["content"]["text"], "go");
    EXPECT_EQ(after["events"][1]["update"]["content"]["text"], "part 0");
    EXPECT_EQ(after["events"][2]["update"]["toolCallId"], "c0");
}

}  // namespace
}  // namespace kd::test
