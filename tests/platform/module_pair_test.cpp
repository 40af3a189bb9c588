// The program and its window module are replaced as one pair: a start sees the
// old pair or the new one, whatever point an update stopped at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/module.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd::test {
namespace {

constexpr const char* module_file = "kelvra-dunvik-window.so";

std::string text_of(const std::string& path) { return read_file(path).value_or("<missing>"); }

// Every name in the folder with its content.
std::map<std::string, std::string> folder(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out[e.path().filename()] = text_of(e.path());
    return out;
}

struct Installed {
    TempDir dir;
    std::string exe = dir / "kelvra-dunvik";
    std::string module = dir / module_file;
    Installed() {
        EXPECT_TRUE(write_file_atomic(exe, "old program", 0755).ok());
        EXPECT_TRUE(write_file_atomic(module, "old module", 0755).ok());
    }
    std::map<std::string, std::string> old_pair() const {
        return {{"kelvra-dunvik", "old program"}, {module_file, "old module"}};
    }
};

TEST(ModulePair, a_commit_replaces_both_and_leaves_nothing_else) {
    Installed in;
    auto staged = stage_module_pair(in.exe, "new program", module_file, "new module");
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    // Staged: every start still gets the old pair.
    EXPECT_EQ(text_of(in.exe), "old program");
    EXPECT_EQ(text_of(module_path_for(in.exe, module_file)), "old module");
    ASSERT_TRUE(commit_module_pair(*staged).ok());
    EXPECT_EQ(folder(in.dir.path()),
              (std::map<std::string, std::string>{{"kelvra-dunvik", "new program"}, {module_file, "new module"}}));
    EXPECT_EQ(module_path_for(in.exe, module_file), in.module);
}

TEST(ModulePair, stopped_after_the_executable_the_next_start_takes_its_module) {
    Installed in;
    auto staged = stage_module_pair(in.exe, "new program", module_file, "new module");
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    // The process dies right after the one rename that switches pairs.
    ASSERT_EQ(::rename(staged->exe_staged.c_str(), in.exe.c_str()), 0);
    EXPECT_EQ(text_of(in.module), "old module");
    EXPECT_EQ(module_path_for(in.exe, module_file), in.module);
    EXPECT_EQ(folder(in.dir.path()),
              (std::map<std::string, std::string>{{"kelvra-dunvik", "new program"}, {module_file, "new module"}}));
}

TEST(ModulePair, stopped_before_the_switch_the_old_pair_stays_and_leftovers_go) {
    Installed in;
    auto staged = stage_module_pair(in.exe, "new program", module_file, "new module");
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    // The process dies before the switch: the old executable starts with its
    // own module, whatever waits beside it for another one.
    EXPECT_EQ(text_of(module_path_for(in.exe, module_file)), "old module");
    EXPECT_EQ(text_of(in.exe), "old program");
    // The next update clears what the stopped one left.
    auto again = stage_module_pair(in.exe, "newer program", module_file, "newer module");
    ASSERT_TRUE(again.ok()) << again.error().text;
    discard_module_pair(*again);
    EXPECT_EQ(folder(in.dir.path()), in.old_pair());
}

TEST(ModulePair, a_failed_switch_keeps_the_old_pair) {
    Installed in;
    auto staged = stage_module_pair(in.exe, "new program", module_file, "new module");
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    // Something took the new executable away before the switch.
    ASSERT_EQ(::unlink(staged->exe_staged.c_str()), 0);
    EXPECT_FALSE(commit_module_pair(*staged).ok());
    EXPECT_EQ(folder(in.dir.path()), in.old_pair());
    // A folder that cannot be written to refuses the staging itself.
    if (::geteuid() != 0) {
        std::filesystem::permissions(in.dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_FALSE(stage_module_pair(in.exe, "new program", module_file, "new module").ok());
        std::filesystem::permissions(in.dir.path(), std::filesystem::perms::owner_all);
        EXPECT_EQ(folder(in.dir.path()), in.old_pair());
    }
}

}  // namespace
}  // namespace kd::test
