// An Office bridge on an SSH workspace (the loopback sshd): the helper
// installed on the host, the reverse forward whose port the host allocated,
// and a tool call from the agent on the host reaching this program's
// front-end event and its answer going back; a restart and a stop close the
// old forward, and so does the end of a program killed by a signal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands_agent/agent_fixture.h"
#include "platform/tcp.h"
#include "relay/office_ssh.h"
#include "relay/relay.h"
#include "relay/relay_state.h"

namespace kd::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t port_of(const Json& v) { return static_cast<std::uint16_t>(std::stoi(v.get<std::string>())); }

ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A port that refuses connections, allowing for the forward's shutdown.
bool refuses(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        if (!TcpStream::connect_loopback(port).ok()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(OfficeSsh, a_tool_call_from_the_host_reaches_the_front_end_and_back) {
    auto& f = SshFixture::shared();
    KD_NEED_SSHD(f);
    const std::string home = f.remote_home();
    const std::string helper = home + "/.local/bin/office-mcp";
    std::error_code ec;
    stdfs::remove(helper, ec);
    relay::forget_office_helpers();
    ::setenv("KELVRA_OFFICE_MCP_HELPER_DIR", (binary_dir() + "/office-mcp-helpers").c_str(), 1);
    stdfs::create_directories(home + "/.local/bin");
    stdfs::remove(home + "/.local/bin/kiro-cli", ec);
    stdfs::create_symlink(source_dir() + "/peers/kiro-cli/kiro-cli.mjs", home + "/.local/bin/kiro-cli");

    auto app = new_app();
    // The window shows a local workspace: the participant's own SSH workspace
    // still decides where its bridge goes.
    app->session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    const Json who{{"workspaceKey", "ssh:" + f.alias() + "::/w"}, {"clientId", "p-ssh"}};
    Json join = who;
    join.update(Json{{"workspacePath", "/w"}, {"workspaceName", "w"}, {"allowRemoteEdits", true},
                     {"target", target_to_json(Target::ssh(f.alias()))}});
    ASSERT_TRUE(call(app, "relay_client_joined", join).ok());
    Json start = who;
    start["surface"] = "word";
    auto started = call(app, "relay_office_bridge_start", start);
    ASSERT_TRUE(started.ok()) << started.error().text;
    const Json record = *started;
    std::vector<std::string> keys;
    for (const auto& [k, _] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "command", "args", "env", "reverseForward"}));
    EXPECT_EQ(record["command"], helper);
    EXPECT_EQ(record["args"].dump(), R"(["office-mcp"])");
    EXPECT_EQ(sh("cmp '" + helper + "' '" + binary_dir() + "/office-mcp-helpers/office-mcp-x86_64-unknown-linux-gnu' && echo same"),
              "same\n");
    const std::uint16_t remote = port_of(record["env"][0][1]);
    EXPECT_EQ(record["reverseForward"][0], remote);
    // The host's end of the forward answers (host and desktop share this machine).
    EXPECT_TRUE(TcpStream::connect_loopback(remote).ok());
    const ino_t installed = inode(helper);

    // The agent on the host starts the helper from the record and calls a tool.
    std::string cwd = fresh_workspace(home, "ws-office-ssh");
    write_scenario(home, Json{{"sessionId", "sess-office-ssh"},
                              {"turns", {{{{"mcp", {{"call", {{"server", "office-word"}, {"tool", "read_selection"}}}}}}}}}});
    // As the participant's panel starts it: on the workspace's own target, not the window's.
    auto sid = call(app, "agent_start", Json{{"cwd", cwd}, {"mcpServers", Json::array({record})},
                                             {"target", target_to_json(Target::ssh(f.alias()))}});
    ASSERT_TRUE(sid.ok()) << sid.error().text;
    auto prompted = call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", "sess-office-ssh"}, {"text", "go"}});
    ASSERT_TRUE(prompted.ok()) << prompted.error().text;
    ASSERT_TRUE(wait_event(*app, "relay://office_command", nullptr, 30000));
    Json event = last(payloads(*app, "relay://office_command"), "the command");
    EXPECT_EQ(event["clientId"], "p-ssh");
    EXPECT_EQ(event["surface"], "word");
    EXPECT_EQ(event["command"]["op"], "read_selection");
    auto answered = call(app, "relay_office_command_result",
                         Json{{"controlId", event["controlId"]},
                              {"result", {{"commandId", event["command"]["commandId"]}, {"ok", true}, {"value", "Xin chào"}}}});
    ASSERT_TRUE(answered.ok()) << answered.error().text;
    ASSERT_TRUE(wait_event(*app, "agent://turn_done", nullptr, 30000));
    std::string text;
    for (const auto& c : payloads(*app, "agent://chunk")) text += c.value("text", std::string());
    EXPECT_EQ(text, "\"Xin chào\"");
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", "sess-office-ssh"}}).ok());

    // A restart: new token and ports, the helper left as it was, the old
    // forward closed and its record refused.
    relay::forget_office_helpers();
    auto again = call(app, "relay_office_bridge_start", start);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_NE((*again)["env"][1][1], record["env"][1][1]);
    EXPECT_NE(port_of((*again)["env"][0][1]), remote);
    EXPECT_EQ(inode(helper), installed);
    EXPECT_TRUE(refuses(remote));
    auto stale = call(app, "agent_start", Json{{"cwd", cwd}, {"mcpServers", Json::array({record})}});
    EXPECT_FALSE(stale.ok());

    ASSERT_TRUE(call(app, "relay_office_bridge_stop", who).ok());
    EXPECT_TRUE(refuses(port_of((*again)["env"][0][1])));

    // The program's exit ends a forward still open.
    auto open = call(app, "relay_office_bridge_start", start);
    ASSERT_TRUE(open.ok()) << open.error().text;
    relay::end_all_at_exit(app->relay_state());
    EXPECT_TRUE(refuses(port_of((*open)["env"][0][1])));

    // A start the participant's leave overtakes opens nothing that stays.
    Result<Json> late = Json(nullptr);
    std::thread starting([&] { late = call(app, "relay_office_bridge_start", start); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(call(app, "relay_client_left", who).ok());
    starting.join();
    EXPECT_FALSE(late.ok());
    {
        std::lock_guard l(app->relay_state().lock());
        EXPECT_TRUE(app->relay_state().bridges().empty());
        EXPECT_TRUE(app->relay_state().forwards().empty());
    }
    ::unsetenv("KELVRA_OFFICE_MCP_HELPER_DIR");
}

// A program ended by a signal runs none of its exit steps: its forward ends
// all the same, as the other end of its lifeline closes with the process.
TEST(OfficeSsh, a_forward_ends_with_a_program_killed_by_a_signal) {
    auto& f = SshFixture::shared();
    KD_NEED_SSHD(f);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        auto forward = relay::ReverseForward::open(Target::ssh(f.alias()), 9);
        std::uint16_t port = forward ? (*forward)->remote_port() : 0;
        (void)!::write(pipe_fds[1], &port, sizeof port);
        ::raise(SIGKILL);
    }
    ::close(pipe_fds[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(port, 0) << "the forward did not open";
    EXPECT_TRUE(refuses(port));
}

}  // namespace
}  // namespace kd::test
