/*
 * Checks strict and lossy UTF-8 handling, then runs real shell children to test how unread input
 * and process exit are handled. A ProcessCommand goes to Child::spawn, and the child is then
 * either handed to collect or followed through watch_exit. The watch only waits; try_wait fetches
 * the status afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/process.h"

using namespace kd;

TEST(Utf8, lossy_decoding_replaces_invalid_sequences) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    // 0xFF can never occur in UTF-8, so it becomes U+FFFD (EF BF BD) and its neighbours stay.
    EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Collect, input_the_child_leaves_unread_is_no_failure) {
    // Whether the child's exit or our refused write comes first must not matter.
    const std::string input(16 * 1024 * 1024, 'x');
    // 16 MiB far exceeds a pipe's buffer, so only cat takes it all. The third line closes stdin
    // but lives on, so the write is refused before the exit.
    struct Case {
        const char* line;
        int code;
        bool cut;
    } cases[] = {
        {"exit 0", 0, true},
        {"exit 5", 5, true},
        {"exec 0<&-; sleep 0.05; echo late", 0, true},
        {"cat >/dev/null", 0, false},
    };
    for (const auto& c : cases) {
        // The order of exit and refused write varies between runs, hence the repeats.
        for (int i = 0; i < 20; ++i) {
            ProcessCommand cmd;
            cmd.program = "/bin/sh";
            cmd.args = {"-c", c.line};
            cmd.in = cmd.out = cmd.err = Stdio::piped;
            auto child = Child::spawn(cmd);
            ASSERT_TRUE(child.ok());
            CollectError detail;
            auto r = collect(*child, {.input = input}, &detail);
            ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().text;
            EXPECT_FALSE(detail.write_failed) << c.line;
            EXPECT_EQ(r->status.code, c.code) << c.line;
            EXPECT_EQ(r->input_cut, c.cut) << c.line;
        }
    }
}

// Reads this thread's count of voluntary context switches: each is a sleep that ended.
static long own_wakeups() {
    FILE* f = std::fopen("/proc/thread-self/status", "r");
    if (!f) return -1;
    char line[256];
    long n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    std::fclose(f);
    return n;
}

TEST(Child, exit_watch_sleeps_until_the_child_exits) {
    ProcessCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "sleep 0.3"};
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.ok());
    auto watch = child->watch_exit();
    long before = own_wakeups();
    auto start = std::chrono::steady_clock::now();
    // The 10 ms is no deadline: the wait must outlast it until the child ends.
    watch.wait(std::chrono::milliseconds(10));
    auto waited = std::chrono::steady_clock::now() - start;
    long woke = own_wakeups() - before;
    auto st = child->try_wait();
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->has_value()) << "the watch returned before the child ended";
    EXPECT_EQ((*st)->code, 0);
    // Below the 300 ms sleep, because the clock starts after the spawn.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // Woken by the exit, not every 10 ms to look for it.
    EXPECT_LE(woke, 3);
    // Once reaped, a wait returns at once.
    start = std::chrono::steady_clock::now();
    watch.wait(std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
