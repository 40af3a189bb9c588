/*
 * Checks that the start mode is chosen from the first argument alone, by an exact comparison:
 * another letter case, a trailing space, a longer word or a later position gives the windowed
 * mode, as does no argument.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/entry.h"

using namespace kd;

TEST(Entry, only_the_exact_first_argument_selects_a_mode) {
    struct Case {
        // No null pointer ends these lists, so select_mode may read only the argc entries it is
        // given.
        std::vector<const char*> argv;
        Mode mode;
    };
    const Case cases[] = {
        {{"kd"}, Mode::windowed},
        {{"kd", "office-mcp"}, Mode::office_mcp},
        {{"kd", "office-mcp", "--version"}, Mode::office_mcp},
        {{"kd", "dunvikai-mcp"}, Mode::dunvikai_mcp},
        {{"kd", "kiro-shim", "chat", "x"}, Mode::kiro_shim},
        {{"kd", "Office-mcp"}, Mode::windowed},
        {{"kd", "KIRO-SHIM"}, Mode::windowed},
        {{"kd", "office-mcp "}, Mode::windowed},
        {{"kd", "--office-mcp"}, Mode::windowed},
        {{"kd", "kiro-shimx"}, Mode::windowed},
        {{"kd", "--version", "office-mcp"}, Mode::windowed},
        {{"kd", ""}, Mode::windowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.mode)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    }
}
