// The tree's poll kept on the native side: what counts as a change, that a
// change is told once and then rests until the page lists again, and that the
// real command tells a change on disk (a new entry, an open file rewritten)
// on each target.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/fs/fs.h"
#include "commands_fs/workspace.h"

using namespace kd;
using namespace kd::test;
using namespace std::chrono_literals;

namespace {

// Builds a tree of one folder, /w, and one open file, /w/a.md. The identity string stands for the
// file's state on disk, so "1 2 3" against "1 2 4" is a rewrite with the folder's entries
// unchanged.
TreeListing listing(std::vector<FsEntry> root, std::string identity = "1 2 3") {
    TreeListing t;
    t.folders.push_back({"/w", std::move(root)});
    t.files.push_back({"/w/a.md", std::move(identity)});
    return t;
}

const std::vector<FsEntry> a_md = {{"a.md", "/w/a.md", false}};

TEST(TreeWatch, a_change_is_any_difference_the_page_would_act_on) {
    const Result<TreeListing> base = listing(a_md);
    struct Case {
        const char* what;
        Result<TreeListing> other;
        bool same;
    } cases[] = {
        {"the same listing", listing(a_md), true},
        {"an entry more", listing({{"a.md", "/w/a.md", false}, {"b.md", "/w/b.md", false}}), false},
        {"a file become a folder", listing({{"a.md", "/w/a.md", true}}), false},
        {"an open file rewritten", listing(a_md, "1 2 4"), false},
        {"the whole call failed", Result<TreeListing>(Error("connection lost")), false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_tree(base, c.other), c.same) << c.what;

    // A failure can also sit inside a listing that succeeded as a whole. It differs from the same
    // folder listed well, but equals itself, so a folder that stays unreadable is no new change.
    TreeListing folder_failed = listing(a_md);
    folder_failed.folders[0].entries = Error("Permission denied");
    EXPECT_FALSE(same_tree(base, folder_failed));
    EXPECT_TRUE(same_tree(folder_failed, folder_failed));
    // Two failures are told apart by their text: another reason is a change, the same reason again
    // is not.
    EXPECT_FALSE(same_tree(Error("connection lost"), Error("host unreachable")));
    EXPECT_TRUE(same_tree(Error("connection lost"), Error("connection lost")));
}

// A lister over a listing the test changes, counting its calls.
struct FakeDisk {
    // Guards now, which the test replaces while the poll reads it from another thread. The call
    // count is atomic instead, so waiting on it needs no lock.
    std::mutex mutex;
    TreeListing now = listing(a_md);
    std::atomic<int> lists{0};
    // The returned function keeps a plain pointer to this object, so the disk has to outlive the
    // TreeWatches that calls it. Declaring the disk first in a test gives that order.
    TreeWatches::List lister() {
        return [this](const Target&, const TreeQuery&) -> Result<TreeListing> {
            ++lists;
            std::lock_guard lock(mutex);
            return now;
        };
    }
    void set(TreeListing t) {
        std::lock_guard lock(mutex);
        now = std::move(t);
    }
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return pred();
}

TEST(TreeWatch, polls_while_nothing_changes_tells_a_change_once_then_rests_until_listed_again) {
    FakeDisk disk;
    TreeWatches watches(10ms, disk.lister());
    std::atomic<int> told{0};
    watches.watch("k", Target::local(), {}, listing(a_md), [&] { ++told; });
    // Five listings equal to the one handed to watch() must have been asked for before the silence
    // checked next means anything.
    ASSERT_TRUE(wait_until([&] { return disk.lists >= 5; }));
    EXPECT_EQ(told, 0);

    disk.set(listing(a_md, "9 9 9"));
    ASSERT_TRUE(wait_until([&] { return told == 1; }));
    int lists = disk.lists;
    // Ten poll intervals of 10 ms: a watch still polling would raise the count well within this
    // time.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(disk.lists, lists) << "a told watch lists nothing more";

    // The page lists again: that answer is the one compared with.
    watches.watch("k", Target::local(), {}, listing(a_md, "9 9 9"), [&] { ++told; });
    // Three listings past the resting count show that the second watch() call woke the poll. Told
    // stays at 1 because the disk now equals the new starting point.
    ASSERT_TRUE(wait_until([&] { return disk.lists >= lists + 3; }));
    EXPECT_EQ(told, 1);

    watches.unwatch("k");
    // Lets a listing already under way at unwatch() finish, so that it is not counted as one made
    // afterwards.
    std::this_thread::sleep_for(30ms);
    lists = disk.lists;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(disk.lists, lists) << "an unwatched key lists nothing";
    EXPECT_EQ(watches.size(), 0u);
}

TEST(TreeWatch, a_listing_under_way_when_the_page_lists_again_is_not_compared) {
    // The first listing is held while the page lists again with the new state:
    // compared with the old answer it would tell a change that is no more.
    std::mutex gate;
    // Locked before the watches exist, so the first listing is sure to block on it.
    gate.lock();
    std::atomic<int> lists{0};
    TreeWatches watches(10ms, [&](const Target&, const TreeQuery&) -> Result<TreeListing> {
        // Just the first call waits. The guard lives for this one statement, so the gate is free
        // again before the listing is returned.
        if (++lists == 1) std::lock_guard hold(gate);
        return listing(a_md, "new");
    });
    std::atomic<int> told{0};
    watches.watch("k", Target::local(), {}, listing(a_md, "old"), [&] { ++told; });
    ASSERT_TRUE(wait_until([&] { return lists == 1; }));
    // Has to come before the unlock: the held listing then belongs to a watch that has been
    // replaced. Its answer "new" differs from "old", and comparing those two would raise told.
    watches.watch("k", Target::local(), {}, listing(a_md, "new"), [&] { ++told; });
    gate.unlock();
    ASSERT_TRUE(wait_until([&] { return lists >= 4; }));
    EXPECT_EQ(told, 0);
}

class TreeWatchCommand : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override { ASSERT_TRUE(ws.ok()) << ws.why(); }
    Result<Json> list(const std::string& key, const std::vector<std::string>& files) {
        return ws.call("list_dirs", {{"paths", {ws.root()}}, {"files", files}, {"watch", key}});
    }
    // Matches both the event's name and its key, so an event for another watch does not count. A
    // payload without the field reads as an empty key and does not match either.
    bool told(const std::string& key, int timeout_ms) {
        return ws.app()->wait_for(
            [&](const auto& events) {
                for (const auto& e : events)
                    if (e.name == tree_changed_event && e.payload.value("watch", "") == key) return true;
                return false;
            },
            timeout_ms);
    }

    // The order of these three matters: HOME is redirected before the workspace is built, and on
    // the way out the workspace is removed first.
    TempDir home;
    ScopedHome scoped{home.path()};
    Workspace ws{GetParam()};
};

TEST_P(TreeWatchCommand, tells_the_page_of_a_new_entry_and_of_an_open_file_rewritten) {
    put(ws / "open.md", "one");
    const std::string key = std::string("tree-") + (ws.is_ssh() ? "ssh" : "local");
    ASSERT_TRUE(list(key, {ws / "open.md"}).ok());
    EXPECT_FALSE(told(key, 2500)) << "nothing changed";

    put(ws / "new.md", "");
    EXPECT_TRUE(told(key, 10000)) << "a new entry";

    // The earlier event would satisfy the next wait at once, so it is dropped. That happens before
    // listing again, which wakes the resting watch, so that no newer event is lost.
    ws.app()->clear();
    ASSERT_TRUE(list(key, {ws / "open.md"}).ok());
    put(ws / "open.md", "rewritten by the agent, longer");
    EXPECT_TRUE(told(key, 10000)) << "an open file rewritten";

    ws.app()->clear();
    // The watch is woken first, since a resting one would stay silent even without unwatch_dirs.
    ASSERT_TRUE(list(key, {ws / "open.md"}).ok());
    ASSERT_TRUE(ws.call("unwatch_dirs", {{"watch", key}}).ok());
    put(ws / "later.md", "");
    EXPECT_FALSE(told(key, 3000)) << "unwatched";
}

INSTANTIATE_TEST_SUITE_P(Targets, TreeWatchCommand, ::testing::Values(Where::local, Where::ssh),
                         [](const auto& info) { return info.param == Where::local ? "local" : "ssh"; });

}  // namespace
