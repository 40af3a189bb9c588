// The bridge program on an SSH host (the loopback sshd): copied once, found
// current by its SHA-256 afterwards, replaced by a changed build even while an
// old copy runs, and refused for a platform without a prebuilt program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands_agent/agent_fixture.h"
#include "commands_fs/workspace.h"
#include "dunvikai_mcp/dunvikai_mcp.h"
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

// Every ssh the program starts, with its arguments, one line each in `log`:
// a wrapper first on PATH in front of the fixture's own ssh.
class SshLog {
public:
    SshLog() : m_log(m_dir / "ssh.log") {
        std::string real = sh("command -v ssh");
        while (!real.empty() && real.back() == '\n') real.pop_back();
        std::ofstream(m_dir / "ssh") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << m_log << "'\nexec '" << real << "' \"$@\"\n";
        stdfs::permissions(m_dir / "ssh", stdfs::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_saved = path ? path : "";
        ::setenv("PATH", (m_dir.path() + ":" + m_saved).c_str(), 1);
    }
    ~SshLog() { ::setenv("PATH", m_saved.c_str(), 1); }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::ifstream in(m_log);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        stdfs::remove(m_log);
        return out;
    }

private:
    TempDir m_dir;
    std::string m_log, m_saved;
};

bool about_the_bridge(const std::string& line) {
    return line.find("uname") != std::string::npos || line.find("sha256sum") != std::string::npos ||
           line.find("dunvikai-mcp") != std::string::npos;
}

// Which prebuilt program a host gets goes by its `uname -sm`: a 64-bit Arm
// host gets the aarch64 build (copied whole, then known current by its
// SHA-256), and a machine word without a build gets the message that says so.
TEST_F(BridgeDeploy, the_host_s_machine_word_picks_the_program) {
    const std::string arm = std::string(std::getenv("KD_BINARY_DIR")) +
                            "/dunvikai-mcp-helpers/dunvikai-mcp-aarch64-unknown-linux-gnu";
    ASSERT_TRUE(exists(arm)) << "the aarch64 helper is not built";
    stdfs::copy_file(arm, helpers.path() + "/dunvikai-mcp-aarch64-unknown-linux-gnu");
    const std::string bin = remote_home + "/.local/bin";
    RemoteHelper h{"dunvikai-mcp", {helpers.path()}, dunvikai_mcp::expected_version_line()};
    // Only a host that can run aarch64 programs (binfmt_misc with qemu) lets
    // the copy answer its version probe here.
    const bool runs_arm = exists("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    const std::string unrunnable = "failed to deploy dunvikai-mcp helper: the deployed program answered ''";
    struct Case {
        const char* uname;
        const char* copied;  // the helper file the host gets; null: none
        std::string error;
    } cases[] = {
        {"Linux aarch64", "dunvikai-mcp-aarch64-unknown-linux-gnu", runs_arm ? "" : unrunnable},
        {"Linux arm64", "dunvikai-mcp-aarch64-unknown-linux-gnu", runs_arm ? "" : unrunnable},
        {"Linux x86_64", "dunvikai-mcp-x86_64-unknown-linux-gnu", ""},
        {"Linux armv7l", nullptr, "no prebuilt dunvikai-mcp helper for remote platform 'Linux armv7l'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.uname);
        std::error_code ec;
        stdfs::remove(program, ec);
        RemoteTool uname(remote_home, "uname", std::string("#!/bin/sh\necho '") + c.uname + "'\n");
        auto r = install_remote_helper(target, bin, program, h);
        EXPECT_EQ(r.ok() ? "" : r.error().text, c.error);
        if (!c.copied) {
            EXPECT_FALSE(exists(program));
            continue;
        }
        ASSERT_TRUE(exists(program));
        EXPECT_EQ(get(program), get(helpers.path() + "/" + c.copied));
        // Found current by its SHA-256 the next time: nothing is sent again.
        SshLog ssh;
        r = install_remote_helper(target, bin, program, h);
        EXPECT_EQ(r.ok() ? "" : r.error().text, c.error);
        for (auto& line : ssh.take()) EXPECT_EQ(line.find("base64 -d"), std::string::npos) << line;
    }
}

TEST_F(BridgeDeploy, a_second_ssh_start_runs_no_remote_command_for_the_bridge) {
    SshLog ssh;
    ASSERT_TRUE(deploy_bridge_helper("/w", target).has_value());
    auto first = ssh.take();
    EXPECT_GE(std::count_if(first.begin(), first.end(), about_the_bridge), 3) << ::testing::PrintToString(first);
    ASSERT_TRUE(deploy_bridge_helper("/w2", target).has_value());
    EXPECT_EQ(ssh.take(), std::vector<std::string>{});

    // Two agent sessions on the host: both get the deployed bridge, and the
    // second start's connections carry only the agent's own work.
    forget_bridge_deployments();
    install_tool_services();
    stdfs::create_directories(remote_home + "/.local/bin");
    std::error_code ec;
    stdfs::remove(remote_home + "/.local/bin/kiro-cli", ec);
    stdfs::create_symlink(source_dir() + "/peers/kiro-cli/kiro-cli.mjs", remote_home + "/.local/bin/kiro-cli");
    auto app = new_app();
    app->session_state().set_session(target, "sk-remote", std::nullopt);
    std::string cwd = fresh_workspace(remote_home, "ws-bridge-twice");
    std::vector<std::vector<std::string>> starts;
    for (int i = 0; i < 2; ++i) {
        const std::string sid = "sess-bridge-twice-" + std::to_string(i);
        write_scenario(remote_home, Json{{"sessionId", sid}});
        ssh.take();
        auto started = call(app, "agent_start", Json{{"cwd", cwd}});
        ASSERT_TRUE(started.ok()) << started.error().text;
        starts.push_back(ssh.take());
        Json servers = last(received(remote_home, "session/new"), "session/new")["params"]["mcpServers"];
        ASSERT_TRUE(servers.is_array() && !servers.empty()) << servers.dump();
        EXPECT_EQ(servers[0]["name"], "dunvikai");
        EXPECT_EQ(servers[0]["command"], program);
        ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", sid}}).ok());
    }
    EXPECT_GE(std::count_if(starts[0].begin(), starts[0].end(), about_the_bridge), 3) << ::testing::PrintToString(starts[0]);
    EXPECT_EQ(std::count_if(starts[1].begin(), starts[1].end(), about_the_bridge), 0) << ::testing::PrintToString(starts[1]);
    EXPECT_LT(starts[1].size(), starts[0].size());
}

}  // namespace
}  // namespace kd::test
