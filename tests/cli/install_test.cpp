#include "cli/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "auth/standins.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

// Returns the text of the progress events in the order they were recorded; an event without a
// string "line" throws.
std::vector<std::string> progress(const test::RecordingApp& app) {
    std::vector<std::string> out;
    for (auto& e : app.events_named("auth://progress")) out.push_back(e.payload["line"].get<std::string>());
    return out;
}

class LocalInstall : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedHome scoped{home.path()};
    // A fixed PATH, so that a CLI in some other folder of the developer's PATH is not found in
    // place of the installed one.
    test::ScopedEnv path{"PATH", "/usr/local/bin:/usr/bin:/bin"};
    test::RecordingApp app;
    void SetUp() override { forget_kiro_cli(); }
    void TearDown() override { forget_kiro_cli(); }
};

TEST_F(LocalInstall, installs_through_the_checked_script) {
    test::ReleaseStandin release;
    auto r = ensure_kiro_cli(app, Target::local());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(progress(app), (std::vector<std::string>{"Installing kiro-cli…", "Downloading kiro-cli 1.20.1...",
                                                        "Installed kiro-cli to " + home.path() + "/.local/bin/kiro-cli",
                                                        "kiro-cli 1.20.1 installed successfully", "kiro-cli installed."}));
    EXPECT_EQ(find_kiro_cli(), home / ".local/bin/kiro-cli");
    // Without this the second comparison would also see the five lines of the first run.
    app.clear();
    ASSERT_TRUE(ensure_kiro_cli(app, Target::local()).ok());
    EXPECT_EQ(progress(app), std::vector<std::string>{"kiro-cli already installed."});
}

TEST_F(LocalInstall, refuses_what_it_cannot_trust) {
    struct Case {
        std::vector<std::string> flags;
        std::string error_start;
        bool installed;
    };
    // A digest that does not match stops the install, while a manifest with no digest at all still
    // installs. Versions holding a slash are refused by name. The last row leaves error_start
    // empty, as it is not compared on success.
    const std::vector<Case> cases = {
        {{"--wrong-digest"}, "Failed to install kiro-cli: checksum mismatch (expected ", false},
        {{"--version", "../../x"}, "Failed to install kiro-cli: refusing the manifest version ../../x", false},
        {{"--version", "1/2"}, "Failed to install kiro-cli: refusing the manifest version 1/2", false},
        {{"--script-fails"}, "Failed to install kiro-cli: install script exited with code 1: error: this platform", false},
        {{"--no-digest"}, "", true},
    };
    for (const auto& c : cases) {
        // Each case starts with no CLI on disk and none remembered; otherwise the installer would
        // report it as already installed.
        std::filesystem::remove_all(home / ".local");
        forget_kiro_cli();
        app.clear();
        test::ReleaseStandin release(c.flags);
        auto r = ensure_kiro_cli(app, Target::local());
        EXPECT_EQ(r.ok(), c.installed) << c.flags[0];
        if (!r.ok()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; the rest of the message may vary.
            EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << r.error().text;
            auto lines = progress(app);
            // A local failure is retried once. The second failure adds no line of its own and
            // comes back as the error, so the list ends with the retry notice.
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], "Installing kiro-cli…");
            EXPECT_EQ(lines[1].rfind("Install attempt failed: ", 0), 0u);
            EXPECT_EQ(lines[2], "Retrying kiro-cli install…");
        }
        EXPECT_EQ(std::filesystem::exists(home / ".local/bin/kiro-cli"), c.installed);
    }
    // Installed but unable to start: the CLI's own complaint is the reason.
    {
        std::filesystem::remove_all(home / ".local");
        forget_kiro_cli();
        app.clear();
        test::ReleaseStandin broken({"--broken-build"});
        auto r = ensure_kiro_cli(app, Target::local());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text,
                  "Unable to start kiro-cli. kiro-cli: error while loading shared libraries: libkiro.so.1: cannot open "
                  "shared object file");
        auto lines = progress(app);
        // The files were installed here, yet the run still counts as failed: it is retried once
        // and never reports success.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Retrying kiro-cli install…"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "kiro-cli installed."), 0);
    }
    // Untrusted certificate: nothing is fetched from that host.
    std::filesystem::remove_all(home / ".local");
    forget_kiro_cli();
    test::ReleaseStandin release;
    test::ScopedEnv untrusted{"KELVRA_DUNVIK_CA_FILE", std::nullopt};
    auto r = ensure_kiro_cli(app, Target::local());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("Failed to install kiro-cli: failed to fetch manifest: ", 0), 0u) << r.error().text;
}

TEST(SshInstall, installs_on_the_host_once) {
    auto& f = test::SshFixture::shared();
    KD_NEED_SSHD(f);
    std::filesystem::remove_all(f.remote_home() + "/.local");
    test::ReleaseStandin release;
    test::RecordingApp app;
    Target t = Target::ssh(f.alias());
    auto r = ensure_kiro_cli(app, t);
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto lines = progress(app);
    ASSERT_FALSE(lines.empty());
    // Only the first and last lines are fixed here; what the host reports in between is left open.
    EXPECT_EQ(lines.front(), "Installing kiro-cli…");
    EXPECT_EQ(lines.back(), "kiro-cli installed.");
    EXPECT_TRUE(std::filesystem::exists(f.remote_home() + "/.local/bin/kiro-cli"));
    // The install script ran from a temporary file on the host, removed afterwards.
    ASSERT_FALSE(f.remote_tmp().empty());
    EXPECT_TRUE(std::filesystem::is_empty(f.remote_tmp())) << "a temporary script was left in " << f.remote_tmp();
    app.clear();
    ASSERT_TRUE(ensure_kiro_cli(app, t).ok());
    EXPECT_EQ(progress(app), std::vector<std::string>{"kiro-cli already installed."});

    // No lookup is forgotten here, yet the next call installs again, so the earlier success on the
    // host does not outlive its files.
    std::filesystem::remove_all(f.remote_home() + "/.local");
    test::ReleaseStandin broken({"--script-fails"});
    app.clear();
    auto bad = ensure_kiro_cli(app, t);
    ASSERT_FALSE(bad.ok());
    // The script's own message follows the prefix directly, without the exit code that the local
    // error carries.
    EXPECT_EQ(bad.error().text, "Failed to install kiro-cli: error: this platform is not supported");
    // A single line: unlike the local install, this one neither announces the failure nor retries.
    EXPECT_EQ(progress(app), std::vector<std::string>{"Installing kiro-cli…"});
}

}  // namespace
}  // namespace kd
