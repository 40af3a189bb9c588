/*
 * Exercises the event cache and the session record on top of it, against real SQLite files in a
 * temporary folder. The cache files rows under a hashed working directory and a session id, and
 * hands them back in pages together with a total. Several tests open a second, plain SQLite
 * connection to the same file to plant rows, hold locks or read stored values without going
 * through the cache. The later tests drive a SessionRecord through turn starts, chunks and turn
 * ends, and compare the resulting rows in order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "session_cache/session_cache.h"
#include "support/support.h"

namespace kd {
namespace {

// Builds the envelope that both the coalescing code and the cache take. The content is passed as
// it is, so a case can supply a bare string, an object without text or a nested form.
Json chunk(const std::string& kind, const Json& content) {
    return Json{{"sessionId", "s"}, {"update", {{"sessionUpdate", kind}, {"content", content}}}};
}
Json text_chunk(const std::string& kind, const std::string& text) {
    return chunk(kind, Json{{"type", "text"}, {"text", text}});
}
Json kind_only(const std::string& kind) { return Json{{"sessionId", "s"}, {"update", {{"sessionUpdate", kind}}}}; }

// The hash is part of the stored key of a row, so the exact values are pinned: a different result
// for the same folder would leave the rows already on disk out of reach. The last check shows that
// the length stays at 16 characters for longer input.
TEST(CwdHash, matches_the_known_values) {
    EXPECT_EQ(cwd_hash("abc"), "ef09e0f4895a251d");
    EXPECT_EQ(cwd_hash(""), "30406ea523c53def");
    EXPECT_EQ(cwd_hash("/a/longer/path/than/eight/bytes").size(), 16u);
}

// A step lists what a single call returns. Chunks return nothing while their run grows; the row
// that ends the run returns the joined chunk first and then itself, as with A, B, C and tool_call,
// which give ABC and then tool_call.
TEST(Coalesce, merges_runs_of_one_kind_and_passes_the_rest) {
    struct Step {
        Json in;
        std::vector<std::string> out;  // kind:text of each returned row
    };
    // Shortens a row to "kind:text", or to the kind alone when its content holds no text, so that
    // the expected rows can be written as plain strings.
    auto describe = [](const Json& e) {
        std::string k = e["update"]["sessionUpdate"];
        auto& c = e["update"]["content"];
        return k + (c.is_object() && c.contains("text") ? ":" + c["text"].get<std::string>() : "");
    };
    // In the second case the thought chunk between X and Y is dropped without ending the user's
    // run, so the result is XY. In the third, a chunk of another kind does end the run: "u" pushes
    // out "a" and starts a run itself. In the last case, updates with no kind or with a kind that
    // is not a string give no row at all.
    std::vector<std::vector<Step>> cases = {
        {{text_chunk("agent_message_chunk", "A"), {}},
         {text_chunk("agent_message_chunk", "B"), {}},
         {text_chunk("agent_message_chunk", "C"), {}},
         {kind_only("tool_call"), {"agent_message_chunk:ABC", "tool_call"}}},
        {{text_chunk("user_message_chunk", "X"), {}},
         {text_chunk("agent_thought_chunk", "hmm"), {}},
         {text_chunk("user_message_chunk", "Y"), {}},
         {kind_only("plan"), {"user_message_chunk:XY", "plan"}}},
        {{text_chunk("agent_message_chunk", "a"), {}},
         {text_chunk("user_message_chunk", "u"), {"agent_message_chunk:a"}},
         {kind_only("tool_call_update"), {"user_message_chunk:u", "tool_call_update"}}},
        // Content forms: a bare text, text inside content, and no text at all.
        {{chunk("agent_message_chunk", "bare"), {}},
         {chunk("agent_message_chunk", Json{{"content", {{"text", "-nested"}}}}), {}},
         {chunk("agent_message_chunk", Json{{"type", "image"}, {"data", "AA=="}}), {}},
         {kind_only("plan"), {"agent_message_chunk:bare-nested", "plan"}}},
        {{Json{{"sessionId", "s"}}, {}}, {Json{{"update", {{"sessionUpdate", 3}}}}, {}}, {kind_only("plan"), {"plan"}}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        PendingChunk pending;
        for (std::size_t i = 0; i < cases[c].size(); ++i) {
            std::vector<std::string> got;
            for (auto& r : coalesce_chunk_events(pending, cases[c][i].in)) got.push_back(describe(r));
            EXPECT_EQ(got, cases[c][i].out) << "case " << c << " step " << i;
        }
        // The cases end with a row that is not a chunk, which has to flush the run, so nothing may
        // be left pending.
        EXPECT_TRUE(pending.empty()) << "case " << c;
    }
    PendingChunk p;
    (void)coalesce_chunk_events(p, chunk("agent_message_chunk", Json{{"type", "image"}}));
    // Taking the pending row by hand ends a run without a following event. The image chunk comes
    // out in the text form with an empty text, not in the form it arrived in.
    EXPECT_EQ(take_pending_row(p)->dump(),
              text_chunk("agent_message_chunk", "").dump());  // normalised even without text
}

class Cache : public ::testing::Test {
protected:
    test::TempDir dir;
    // The folder c does not exist at first. Tests that open the cache straight away rely on open
    // to create it.
    std::string path = dir / "c/session_cache.sqlite3";
};

// Three rows are replaced by five. Positions 0 to 2 keep the times of the rows they replace, while
// positions 3 and 4 have no predecessor and get a time no earlier than the last old one.
TEST_F(Cache, rewrite_keeps_old_timestamps_by_position) {
    auto cache = EventsCache::open(path);
    ASSERT_TRUE(cache.ok()) << cache.error().text;
    auto& c = **cache;
    for (int i = 0; i < 3; ++i) c.insert_event("/w", "s", text_chunk("agent_message_chunk", std::to_string(i)));
    // auto makes a copy of the array here, so it outlives the temporary page it is taken from.
    auto before = c.read_page("/w", "s", std::nullopt, 10)["events"];
    // Without a pause the rewritten rows could get the same time as the old ones by chance, and
    // the equality check below would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<Json> more;
    for (int i = 0; i < 5; ++i) more.push_back(text_chunk("agent_message_chunk", "n" + std::to_string(i)));
    c.rewrite_session_events("/w", "s", more);
    auto after = c.read_page("/w", "s", std::nullopt, 10)["events"];
    ASSERT_EQ(after.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i]["_ts"], before[i]["_ts"]);
    EXPECT_GE(after[3]["_ts"].get<std::int64_t>(), before[2]["_ts"].get<std::int64_t>());
    // Shrinking to one row keeps the time of position 0 even after a second rewrite, so the kept
    // times carry over from rewrite to rewrite.
    c.rewrite_session_events("/w", "s", {text_chunk("agent_message_chunk", "only")});
    EXPECT_EQ(c.count_events("/w", "s"), 1);
    EXPECT_EQ(c.read_page("/w", "s", std::nullopt, 10)["events"][0]["_ts"], before[0]["_ts"]);
    EXPECT_EQ(c.count_events("/other", "s"), 0);
}

// A view holds the start of the oldest page it shows; a rewrite (a resume
// whose replay differs in length) must leave the rows before it reachable, in
// order, whether the replay is longer, shorter or the same length.
TEST_F(Cache, a_rewrite_keeps_the_paging_position_of_a_view) {
    auto cache = EventsCache::open(path);
    ASSERT_TRUE(cache.ok()) << cache.error().text;
    auto& c = **cache;
    auto texts = [](const Json& page) {
        std::vector<std::string> out;
        for (auto& e : page["events"]) out.push_back(e["update"]["content"]["text"]);
        return out;
    };
    struct Case {
        int replayed;
        std::vector<std::string> older;  // what paging above the view's tail gives after the rewrite
    };
    // The old session has six rows, so 8, 4 and 6 stand for a longer, a shorter and an equally
    // long replay. The expected older rows are the same in all three, because the view's start
    // stays at position 3 whatever the new length is.
    for (const Case& k : {Case{8, {"r0", "r1", "r2"}}, Case{4, {"r0", "r1", "r2"}}, Case{6, {"r0", "r1", "r2"}}}) {
        // A session id for each case keeps the rows of one case out of the pages and counts of the
        // next.
        std::string sid = "s" + std::to_string(k.replayed);
        for (int i = 0; i < 6; ++i) c.insert_event("/w", sid, text_chunk("agent_message_chunk", "o" + std::to_string(i)));
        auto tail = c.read_page("/w", sid, std::nullopt, 3);  // the view shows o3..o5
        std::vector<Json> replay;
        for (int i = 0; i < k.replayed; ++i) replay.push_back(text_chunk("agent_message_chunk", "r" + std::to_string(i)));
        c.rewrite_session_events("/w", sid, replay);
        // The start is an exclusive upper bound: the page holds rows before it. With four replayed
        // rows, r3 must stand at or after the old place of o3, or it would show up here as a
        // fourth older row.
        auto older = c.read_page("/w", sid, tail["startSeq"].get<std::int64_t>(), 10);
        EXPECT_EQ(texts(older), k.older) << k.replayed;
        EXPECT_FALSE(older["hasMore"].get<bool>());
        std::vector<std::string> all;
        for (int i = 0; i < k.replayed; ++i) all.push_back("r" + std::to_string(i));
        // The paging position must not be kept at the price of lost or repeated rows, so the whole
        // session is read back as well.
        EXPECT_EQ(texts(c.read_page("/w", sid, std::nullopt, 20)), all) << k.replayed;
        EXPECT_EQ(c.count_events("/w", sid), k.replayed);
    }
}

TEST_F(Cache, a_file_that_is_not_a_database_is_moved_aside_and_replaced) {
    std::filesystem::create_directories(dir / "c");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the cache opens the file.
    std::ofstream(path) << "this is not a database, just text that is long enough to fill a header page";
    CacheOpenFailure failure;
    auto c = EventsCache::open_with_recovery(path, &failure);
    ASSERT_TRUE(c);
    EXPECT_EQ(failure, CacheOpenFailure::damaged);
    c->insert_event("/w", "s", text_chunk("agent_message_chunk", "fresh"));
    EXPECT_EQ(c->count_events("/w", "s"), 1);
    int moved = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "c")) {
        auto name = e.path().filename().string();
        // The rest of the name after this prefix is not fixed by the test. rfind with position 0
        // tests for a prefix without searching further.
        if (name.rfind("session_cache.sqlite3.corrupt.", 0) == 0) {
            ++moved;
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            // The moved file still holds the old text, so recovery renames the damaged file and
            // does not empty it.
            EXPECT_EQ(text.rfind("this is not a database", 0), 0u);
        }
    }
    EXPECT_EQ(moved, 1);
}

TEST_F(Cache, a_database_busy_elsewhere_is_kept_with_its_journal) {
    {
        // The inner scope closes this connection before the next one asks for an exclusive lock,
        // which it could not get while another connection holds the file.
        auto first = EventsCache::open(path);
        ASSERT_TRUE(first.ok());
        (*first)->insert_event("/w", "s", text_chunk("agent_message_chunk", "theirs"));
    }
    // Another process holds the database exclusively.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN EXCLUSIVE takes the lock at once and not at the first write. In WAL mode it would
    // still let others read, so the exclusive locking mode is set as well.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    CacheOpenFailure failure;
    auto c = EventsCache::open_with_recovery(path, &failure);
    EXPECT_FALSE(c);
    // A locked file may be in good order, so it must not be treated like a damaged one: no cache
    // is returned, and the file stays under its name.
    EXPECT_EQ(failure, CacheOpenFailure::kept);
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    // In exclusive locking mode the lock outlasts the COMMIT. Closing the connection is what frees
    // the file for the open below.
    sqlite3_close(other);
    for (auto& e : std::filesystem::directory_iterator(dir / "c"))
        EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
    auto again = EventsCache::open(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->count_events("/w", "s"), 1);
}

TEST_F(Cache, a_folder_in_place_of_the_file_is_reported_and_left_alone) {
    // This creates a directory under the database's own name, so opening fails for a reason other
    // than damaged content. The result is therefore kept, and nothing is renamed.
    std::filesystem::create_directories(path);
    CacheOpenFailure failure;
    EXPECT_FALSE(EventsCache::open_with_recovery(path, &failure));
    EXPECT_EQ(failure, CacheOpenFailure::kept);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(Cache, totals_follow_our_writes_and_writes_of_other_connections) {
    auto c = EventsCache::open(path);
    ASSERT_TRUE(c.ok());
    auto& cache = **c;
    for (int i = 0; i < 3; ++i) cache.insert_event("/w", "s", text_chunk("agent_message_chunk", "x"));
    // The page is limited to one event, so a total of 3 shows that the total counts the session
    // and not the page.
    EXPECT_EQ(cache.read_page("/w", "s", std::nullopt, 1)["total"], 3);
    cache.insert_event("/w", "s", text_chunk("agent_message_chunk", "y"));
    cache.insert_events("/w", "s", {text_chunk("agent_message_chunk", "z1"), text_chunk("agent_message_chunk", "z2")});
    // Three rows, one single insert and a batch of two make 6. The total was already read once
    // above, so a value remembered from that read would show up here as a 3.
    EXPECT_EQ(cache.read_page("/w", "s", std::nullopt, 1)["total"], 6);
    cache.rewrite_session_events("/w", "s", {text_chunk("agent_message_chunk", "r")});
    EXPECT_EQ(cache.read_page("/w", "s", std::nullopt, 1)["total"], 1);
    // Another connection (another process) adds and removes rows.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string h = cwd_hash("/w");
    // These two rows reach the table without the cache object taking part, so its next page must
    // pick up a count it did not change itself: 1 row left by the rewrite plus 2 makes 3.
    ASSERT_EQ(sqlite3_exec(db, ("INSERT INTO events (cwd_hash, session_id, event_json, ts) VALUES ('" + h +
                                "', 's', '{}', 1), ('" + h + "', 's', '{}', 2)").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(cache.read_page("/w", "s", std::nullopt, 1)["total"], 3);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM events", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(cache.count_events("/w", "s"), 0);
}

TEST_F(Cache, counts_live_in_the_database_and_roll_back_with_their_rows) {
    auto c = EventsCache::open(path);
    ASSERT_TRUE(c.ok());
    (*c)->insert_events("/w", "s", {text_chunk("agent_message_chunk", "a"), text_chunk("agent_message_chunk", "b")});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string h = cwd_hash("/w");
    // A plain insert for the same session. It is run twice inside a transaction that is rolled
    // back, so a count changed outside that transaction would read 4 instead of 2.
    std::string add = "INSERT INTO events (cwd_hash, session_id, event_json, ts) VALUES ('" + h + "', 's', '{}', 1)";
    // A write that never commits leaves the count as it was.
    ASSERT_EQ(sqlite3_exec(db, ("BEGIN;" + add + ";" + add + ";ROLLBACK;").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ((*c)->read_page("/w", "s", std::nullopt, 1)["total"], 2);
    // The page reads the stored count; it does not count the rows itself.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE session_counts SET n = 1234", nullptr, nullptr, nullptr), SQLITE_OK);
    // The session really has two rows. Only a reader of the stored number can answer 1234.
    EXPECT_EQ((*c)->read_page("/w", "s", std::nullopt, 1)["total"], 1234);
    sqlite3_close(db);
}

TEST_F(Cache, an_older_file_gains_its_counts_once_and_keeps_its_rows) {
    // The file as earlier versions wrote it: the events table alone.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Both folders use the session id s1, so the counts built on opening must be kept by folder
    // and session together. Counting by session id alone would give 8 for both instead of 5 and 3.
    std::string a = cwd_hash("/a"), b = cwd_hash("/b");
    std::string sql =
        "CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, cwd_hash TEXT NOT NULL, session_id TEXT NOT NULL, "
        "event_json TEXT NOT NULL, ts INTEGER);"
        "CREATE INDEX idx_events_session ON events (cwd_hash, session_id, seq);";
    // The rows of the first folder are numbered 0 to 4, so the page below can tell which of them
    // it got.
    for (int i = 0; i < 5; ++i) sql += "INSERT INTO events (cwd_hash, session_id, event_json, ts) VALUES ('" + a + "', 's1', '{\"n\":" + std::to_string(i) + "}', 7);";
    for (int i = 0; i < 3; ++i) sql += "INSERT INTO events (cwd_hash, session_id, event_json, ts) VALUES ('" + b + "', 's1', '{}', 8);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    {
        auto c = EventsCache::open(path);
        ASSERT_TRUE(c.ok());
        auto page = (*c)->read_page("/a", "s1", std::nullopt, 2);
        EXPECT_EQ(page["total"], 5);
        ASSERT_EQ(page["events"].size(), 2u);
        // A page holds the newest rows but lists them oldest first: of n 0 to 4, a limit of two
        // gives 3 and 4, so index 1 is 4. The time 7 comes from the ts column, as the stored JSON
        // has none.
        EXPECT_EQ(page["events"][1]["n"], 4);
        EXPECT_EQ(page["events"][1]["_ts"], 7);
        EXPECT_EQ((*c)->count_events("/b", "s1"), 3);
        EXPECT_EQ((*c)->count_events("/b", "nothing"), 0);
        (*c)->insert_event("/b", "s1", text_chunk("agent_message_chunk", "new"));
        // Counts built from old rows must go on following new ones: 3 becomes 4.
        EXPECT_EQ((*c)->count_events("/b", "s1"), 4);
    }
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* v = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &v, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(v), SQLITE_ROW);
    // The version number in the file records that the counts have been built. It is what the
    // second open below can go by.
    EXPECT_EQ(sqlite3_column_int(v, 0), 1);
    sqlite3_finalize(v);
    // Opened again, the file is not counted again (a stored count stands).
    ASSERT_EQ(sqlite3_exec(db, "UPDATE session_counts SET n = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto again = EventsCache::open(path);
    ASSERT_TRUE(again.ok());
    // The real number of rows is 5. Getting 99 back proves that the second open took the stored
    // count and did not build it anew.
    EXPECT_EQ((*again)->count_events("/a", "s1"), 99);
}

TEST_F(Cache, pages_skip_rows_that_are_not_json) {
    auto c = EventsCache::open(path);
    ASSERT_TRUE(c.ok());
    (*c)->insert_event("/w", "s", text_chunk("agent_message_chunk", "good"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // insert_event takes parsed JSON and so could not store this text. The broken row has to be
    // written by plain SQL, here also with no time.
    ASSERT_EQ(sqlite3_exec(db,
                           ("INSERT INTO events (cwd_hash, session_id, event_json, ts) VALUES ('" + cwd_hash("/w") +
                            "', 's', '{broken', NULL)")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto page = (*c)->read_page("/w", "s", std::nullopt, 10);
    EXPECT_EQ(page["events"].size(), 1u);
    // The total counts stored rows, whether they can be parsed or not, so it may be larger than
    // the number of events a caller can ever collect by paging.
    EXPECT_EQ(page["total"], 2);
}

// The array under v is json_max_depth - 1 levels deep, and the row adds two objects around it,
// which makes json_max_depth + 1. Reading a row back must therefore allow more depth than
// json_max_depth, while still refusing the 50000 levels planted below.
TEST_F(Cache, pages_skip_rows_nested_past_the_limit_and_keep_deep_agent_updates) {
    auto c = EventsCache::open(path);
    ASSERT_TRUE(c.ok());
    // The deepest update the connection lets through, wrapped in its row.
    std::string deepest = std::string(json_max_depth - 1, '[') + std::string(json_max_depth - 1, ']');
    (*c)->insert_event("/w", "s", Json{{"sessionId", "s"}, {"update", {{"sessionUpdate", "x"}, {"v", Json::parse(deepest)}}}});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string nested = std::string(50000, '[') + std::string(50000, ']');
    ASSERT_EQ(sqlite3_exec(db,
                           ("INSERT INTO events (cwd_hash, session_id, event_json, ts) VALUES ('" + cwd_hash("/w") +
                            "', 's', '" + nested + "', NULL)")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // The read must survive the 50000 levels without running out of stack. It leaves that row out
    // of the events but keeps it in the total.
    auto page = (*c)->read_page("/w", "s", std::nullopt, 10);
    ASSERT_EQ(page["events"].size(), 1u);
    EXPECT_EQ(page["events"][0]["update"]["sessionUpdate"], "x");
    EXPECT_EQ(page["total"], 2);
}

}  // namespace
}  // namespace kd

namespace kd {
namespace {

// Shortens stored rows to one string apiece. Content is looked at first, then toolCallId, then
// turnId, so a row is named by the first of these it has, such as "tool_call:t1" or "turn_end:1".
// A turn end without an id is shown by its kind alone.
std::vector<std::string> describe_rows(EventsCache& c, const std::string& sid) {
    std::vector<std::string> out;
    // The page is kept in a variable because the loop holds a reference into it. Looping over a
    // member of the temporary result could leave that reference dangling.
    Json page = c.read_page("/w", sid, std::nullopt, 100);
    for (auto& e : page["events"]) {
        const Json& up = e["update"];
        std::string kind = up.value("sessionUpdate", "");
        if (up.contains("content")) out.push_back(kind + ":" + up["content"].value("text", ""));
        else if (up.contains("toolCallId")) out.push_back(kind + ":" + up.value("toolCallId", ""));
        else if (up.contains("turnId")) out.push_back(kind + ":" + std::to_string(up["turnId"].get<std::uint64_t>()));
        else out.push_back(kind);
    }
    return out;
}

class Record : public ::testing::Test {
protected:
    test::TempDir dir;
    // Declared after dir, so it is destroyed first and the database is closed before the folder
    // object goes. The records in the tests borrow this pointer and are local to the test body, so
    // they end before it.
    std::unique_ptr<EventsCache> cache = std::move(EventsCache::open(dir / "r.sqlite3")).value();
    using Ms = std::chrono::milliseconds;
};

// A run of chunks is one row from its first chunk on: the row's text follows
// the run at most the write-behind time late, and is whole when the run ends.
TEST_F(Record, a_run_is_one_row_written_as_it_grows) {
    SessionRecord rec("/w", "s", cache.get());
    rec.turn_started(1);
    rec.add(text_chunk("user_message_chunk", "go"));
    rec.add(text_chunk("agent_message_chunk", "a"));
    EXPECT_EQ(describe_rows(*cache, "s"),
              (std::vector<std::string>{"turn_start:1", "user_message_chunk:go", "agent_message_chunk:a"}));
    rec.add(text_chunk("agent_message_chunk", "b"));
    // A thought chunk gives no row and does not end the answer's run, so "b" is still waiting to
    // be written afterwards.
    rec.add(kind_only("agent_thought_chunk"));
    ASSERT_TRUE(rec.due());
    auto due = *rec.due();
    // The time is passed in, so both sides of the deadline can be tested without sleeping: one
    // millisecond early writes nothing, and the exact time writes.
    rec.write_if_due(due - Ms(1));
    EXPECT_EQ(describe_rows(*cache, "s").back(), "agent_message_chunk:a");
    rec.write_if_due(due);
    EXPECT_EQ(describe_rows(*cache, "s").back(), "agent_message_chunk:ab");
    // With no unwritten text left there is no deadline until the next chunk arrives.
    EXPECT_FALSE(rec.due());
    // A page read of a live session: written now, and the run goes on in its row.
    rec.add(text_chunk("agent_message_chunk", "c"));
    rec.write_open_run();
    rec.add(text_chunk("agent_message_chunk", "d"));
    // Any late text must be in the database before this row, or the order would be wrong: "d" is
    // still unwritten here and has to end up in "abcd", ahead of the tool call.
    rec.add(Json{{"sessionId", "s"}, {"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}}}});
    rec.add(text_chunk("agent_message_chunk", "e"));
    rec.turn_ended(Json{{"cwd", "/w"}, {"sessionId", "s"}, {"turnId", 1}, {"stopReason", "end_turn"}});
    // The next turn's answer never continues this one's row.
    rec.turn_started(2);
    rec.add(text_chunk("agent_message_chunk", "f"));
    EXPECT_EQ(describe_rows(*cache, "s"),
              (std::vector<std::string>{"turn_start:1", "user_message_chunk:go", "agent_message_chunk:abcd",
                                        "tool_call:t1", "agent_message_chunk:e", "turn_end:1", "turn_start:2",
                                        "agent_message_chunk:f"}));
    auto end = cache->read_page("/w", "s", std::nullopt, 100)["events"][5];
    EXPECT_EQ(end["update"].value("stopReason", ""), "end_turn");
    // The message that ends a turn names the folder, but the row is already filed under it, so
    // that field is not stored.
    EXPECT_FALSE(end["update"].contains("cwd"));
    // Of the eight rows, the three turn marks are not the agent's. That leaves go, abcd, t1, e and
    // f.
    EXPECT_EQ(cache->count_agent_events("/w", "s"), 5);
}

// The news of a turn's end goes out before its rows are written (a long
// answer's row took 20-60 ms), with the cache held: a reader asking on that
// news, as the page does with the lines it shows for it, finds both rows.
TEST_F(Record, a_turn_end_is_told_before_its_rows_are_written_and_what_is_asked_on_it_waits_for_them) {
    SessionRecord rec("/w", "t", cache.get());
    rec.turn_started(1);
    rec.add(text_chunk("agent_message_chunk", "a"));
    // The size makes the final write long enough that a reader who is not made to wait would
    // probably see the old rows.
    std::string rest(64 * 1024, 'b');
    rec.add(text_chunk("agent_message_chunk", rest));
    std::vector<std::string> before, seen;
    std::thread reader;
    // The callback runs while the cache is held, and it reads the cache on the same thread. The
    // hold must therefore let its own thread in again, or this call would block for good.
    rec.turn_ended(Json{{"turnId", 1}, {"stopReason", "end_turn"}}, [&] {
        before = describe_rows(*cache, "t");
        reader = std::thread([&] {
            cache->record_turn_lines("/w", "t", 1, Json::array({"shown"}));
            seen = describe_rows(*cache, "t");
        });
    });
    // The join has to come after turn_ended has returned. Inside the callback it would wait for a
    // reader that itself waits for the callback's thread to let go of the cache. It also makes it
    // safe to look at seen.
    reader.join();
    EXPECT_EQ(before, (std::vector<std::string>{"turn_start:1", "agent_message_chunk:a"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"turn_start:1", "agent_message_chunk:a" + rest, "turn_end:1"}));
    // The page's lines joined the turn's end, not a row of their own.
    EXPECT_EQ(cache->read_page("/w", "t", std::nullopt, 10)["events"][2]["update"]["lines"], Json::array({"shown"}));
}

// In a child process of its own: the exit's mark lasts for the process.
TEST_F(Record, the_exit_writes_every_open_run_and_records_no_turn_end) {
    auto run = [&] {
        // Held by pointer so that the record can be destroyed before the last check: its
        // destructor must not add a turn end or change a row either.
        auto rec = std::make_unique<SessionRecord>("/w", "x", cache.get());
        rec->turn_started(1);
        rec->add(text_chunk("agent_message_chunk", "a"));
        rec->add(text_chunk("agent_message_chunk", "b"));
        // The "b" is not due yet, so its presence in the row directly afterwards shows that the
        // exit does not wait for the write-behind time.
        end_recording_at_exit();
        bool written = describe_rows(*cache, "x") == std::vector<std::string>{"turn_start:1", "agent_message_chunk:ab"};
        // The agents the exit kills end their turns: a turn cut short stays open,
        // and its news still goes out.
        bool told = false;
        rec->turn_ended(Json{{"turnId", 1}, {"stopReason", "crashed"}}, [&] { told = true; });
        rec->turn_stopped(1);
        rec.reset();
        bool open = describe_rows(*cache, "x") == std::vector<std::string>{"turn_start:1", "agent_message_chunk:ab"};
        std::fprintf(stderr, "written=%d open=%d told=%d\n", written, open, told);
        std::exit(written && open && told ? 0 : 1);
    };
    // The exit code and the printed line must both match. The line names the three conditions, so
    // a failure shows which one did not hold.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "written=1 open=1 told=1");
}

// The page's lines for a turn's end join the native end of that turn, the
// newest one with its id (ids restart with each agent process); a stopped
// turn whose end the page recorded first gets no second end.
TEST_F(Record, the_lines_of_a_turn_end_join_that_turns_end) {
    Json lines = Json::parse(R"([{"kind": "notice", "text": [{"key": "agent.turnDuration", "params": {"t": "0s"}}]}])");
    cache->insert_event("/w", "l", turn_row("l", k_turn_end_kind, Json{{"turnId", 1}, {"stopReason", "crashed"}}));
    cache->insert_event("/w", "l", text_chunk("agent_message_chunk", "again"));
    cache->insert_event("/w", "l", turn_row("l", k_turn_end_kind, Json{{"turnId", 1}, {"stopReason", "end_turn"}}));
    cache->record_turn_lines("/w", "l", 1, lines);
    // Both ends carry turn id 1. The lines go to rows[2], the newer one; rows[0] stays as it was,
    // and the count of three shows that no row was added.
    auto rows = cache->read_page("/w", "l", std::nullopt, 10)["events"];
    EXPECT_FALSE(rows[0]["update"].contains("lines"));
    EXPECT_EQ(rows[2]["update"]["lines"], lines);
    EXPECT_EQ(rows.size(), 3u);
    // No native end to join: a row of its own.
    cache->record_turn_lines("/w", "l", 7, lines);
    cache->record_turn_lines("/w", "l", std::nullopt, lines);
    // Turn 7 has no stored end, and the last call has no id at all, so both add a row. The one
    // without an id shows as a bare "turn_end".
    EXPECT_EQ(describe_rows(*cache, "l"), (std::vector<std::string>{"turn_end:1", "agent_message_chunk:again",
                                                                     "turn_end:1", "turn_end:7", "turn_end"}));
    // No end for turn 8 exists, so this first call adds the sixth row. The second call with the
    // same id finds it and adds nothing.
    cache->insert_turn_end_once("/w", "l", 8, turn_row("l", k_turn_end_kind, Json{{"turnId", 8}}));
    EXPECT_EQ(cache->count_events("/w", "l"), 6);
    cache->insert_turn_end_once("/w", "l", 8, turn_row("l", k_turn_end_kind, Json{{"turnId", 8}}));
    EXPECT_EQ(cache->count_events("/w", "l"), 6);
}

// An agent's replay replaces what it can have sent; the system's own rows stay
// where they stood among the agent's rows.
TEST_F(Record, a_rewrite_keeps_the_records_own_rows_in_place) {
    SessionRecord rec("/w", "r", cache.get());
    rec.turn_started(1);
    rec.add(text_chunk("user_message_chunk", "q"));
    rec.add(text_chunk("agent_message_chunk", "partial"));
    rec.turn_ended(Json{{"turnId", 1}, {"stopReason", "crashed"}});
    // The second turn has the same id as the first, as after a restart of the agent, so rows
    // cannot be kept in place by turn id alone.
    rec.turn_started(1);
    rec.add(text_chunk("agent_message_chunk", "whole"));
    rec.turn_ended(Json{{"turnId", 1}, {"stopReason", "end_turn"}});
    // Seven rows are stored, four of them turn marks. The agent's three are q, partial and whole.
    EXPECT_EQ(cache->count_agent_events("/w", "r"), 3);
    // The first three replayed rows take the places of q, partial and whole between the turn
    // marks. The fourth has no old place left and goes to the end, giving eight rows.
    cache->rewrite_session_events("/w", "r",
                                  {text_chunk("user_message_chunk", "Q"), text_chunk("agent_message_chunk", "P"),
                                   text_chunk("agent_message_chunk", "W"), text_chunk("user_message_chunk", "more")});
    EXPECT_EQ(describe_rows(*cache, "r"),
              (std::vector<std::string>{"turn_start:1", "user_message_chunk:Q", "agent_message_chunk:P", "turn_end:1",
                                        "turn_start:1", "agent_message_chunk:W", "turn_end:1",
                                        "user_message_chunk:more"}));
    // A shorter replay: the own rows past its end come after it, in order.
    cache->rewrite_session_events("/w", "r", {text_chunk("user_message_chunk", "Q")});
    EXPECT_EQ(describe_rows(*cache, "r"), (std::vector<std::string>{"turn_start:1", "user_message_chunk:Q", "turn_end:1",
                                                                     "turn_start:1", "turn_end:1"}));
}

}  // namespace
}  // namespace kd
