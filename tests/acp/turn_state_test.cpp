/*
 * Drives a TurnState through short scripts of calls and compares its debug_string with the
 * expected text, then checks that calls made in the wrong state end the process with a diagnostic.
 * Each table row starts from a fresh object, so turn ids count from 1. The death tests run their
 * statement in a child process, so the test program itself survives.
 */
#include <gtest/gtest.h>

#include "acp/turn_state.h"

namespace kd {
namespace {

enum class Op { begin, stream, ask, answer, end };

TEST(TurnState, transitions_follow_the_table) {
    struct Case {
        std::vector<Op> ops;
        std::string final_state;
    };
    // Streaming marks that come while a permission is pending, or after the turn has ended, leave
    // the state alone. The row with a second ask shows that an answer leads back to Streaming,
    // since ask is fatal elsewhere.
    std::vector<Case> cases = {
        {{}, "Idle { last_turn_id: 0 }"},
        {{Op::begin}, "Prompting { turn_id: 1 }"},
        {{Op::begin, Op::stream}, "Streaming { turn_id: 1 }"},
        {{Op::begin, Op::stream, Op::stream}, "Streaming { turn_id: 1 }"},
        {{Op::begin, Op::stream, Op::ask}, "AwaitingPermission { turn_id: 1, request_id: \"perm-s-1\" }"},
        {{Op::begin, Op::stream, Op::ask, Op::stream}, "AwaitingPermission { turn_id: 1, request_id: \"perm-s-1\" }"},
        {{Op::begin, Op::stream, Op::ask, Op::answer, Op::ask}, "AwaitingPermission { turn_id: 1, request_id: \"perm-s-1\" }"},
        {{Op::begin, Op::stream, Op::ask, Op::end}, "Idle { last_turn_id: 1 }"},
        {{Op::begin, Op::end}, "Idle { last_turn_id: 1 }"},
        {{Op::begin, Op::end, Op::stream}, "Idle { last_turn_id: 1 }"},
        {{Op::begin, Op::end, Op::begin}, "Prompting { turn_id: 2 }"},
    };
    for (auto& c : cases) {
        TurnState s;
        std::uint64_t last_begin = 0, last_end = 0;
        for (auto op : c.ops) {
            switch (op) {
                case Op::begin: last_begin = s.begin_turn(); break;
                case Op::stream: s.mark_streaming(); break;
                case Op::ask: s.permission_requested("perm-s-1"); break;
                case Op::answer: s.permission_responded(); break;
                case Op::end: last_end = s.terminate(); break;
            }
        }
        EXPECT_EQ(debug_string(s), c.final_state);
        // Only rows whose last step is end can compare ids: after begin, end, begin the values are
        // 2 and 1.
        if (!c.ops.empty() && c.ops.back() == Op::end) EXPECT_EQ(last_end, last_begin);
    }
}

TEST(TurnStateDeathTest, wrong_transitions_end_the_process_with_their_diagnostic) {
    // The expected text is a regular expression, hence the escaped parentheses and braces.
    EXPECT_DEATH({ TurnState s; s.terminate(); }, "terminate\\(\\) called while Idle \xE2\x80\x94 no turn to terminate");
    EXPECT_DEATH({ TurnState s; s.begin_turn(); s.permission_requested("x"); },
                 "permission_requested\\(\\) called in non-Streaming state: Prompting \\{ turn_id: 1 \\}");
    EXPECT_DEATH({ TurnState s; s.permission_responded(); },
                 "permission_responded\\(\\) called in non-AwaitingPermission state: Idle \\{ last_turn_id: 0 \\}");
}

}  // namespace
}  // namespace kd
