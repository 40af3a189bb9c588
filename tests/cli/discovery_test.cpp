#include "cli/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "auth/standins.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

TEST(ParseVersion, accepts_three_plain_numbers) {
    EXPECT_EQ(parse_version(" 1.2.3\n"), (Version{1, 2, 3}));
    EXPECT_EQ(parse_version("+1.2.3"), (Version{1, 2, 3}));
    // The largest 64-bit value still parses; one more, in the list below, overflows and is refused
    // instead of wrapping to 0.
    EXPECT_EQ(parse_version("18446744073709551615.0.0"), (Version{UINT64_MAX, 0, 0}));
    for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1..3", "-1.2.3", "18446744073709551616.0.0",
                            "1.+.3", ""})
        EXPECT_FALSE(parse_version(bad)) << bad;
    // Parts compare as numbers; as text, "1.9.9" would sort after "1.10.0".
    EXPECT_LT((Version{1, 9, 9}), (Version{1, 10, 0}));
}

// A fatal check in here leaves only this helper, and the calling test goes on.
void write_script(const std::string& path, const std::string& body) {
    ASSERT_TRUE(create_dirs(parent_path(path)).ok());
    ASSERT_TRUE(write_file_atomic(path, "#!/bin/sh\n" + body, 0755).ok());
}

class LocalCli : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedHome scoped{home.path()};
    test::TempDir other;
    // "/" binds tighter than "+", so this is the bin folder of other followed by the system
    // folders. That folder does not exist until a test writes a script into it.
    test::ScopedEnv path{"PATH", other / "bin" + ":/usr/local/bin:/usr/bin:/bin"};
    // Forgets the lookup on both sides, because a path remembered from another test would point
    // into a deleted home.
    void SetUp() override { forget_kiro_cli(); }
    void TearDown() override { forget_kiro_cli(); }
};

TEST_F(LocalCli, discovery_skips_broken_and_launcher_candidates_and_caches) {
    EXPECT_FALSE(find_kiro_cli());
    write_script(other / "bin/kiro-cli", "exit 1\n");  // first on PATH, but broken
    test::install_cli_standin(home.path());
    // The broken script comes first on PATH but fails when tried, so the search moves on to the
    // copy in the home folder, which is not on PATH.
    EXPECT_EQ(find_kiro_cli(), home / ".local/bin/kiro-cli");
    std::filesystem::remove(home / ".local/bin/kiro-cli");
    EXPECT_EQ(find_kiro_cli(), home / ".local/bin/kiro-cli");  // cached until forgotten
    forget_kiro_cli();
    EXPECT_FALSE(find_kiro_cli());

    // The launcher folder on PATH never counts as the real CLI.
    std::string shim = *kiro_shim_dir();
    // This script works, so only its folder can rule it out.
    write_script(shim + "/kiro-cli", "exit 0\n");
    // The trailing slash checks that the launcher folder is recognised in another spelling too.
    test::ScopedEnv with_shim{"PATH", shim + "/:/usr/bin:/bin"};
    EXPECT_FALSE(find_kiro_cli());
    write_script(other / "bin/kiro-cli", "exit 0\n");
    test::ScopedEnv both{"PATH", shim + ":" + other / "bin" + ":/usr/bin:/bin"};
    // Found without forgetting first: a search that finds nothing is not remembered, unlike a
    // successful one.
    EXPECT_EQ(find_kiro_cli(), other / "bin/kiro-cli");
}

TEST_F(LocalCli, one_shot_runs_return_both_outputs_and_pass_the_key_in_the_environment) {
    // The env branch prints what the process received, separated by bars, so that one comparison
    // covers the colour setting, the key, the working folder and the second argument. Other
    // arguments fail with a message on the error stream.
    write_script(home / ".local/bin/kiro-cli",
                 "[ \"$1\" = --version ] && exit 0\n"
                 "if [ \"$1\" = env ]; then printf '%s|%s|%s|%s' \"$NO_COLOR\" \"${KIRO_API_KEY-unset}\" \"$PWD\" \"$2\"; exit 0; fi\n"
                 "echo boom >&2; exit 2\n");
    test::TempDir work;
    // The result is standard output, a line feed, then the error stream. Here the first is empty
    // and the last is "boom" with its own line feed. The exit code 2 does not suppress the text,
    // whereas the subcommand form below returns nothing on failure.
    EXPECT_EQ(run_kiro_cli_in_dir(Target::local(), std::nullopt, {"fail"}, work.path()), "\nboom\n");
    EXPECT_EQ(run_kiro_cli_in_dir(Target::local(), std::string("k'ey"), {"env", "two words"}, work.path()),
              "1|k'ey|" + work.path() + "|two words\n");
    EXPECT_EQ(run_kiro_cli_in_dir(Target::local(), std::nullopt, {"env", "x"}, work.path()),
              "1|unset|" + work.path() + "|x\n");
    EXPECT_FALSE(run_kiro_cli_subcommand(Target::local(), std::nullopt, "fail"));
    // This form sets no NO_COLOR, stays in the current folder and adds no line feed, so the first
    // and last fields are empty.
    EXPECT_EQ(run_kiro_cli_subcommand(Target::local(), std::string("K"), "env"), std::string("|K|") + std::filesystem::current_path().string() + "|");
}

