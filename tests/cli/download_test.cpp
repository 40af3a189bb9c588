// What the installer accepts to download and how it reports its output:
// install code and its manifest come over HTTPS only, redirects included, and
// never past their cap; the output tail shows the lines asked for.
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "auth/standins.h"
#include "cli/run_input.h"
#include "support/http_server.h"
#include "support/support.h"

namespace kd {
namespace {

TEST(OutputTail, counts_lines_not_line_feeds) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        std::size_t n;
        V want;
    };
    const Case cases[] = {
        {"1\n2\n3\n4\n5\n6\n7\n", 6, {"2", "3", "4", "5", "6", "7"}},
        {"1\n2\n3\n4\n5\n6\n7", 6, {"2", "3", "4", "5", "6", "7"}},
        {"1\r\n2\r\n3\r\n", 2, {"2", "3"}},
        // An empty line inside counts, and is then not shown.
        {"1\n\n3\n", 2, {"3"}},
        {"a\n  b  \n\n", 6, {"a", "b"}},
        {"", 6, {}},
        {"\n", 6, {}},
        {"out\n\n", 4, {"out"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cli_detail::output_tail(c.text, c.n), c.want) << c.text;
}

class Downloads : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedHome scoped{home.path()};
    test::ScopedEnv path{"PATH", "/usr/local/bin:/usr/bin:/bin"};
    test::RecordingApp app;
    // A plain-HTTP host that would serve anything asked of it.
    test::HttpServer plain{[](const std::string&) { return test::http_reply(200, "echo installed-over-http\n"); }};
    void SetUp() override { forget_kiro_cli(); }
    void TearDown() override { forget_kiro_cli(); }

    std::string install_error() {
        auto r = ensure_kiro_cli(app, Target::local());
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error().text;
    }
};

TEST_F(Downloads, install_code_comes_over_https_only) {
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        const char* release_env;  // KIRO_RELEASE_BASE_URL, or null for the stand-in's
        const char* install_env;  // KIRO_INSTALL_BASE_URL, or null for the stand-in's
        std::string error_start;
        std::string detail;
    };
    const std::string base = plain.base();
    const std::vector<Case> cases = {
        {"manifest over http", {}, base.c_str(), nullptr, "Failed to install kiro-cli: failed to fetch manifest: ",
         "refusing an address that is not https"},
        {"script over http", {}, nullptr, base.c_str(), "Failed to install kiro-cli: download failed: ",
         "refusing an address that is not https"},
        {"script redirected to http", {"--redirect-script", plain.url("/install")}, nullptr, nullptr,
         "Failed to install kiro-cli: download failed: ", "refusing a redirect that is not https"},
    };
    for (const auto& c : cases) {
        test::ReleaseStandin release(c.flags);
        std::optional<test::ScopedEnv> rel, inst;
        if (c.release_env) rel.emplace("KIRO_RELEASE_BASE_URL", c.release_env);
        if (c.install_env) inst.emplace("KIRO_INSTALL_BASE_URL", c.install_env);
        std::string error = install_error();
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find(c.detail), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(std::filesystem::exists(home / ".local/bin/kiro-cli")) << c.what;
    }
    EXPECT_TRUE(plain.requests().empty()) << plain.requests().front();
}

TEST_F(Downloads, a_manifest_past_its_cap_ends_the_transfer) {
    test::ReleaseStandin release({"--huge-manifest"});
    std::string error = install_error();
    EXPECT_EQ(error.rfind("Failed to install kiro-cli: failed to read manifest: ", 0), 0u) << error;
    EXPECT_NE(error.find("larger than 10485760 bytes"), std::string::npos) << error;
}

}  // namespace
}  // namespace kd
