// `kelvra-dunvik kiro-shim ...`: the real CLI runs with the stored key and
// its exit status comes back unchanged.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "auth/secrets.h"
#include "auth/standins.h"
#include "cli/cli.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

class Shim : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedHome scoped{home.path()};
    test::ScopedEnv no_file{"KELVRA_SECRETS_FILE", std::nullopt};
    test::ScopedEnv no_key{"KIRO_API_KEY", std::nullopt};
    std::string app = std::getenv("KD_APP") ? std::getenv("KD_APP") : "";

    // Runs the launcher with `args` and PATH; gives (status, stdout+stderr).
    std::pair<int, std::string> run(const std::string& args, const std::string& path = "/usr/bin:/bin") {
        int st = 0;
        std::string out = test::sh("PATH='" + path + "' '" + app + "' kiro-shim " + args + " 2>&1", &st);
        return {st, out};
    }
};

TEST_F(Shim, runs_the_cli_with_the_stored_key_and_its_status) {
    ASSERT_FALSE(app.empty());
    test::install_cli_standin(home.path());
    ASSERT_TRUE(write_secrets({"ksk_shim_key", "dvk", std::nullopt}).ok());

    struct Case {
        std::string args;
        int status;
        Json argv;
    };
    const std::vector<Case> cases = {
        {"-- whoami", 0, Json::array({"whoami"})},
        {"whoami", 0, Json::array({"whoami"})},
        {"-- -- whoami", 2, Json::array({"--", "whoami"})},
        {"-- bogus extra", 2, Json::array({"bogus", "extra"})},
        {"", 1, Json::array()},
    };
    for (const auto& c : cases) {
        auto [st, out] = run(c.args);
        EXPECT_EQ(st, c.status) << c.args << ": " << out;
        auto runs = test::cli_runs(home.path());
        ASSERT_FALSE(runs.empty()) << c.args;
        Json last = runs.back();
        EXPECT_EQ(last["argv"], c.argv) << c.args;
        EXPECT_EQ(last["key_sha256"], test::sha256_hex("ksk_shim_key")) << c.args;
    }
    EXPECT_NE(run("-- whoami").second.find("Logged in with API key"), std::string::npos);

    // Without a usable store the CLI still runs, without a key from us.
    ASSERT_TRUE(write_secrets({"", "dvk", std::nullopt}).ok());
    auto [st, out] = run("-- whoami");
    EXPECT_EQ(st, 1) << out;
    auto runs = test::cli_runs(home.path());
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()["key_seen"], false);
}

TEST_F(Shim, never_starts_itself) {
    ASSERT_FALSE(app.empty());
    std::string shim = *kiro_shim_dir();
    ASSERT_TRUE(create_dirs(shim).ok());
    // The launcher script the terminal writes, calling this very mode.
    ASSERT_TRUE(write_file_atomic(shim + "/kiro-cli", "#!/bin/sh\nexec '" + app + "' kiro-shim -- \"$@\"\n", 0755).ok());

    // The launcher folder leaves PATH, however it is written.
    test::TempDir other;
    ASSERT_TRUE(create_dirs(other / "bin").ok());
    ASSERT_TRUE(write_file_atomic(other / "bin/kiro-cli", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho \"$PATH\"\nexit 3\n", 0755).ok());
    auto [st, out] = run("-- x", shim + ":" + other / "bin" + ":" + shim + "/:/usr/bin:/bin");
    EXPECT_EQ(st, 3);
    EXPECT_EQ(out, other / "bin" + ":/usr/bin:/bin\n");

    // Nothing else: the start fails instead of calling the launcher again.
    auto [st2, out2] = run("-- whoami", shim + ":/usr/bin:/bin");
    EXPECT_EQ(st2, 127);
    EXPECT_EQ(out2.rfind("kiro-cli shim: failed to launch kiro-cli: ", 0), 0u) << out2;

    // Reached through another name for the folder: refused.
    std::filesystem::create_directory_symlink(shim, home / "alias");
    auto [st3, out3] = run("-- whoami", home / "alias" + ":/usr/bin:/bin");
    EXPECT_EQ(st3, 127);
    EXPECT_EQ(out3, "kiro-cli shim: refusing to launch a binary inside the shim directory\n");
}

}  // namespace
}  // namespace kd

namespace kd {
namespace {

TEST_F(Shim, a_copy_of_the_launcher_elsewhere_on_path_is_not_searched_without_end) {
    ASSERT_FALSE(app.empty());
    // The terminal's launcher script, copied into a folder that is not the
    // launcher folder, and no real CLI anywhere.
    test::TempDir other;
    ASSERT_TRUE(create_dirs(other / "bin").ok());
    ASSERT_TRUE(write_file_atomic(other / "bin/kiro-cli", "#!/bin/sh\nexec '" + app + "' kiro-shim -- \"$@\"\n", 0755).ok());
    int st = 0;
    auto started = std::chrono::steady_clock::now();
    std::string out = test::sh("PATH='" + other / "bin" + ":/usr/bin:/bin' timeout 60 '" + app + "' kiro-shim -- whoami 2>&1", &st);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(st, 127) << out;
    EXPECT_EQ(out, "kiro-cli shim: refusing to run from inside the shim (another copy of the launcher is on PATH)\n");

    // Beside a real CLI later on PATH, the copy is passed over for it.
    test::install_cli_standin(home.path());
    ASSERT_TRUE(write_secrets({"ksk_shim_key", "dvk", std::nullopt}).ok());
    out = test::sh("PATH='" + other / "bin" + ":/usr/bin:/bin' timeout 60 '" + app + "' kiro-shim -- whoami 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(test::cli_runs(home.path()).back()["key_sha256"], test::sha256_hex("ksk_shim_key"));
}

}  // namespace
}  // namespace kd