TEST_F(LocalCli, api_key_sign_in_check) {
    test::install_cli_standin(home.path());
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> own_login;
        bool signed_out;
        std::size_t runs;
    };
    // The number of runs tells the paths apart: 0 when the key is blank, 1 when whoami finds no
    // other sign-in, 2 when a logout has to follow.
    const std::vector<Case> cases = {
        {"blank key runs nothing", "  ", "Builder ID", false, 0},
        {"own sign-in is dropped", "ksk", "Builder ID", true, 2},
        {"key sign-in is kept", "ksk", std::nullopt, false, 1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(home / ".local/share/kiro-cli");
        Json state = Json::object();
        if (c.own_login) state["login"] = *c.own_login;
        test::write_cli_state(home.path(), state);
        // Looks the CLI up before the log is removed, so that runs made by the search are not
        // counted below.
        ASSERT_TRUE(find_kiro_cli());
        std::filesystem::remove(home / ".local/share/kiro-cli/runs.jsonl");
        EXPECT_EQ(ensure_api_key_login(Target::local(), c.key), c.signed_out) << c.name;
        auto runs = test::cli_runs(home.path());
        ASSERT_EQ(runs.size(), c.runs) << c.name;
        if (c.runs >= 1) {
            EXPECT_EQ(runs[0]["argv"], Json::array({"whoami"}));
            // The log holds a digest of the key, so the test hashes its own key to compare.
            EXPECT_EQ(runs[0]["key_sha256"], test::sha256_hex(c.key));
        }
        if (c.runs == 2) {
            EXPECT_EQ(runs[1]["argv"], Json::array({"logout"}));
            // The logout must run without the key, and the stored sign-in must be gone afterwards.
            EXPECT_EQ(runs[1]["key_seen"], false);
            EXPECT_FALSE(test::read_cli_state(home.path()).contains("login"));
        }
    }
}


class SshCli : public ::testing::Test {
protected:
    void SetUp() override {
        auto& f = test::SshFixture::shared();
        KD_NEED_SSHD(f);
        remote_home = f.remote_home();
        // The host is shared between tests, so leftovers of an earlier one are removed first.
        std::filesystem::remove_all(remote_home + "/.local");
        std::filesystem::remove_all(remote_home + "/.kiro");
        target = Target::ssh(f.alias());
    }
    std::string remote_home;
    Target target;
    // The quotes would break a command line built without escaping, and the odd text makes the key
    // easy to search for among running processes.
    const std::string key = "ksk_remote_'quoted'_secret_4711";
};

TEST_F(SshCli, runs_reach_the_remote_cli_with_the_key_off_the_command_line) {
    EXPECT_FALSE(kiro_cli_works(target));
    test::install_cli_standin(remote_home);
    // True right after the install, so the failed check above was not remembered.
    EXPECT_TRUE(kiro_cli_works(target));
    std::string folder = remote_home + "/it's here";
    ASSERT_TRUE(create_dirs(folder).ok());
    std::optional<std::string> out, who;
    // Both runs happen inside the callback, while command lines holding the key are collected;
    // there must be none.
    auto hits = test::command_lines_with(key, [&] {
        out = run_kiro_cli_in_dir(target, key, {"chat", "--list-sessions"}, folder);
        who = run_kiro_cli_subcommand(target, key, "whoami");
    });
    EXPECT_TRUE(hits.empty()) << hits.front();
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("No saved chat sessions"), std::string::npos) << *out;
    ASSERT_TRUE(who);
    EXPECT_NE(who->find("API key"), std::string::npos);
    auto runs = test::cli_runs(remote_home);
    ASSERT_GE(runs.size(), 3u);
    // Counted from the end, because the earlier check adds runs of its own: whoami is last and
    // chat is the one before it.
    Json chat = runs[runs.size() - 2];
    EXPECT_EQ(chat["argv"], Json::array({"chat", "--list-sessions"}));
    EXPECT_EQ(chat["cwd"], folder);
    EXPECT_EQ(chat["key_sha256"], test::sha256_hex(key));
    // Without a key nothing is set on the remote side.
    EXPECT_FALSE(run_kiro_cli_subcommand(target, std::nullopt, "whoami"));
}

TEST_F(SshCli, launcher_holds_the_key_only_in_a_private_file) {
    test::install_cli_standin(remote_home);
    // The doubled slash after the home must not reach the script, which is searched below for the
    // path with a single slash.
    ASSERT_TRUE(install_remote_kiro_shim(target, remote_home + "//", key).ok());
    std::string dir = remote_home + "/.kiro/dunvik-shim";
    EXPECT_EQ(test::read_text(dir + "/kiro-api-key"), key);
    EXPECT_EQ(test::file_mode(dir + "/kiro-api-key"), 0600u);
    EXPECT_EQ(test::file_mode(dir), 0700u);
    EXPECT_EQ(test::file_mode(dir + "/kiro-cli"), 0755u);
    std::string script = test::read_text(dir + "/kiro-cli");
    EXPECT_EQ(script.find(key), std::string::npos);
    EXPECT_NE(script.find("'" + remote_home + "/.local/bin/kiro-cli'"), std::string::npos) << script;

    // Starts the launcher without handing it a key; the digest in the log then shows that it read
    // the key from its file.
    auto cmd = target_command(target, "\"$HOME/.kiro/dunvik-shim/kiro-cli\" whoami");
    ASSERT_TRUE(cmd.ok());
    auto who = run_with_timeout(std::move(*cmd), 60);
    ASSERT_TRUE(who.ok()) << who.error().text;
    EXPECT_NE(who->find("API key"), std::string::npos);
    auto runs = test::cli_runs(remote_home);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()["key_sha256"], test::sha256_hex(key));

    // A new key replaces the old one whole.
    ASSERT_TRUE(install_remote_kiro_shim(target, remote_home, "short").ok());
    // The new key is shorter than the old one, so writing over the file without cutting it would
    // leave a tail behind.
    EXPECT_EQ(test::read_text(dir + "/kiro-api-key"), "short");
}

}  // namespace
}  // namespace kd
