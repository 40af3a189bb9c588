/*
 * Checks that a settings file is replaced with an empty object when its text is not exactly one
 * JSON value, and left byte for byte otherwise. The table test passes explicit paths to
 * heal_cli_settings_file(), so it does not use up the single run that heal_cli_settings() has per
 * process. The second test spends that run under a temporary HOME, so nothing else in the process
 * may call heal_cli_settings() before it.
 */
#include "cli_settings/cli_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

// rfind with position 0 can match only at the start, so this is a prefix test and cli.json itself
// is not counted.
std::vector<std::string> backups(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("cli.json.corrupt.", 0) == 0) out.push_back(e.path().string());
    return out;
}

TEST(CliSettingsRepair, only_invalid_json_is_replaced) {
    struct Case {
        const char* name;
        std::string text;
        bool repaired;
    };
    const std::vector<Case> cases = {
        {"object", R"({"chat.defaultModel":"x"})", false},
        {"number", "3", false},
        {"array with blanks", "  [1, 2]\n", false},
        {"blanks only", "   \n", true},
        {"truncated", R"({"a":)", true},
        {"two values", "{} {}", true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        std::string file = dir / "cli.json";
        ASSERT_TRUE(write_file_atomic(file, c.text).ok());
        heal_cli_settings_file(file);
        auto now = read_file(file);
        ASSERT_TRUE(now.ok()) << c.name;
        auto copies = backups(dir.path());
        if (c.repaired) {
            EXPECT_EQ(*now, "{}") << c.name;
            ASSERT_EQ(copies.size(), 1u) << c.name;
            // The copy must hold the broken text unchanged, so that nothing the user wrote is
            // lost.
            EXPECT_EQ(*read_file(copies[0]), c.text) << c.name;
        } else {
            EXPECT_EQ(*now, c.text) << c.name;
            EXPECT_TRUE(copies.empty()) << c.name;
        }
    }
    // An absent file stays absent: healing does not create one.
    test::TempDir empty;
    heal_cli_settings_file(empty / "cli.json");
    EXPECT_FALSE(std::filesystem::exists(empty / "cli.json"));
}

TEST(CliSettingsRepair, runs_once_per_process) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    std::string file = home / ".kiro/settings/cli.json";
    ASSERT_TRUE(create_dirs(parent_path(file)).ok());
    ASSERT_TRUE(write_file_atomic(file, "broken").ok());
    heal_cli_settings();
    EXPECT_EQ(*read_file(file), "{}");
    // Broken a second time, the file must stay as it is, because the one run is spent.
    ASSERT_TRUE(write_file_atomic(file, "broken again").ok());
    heal_cli_settings();
    EXPECT_EQ(*read_file(file), "broken again");
}

}  // namespace
}  // namespace kd
