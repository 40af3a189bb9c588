// Resuming a session: the agent replays it, the front end sees the replay, and
// the events cache is brought in line with it. Paging of the cache.
#include <gtest/gtest.h>

#include "commands_agent/agent_fixture.h"
#include "session_cache/session_cache.h"

namespace kd::test {
namespace {

// Drives agent_resume and agent_read_cache_page through the command dispatcher and compares three
// records: the events the front end got, the requests the scripted agent got, and the rows in the
// cache. The resume tests seed the cache with rows shaped like session updates, write a scenario,
// then resume, because the outcome depends on how the seeded rows compare with the replay. The
// paging test starts no session and walks the cache back from its newest row.
Json update_row(const std::string& sid, const std::string& kind, const std::string& text) {
    return Json{{"sessionId", sid}, {"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

class AgentResume : public ::testing::Test {
protected:
    // Each test gets a recording app of its own, so events of an earlier test cannot be counted,
    // while home comes from the shared AgentWorld. The local target is set before the first
    // command.
    void SetUp() override {
        home = AgentWorld::get().home;
        app = new_app();
        app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    }
    std::string home;
    std::shared_ptr<RecordingApp> app;
};

// The 60 generated updates run from u0 to a59, 30 user chunks and 30 agent chunks. They outnumber
// the two seeded rows, so the cache is rewritten from the replay.
TEST_F(AgentResume, replays_into_the_front_end_and_rewrites_the_cache_keeping_old_times) {
    std::string cwd = fresh_workspace(home, "ws-resume");
    write_scenario(home, Json{{"sessions", {{"sess-r", {{"generate", 60}}}}}});
    // Two older rows: their timestamps survive the rewrite by position.
    cache_insert_event(cwd, "sess-r", update_row("sess-r", "user_message_chunk", "old-0"));
    cache_insert_event(cwd, "sess-r", update_row("sess-r", "agent_message_chunk", "old-1"));
    // Read before the resume, since the rewrite replaces these rows and their times are needed for
    // the comparison at the end.
    auto before = read_cache_page(cwd, "sess-r", std::nullopt, 10);
    ASSERT_EQ(before["events"].size(), 2u);

    auto r = call(app, "agent_resume", Json{{"cwd", cwd}, {"sessionId", "sess-r"}});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, Json(nullptr));

    auto names = names_without(*app, {"agent://chunk", "agent://user_chunk"});
    EXPECT_EQ(names, (std::vector<std::string>{"agent://status", "agent://resume_progress", "agent://resume_progress",
                                               "agent://resume_progress", "agent://status", "agent://log",
                                               "agent://active_agents"}));
    auto statuses = payloads(*app, "agent://status");
    EXPECT_EQ(nth(statuses, 0, "agent://status").dump(), Json({{"cwd", cwd}, {"sessionId", "sess-r"}, {"status", "starting"}}).dump());
    EXPECT_EQ(nth(statuses, 1, "agent://status")["status"], "running");
    std::vector<int> counts;
    for (auto& p : payloads(*app, "agent://resume_progress")) counts.push_back(p["count"].get<int>());
    // Progress comes with the first update and then at 25 and 50; the last ten updates bring no
    // report of their own, so 60 is absent.
    EXPECT_EQ(counts, (std::vector<int>{1, 25, 50}));
    EXPECT_EQ(payloads(*app, "agent://user_chunk").size(), 30u);
    EXPECT_EQ(payloads(*app, "agent://chunk").size(), 30u);
    EXPECT_EQ(nth(payloads(*app, "agent://user_chunk"), 0, "agent://user_chunk").dump(),
              Json({{"cwd", cwd}, {"sessionId", "sess-r"}, {"text", "u0"}}).dump());
    EXPECT_EQ(nth(payloads(*app, "agent://log"), 0, "agent://log")["line"], "[acp] resumed session: sess-r");
    auto loads = received(home, "session/load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["params"]["sessionId"], "sess-r");
    EXPECT_EQ(loads[0]["params"]["cwd"], cwd);

    auto page = read_cache_page(cwd, "sess-r", std::nullopt, 100);
    ASSERT_EQ(page["total"], 60);
    ASSERT_EQ(page["events"].size(), 60u);
    EXPECT_EQ(page["events"][0]["update"]["content"]["text"], "u0");
    EXPECT_EQ(page["events"][59]["update"]["content"]["text"], "a59");
    // Times are matched by position, not by text: row 0 now reads u0 instead of old-0 and still
    // carries the time of old-0. Rows 2 to 59 have no older row to take a time from.
    EXPECT_EQ(page["events"][0]["_ts"], before["events"][0]["_ts"]);
    EXPECT_EQ(page["events"][1]["_ts"], before["events"][1]["_ts"]);

    // Already live: nothing happens.
    app->clear();
    ASSERT_TRUE(call(app, "agent_resume", Json{{"cwd", cwd}, {"sessionId", "sess-r"}}).ok());
    EXPECT_TRUE(app->events().empty());
    // Still the one load from the first resume: the second call was answered without asking the
    // agent.
    EXPECT_EQ(received(home, "session/load").size(), 1u);

    // The resumed session takes prompts like a started one; its turns count from 1.
    ASSERT_TRUE(call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", "sess-r"}, {"text", "hi"}}).ok());
    ASSERT_TRUE(wait_event(*app, "agent://turn_done"));
    // The 30 replayed user messages are not counted as turns, so the first real prompt is turn 1.
    EXPECT_EQ(nth(payloads(*app, "agent://turn_done"), 0, "agent://turn_done")["turnId"], 1);
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", "sess-r"}}).ok());
}

TEST_F(AgentResume, unknown_session_fails_and_leaves_the_cache_alone) {
    std::string cwd = fresh_workspace(home, "ws-resume-unknown");
    write_scenario(home, Json{{"sessions", Json::object()}});
    cache_insert_event(cwd, "nope", update_row("nope", "user_message_chunk", "kept"));
    auto r = call(app, "agent_resume", Json{{"cwd", cwd}, {"sessionId", "nope"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "session not found: nope");
    auto statuses = payloads(*app, "agent://status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["status"], "starting");
    EXPECT_EQ(statuses[1]["status"], "error");
    EXPECT_EQ(count_cached_events(cwd, "nope"), 1);
    EXPECT_EQ(call(app, "agent_status", Json{{"cwd", cwd}, {"sessionId", "nope"}}).value(), Json("stopped"));
}

// Four replayed updates meet four cached rows, so the counts match and the cached rows stay. The
// seeded text differs from what the replay sends, which is why finding mine-0 afterwards shows
// that no rewrite took place.
TEST_F(AgentResume, a_cache_with_as_many_rows_as_the_replay_is_not_rewritten) {
    std::string cwd = fresh_workspace(home, "ws-resume-same");
    write_scenario(home, Json{{"sessions", {{"sess-same", {{"generate", 4}}}}}});
    for (int i = 0; i < 4; ++i)
        cache_insert_event(cwd, "sess-same", update_row("sess-same", "agent_message_chunk", "mine-" + std::to_string(i)));
    ASSERT_TRUE(call(app, "agent_resume", Json{{"cwd", cwd}, {"sessionId", "sess-same"}}).ok());
    auto page = read_cache_page(cwd, "sess-same", std::nullopt, 10);
    ASSERT_EQ(page["events"].size(), 4u);
    EXPECT_EQ(page["events"][0]["update"]["content"]["text"], "mine-0");
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", "sess-same"}}).ok());
}

TEST(AgentCachePage, pages_250_rows_as_100_100_50_through_the_dispatcher) {
    AgentWorld::get();
    auto app = new_app();
    std::string cwd = "/paging/ws", sid = "sess-pages";
    for (int i = 0; i < 250; ++i)
        cache_insert_event(cwd, sid, update_row(sid, "agent_message_chunk", "row-" + std::to_string(i)));
    cache_insert_event(cwd, "other", update_row("other", "agent_message_chunk", "not mine"));

    std::vector<std::size_t> sizes;
    std::vector<bool> more;
    Json before = nullptr;
    std::string first_text, last_text;
    // Pages run from the newest rows to the oldest, with the rows inside a page oldest first: rows
    // 150 to 249, then 50 to 149, then 0 to 49.
    for (int page_no = 0; page_no < 3; ++page_no) {
        Json args = {{"cwd", cwd}, {"sessionId", sid}, {"limit", 100}};
        if (!before.is_null()) args["beforeSeq"] = before;
        auto page = call(app, "agent_read_cache_page", args);
        ASSERT_TRUE(page.ok()) << page.error().text;
        std::vector<std::string> keys;
        for (auto it = page->begin(); it != page->end(); ++it) keys.push_back(it.key());
        // The order of the keys is checked along with their names. The turn fields of a page read
        // during a running turn are absent here, as this session has no agent.
        EXPECT_EQ(keys, (std::vector<std::string>{"events", "startSeq", "total", "hasMore"}));
        EXPECT_EQ((*page)["total"], 250);
        sizes.push_back((*page)["events"].size());
        more.push_back((*page)["hasMore"].get<bool>());
        if (page_no == 0) {
            ASSERT_FALSE((*page)["events"].empty());
            last_text = (*page)["events"].back()["update"]["content"]["text"];
        }
        if (page_no == 2) {
            ASSERT_FALSE((*page)["events"].empty());
            first_text = (*page)["events"].front()["update"]["content"]["text"];
        }
        // The sequence number that starts this page becomes the exclusive upper bound of the next;
        // an inclusive bound would repeat a row at each seam and spoil the 100, 100, 50 split.
        before = (*page)["startSeq"];
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(last_text, "row-249");
    EXPECT_EQ(first_text, "row-0");

    // A limit of 0 yields an empty page with no start, and hasMore is false although 250 rows
    // exist, so a reader that loops on hasMore stops.
    auto zero = call(app, "agent_read_cache_page", Json{{"cwd", cwd}, {"sessionId", sid}, {"limit", 0}});
    EXPECT_EQ(zero->dump(), R"({"events":[],"startSeq":null,"total":250,"hasMore":false})");
    auto low = call(app, "agent_read_cache_page", Json{{"cwd", cwd}, {"sessionId", sid}, {"beforeSeq", 0}, {"limit", 5}});
    EXPECT_EQ(low->dump(), R"({"events":[],"startSeq":null,"total":250,"hasMore":false})");
    auto bad = call(app, "agent_read_cache_page", Json{{"cwd", cwd}, {"sessionId", sid}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "invalid args `limit` for command `agent_read_cache_page`: command "
                                "agent_read_cache_page missing required key limit");
}

}  // namespace
}  // namespace kd::test
