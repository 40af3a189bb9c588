/*
 * Checks file lookup, path-list parsing and process-tree killing against real directories and
 * processes. Temporary folders, and a scoped home where the result depends on it, keep the user's
 * own files out of the outcome. The kill test spawns a shell with background children, kills by
 * the shell's pid, reaps it, and then looks for survivors.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "process_ext/process_ext.h"
#include "support/support.h"

using namespace kd;

TEST(FindFileShallow, searches_the_root_and_two_levels_below) {
    test::TempDir root;
    test::sh("cd '" + root.path() + "' && mkdir -p a/b/c d && touch a/b/tool a/b/c/deep Tool.exe d/x && ln -s a/b link");
    EXPECT_EQ(find_file_shallow(root.path(), "tool"), root / "a/b/tool");
    // deep lies in a/b/c, three levels below the root, one past the limit.
    EXPECT_EQ(find_file_shallow(root.path(), "deep"), std::nullopt);
    // Only Tool.exe exists: the match is case-sensitive.
    EXPECT_EQ(find_file_shallow(root.path(), "tool.exe"), std::nullopt);
    EXPECT_EQ(find_file_shallow(root.path(), "link"), root / "link");  // a link matches, it is not entered
    test::sh("touch '" + root.path() + "/tool'");
    // A match in the root wins over the deeper a/b/tool.
    EXPECT_EQ(find_file_shallow(root.path(), "tool"), root / "tool");
    EXPECT_EQ(find_file_shallow(root / "missing", "tool"), std::nullopt);
}

TEST(PathInWindowsApps, component_match_ignoring_ascii_case) {
    EXPECT_TRUE(path_in_windows_apps("C:\\Program Files\\windowsapps\\Vendor.App_1.0\\app.exe"));
    EXPECT_TRUE(path_in_windows_apps("C:/Program Files/WindowsApps/app.exe"));
    EXPECT_FALSE(path_in_windows_apps("C:\\WindowsAppsBackup\\app.exe"));
    EXPECT_FALSE(path_in_windows_apps("/usr/bin/kelvra-dunvik"));
}

TEST(PathList, pieces_are_trimmed_and_empty_ones_dropped) {
    EXPECT_EQ(split_path_list("C:\\tools;; C:\\bin ;", ';'), (std::vector<std::string>{"C:\\tools", "C:\\bin"}));
    // Variables are left unexpanded.
    EXPECT_EQ(split_path_list("%USERPROFILE%\\bin", ';'), (std::vector<std::string>{"%USERPROFILE%\\bin"}));
    EXPECT_TRUE(split_path_list("", ':').empty());
}

TEST(RegistryPathDirs, login_path_then_per_user_bins) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    auto dirs = registry_path_dirs();
    ASSERT_GE(dirs.size(), 2u);
    // The login path before these two varies by machine, so they are counted from the end.
    EXPECT_EQ(dirs[dirs.size() - 2], home / ".local/bin");
    EXPECT_EQ(dirs.back(), home / "bin");
}

TEST(KillProcessTree, ends_descendants_and_ignores_dead_pids) {
    ProcessCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "sleep 41.5 & sleep 41.6 & wait"};
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.ok());
    // Gives the shell time to start both sleeps before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill_process_tree(static_cast<std::uint32_t>(child->pid()));
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, SIGKILL);
    std::string left;
    for (int i = 0; i < 20; ++i) {
        // The brackets keep the pattern from matching the command line of the shell that runs
        // pgrep.
        left = test::sh("pgrep -f 'sleep 41.[56]' || true");
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, "");
    kill_process_tree(static_cast<std::uint32_t>(child->pid()));  // reaped already: no effect, no crash
    // To kill(2), 0 means the caller's own process group, so passing it on would end this test
    // run.
    kill_process_tree(0);
}
