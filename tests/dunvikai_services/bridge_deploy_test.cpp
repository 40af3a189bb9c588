// The bridge program on an SSH host (the loopback sshd): copied once, found
// current by its SHA-256 afterwards, replaced by a changed build even while an
// old copy runs, and refused for a platform without a prebuilt program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "commands_fs/workspace.h"
#include "dunvikai_services/dunvikai_services.h"
#include "platform/process.h"

namespace kd::test {
namespace {

namespace stdfs = std::filesystem;

class BridgeDeploy : public ::testing::Test {
protected:
    void SetUp() override {
        auto& f = SshFixture::shared();
        KD_NEED_SSHD(f);
        target = Target::ssh(f.alias());
        remote_home = f.remote_home();
        program = remote_home + "/.local/bin/dunvikai-mcp";
        std::error_code ec;
        stdfs::remove(program, ec);
        forget_bridge_deployments();
        helper = helpers.path() + "/dunvikai-mcp-x86_64-unknown-linux-gnu";
        stdfs::copy_file(std::getenv("KD_BRIDGE"), helper, stdfs::copy_options::overwrite_existing);
        ::setenv("KELVRA_DUNVIKAI_MCP_HELPER_DIR", helpers.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVRA_DUNVIKAI_MCP_HELPER_DIR");
        forget_bridge_deployments();
    }

    TempDir helpers;
    Target target;
    std::string remote_home, program, helper;
};

TEST_F(BridgeDeploy, copied_once_then_replaced_when_the_build_changes) {
    auto e = deploy_bridge_helper("/w", target);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->command, program);
    EXPECT_EQ(e->args, (std::vector<std::string>{"dunvikai-mcp"}));
    ASSERT_EQ(e->env.size(), 3u);
    EXPECT_EQ(e->env[2].second, remote_home + "/.kiro/cache/dunvikai-tools.json");
    EXPECT_EQ(get(program), get(helper));
    EXPECT_TRUE((stdfs::status(program).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none);
    EXPECT_TRUE(stdfs::directory_iterator(remote_home + "/.local/bin") != stdfs::directory_iterator());
    for (auto& p : stdfs::directory_iterator(remote_home + "/.local/bin"))
        EXPECT_EQ(p.path().filename().string().rfind(".dunvikai-mcp-", 0), std::string::npos) << p.path();

    // Known for this run: the second start asks the host nothing.
    stdfs::remove(program);
    EXPECT_TRUE(deploy_bridge_helper("/w", target).has_value());
    EXPECT_FALSE(exists(program));

    // A copy with the right version line but other bytes is replaced, also
    // while that old copy is running.
    forget_bridge_deployments();
    stdfs::copy_file(std::getenv("KD_BRIDGE"), program);
    sh("printf 'stale' >> '" + helper + "'");
    ProcessCommand run;
    run.program = program;
    run.args = {"dunvikai-mcp"};
    run.in = run.out = Stdio::piped;
    auto old = Child::spawn(run);
    ASSERT_TRUE(old.ok());
    EXPECT_TRUE(deploy_bridge_helper("/w", target).has_value());
    EXPECT_EQ(get(program), get(helper));
    old->close_stdin();
    old->kill_group();
    (void)old->wait();
}

TEST_F(BridgeDeploy, no_bridge_without_a_program_for_the_platform) {
    {
        RemoteTool uname(remote_home, "uname", "#!/bin/sh\necho 'Linux armv7l'\n");
        EXPECT_FALSE(deploy_bridge_helper("/w", target).has_value());
    }
    EXPECT_FALSE(exists(program));
    stdfs::remove(helper);
    EXPECT_FALSE(deploy_bridge_helper("/w", target).has_value());
    stdfs::copy_file(std::getenv("KD_BRIDGE"), helper);
    // Failures are not remembered: the next start tries again.
    EXPECT_TRUE(deploy_bridge_helper("/w", target).has_value());
}

}  // namespace
}  // namespace kd::test
