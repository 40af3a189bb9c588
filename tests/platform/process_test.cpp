#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

using namespace kd;

TEST(Utf8, lossy_decoding_replaces_invalid_sequences) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Collect, input_the_child_leaves_unread_is_no_failure) {
    // Whether the child's exit or our refused write comes first must not matter.
    const std::string input(16 * 1024 * 1024, 'x');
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
