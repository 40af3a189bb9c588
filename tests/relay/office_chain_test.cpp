// The Office chain through real processes: the bridge commands, the program's
// office-mcp mode started from the launch record, and this test playing the
// front end (it receives relay://office_command and answers it).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "acp/office_bridges.h"
#include "lib/dispatcher.h"
#include "lib/states.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "support/support.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

struct McpProcess {
    Child child;
    std::string buf;

    explicit McpProcess(const Json& record) {
        ProcessCommand cmd;
        // The record names the running program, here the test binary; the
        // desktop program stands in for it.
        cmd.program = std::getenv("KD_APP");
        for (const auto& a : record["args"]) cmd.arg(a);
        for (const auto& p : record["env"]) cmd.set_env(p[0], p[1]);
        cmd.in = Stdio::piped;
        cmd.out = Stdio::piped;
        // Replies are read from stdout alone. Error output is dropped, not left to fill a pipe
        // that nobody reads.
        cmd.err = Stdio::null;
        child = std::move(Child::spawn(cmd)).value();
    }
    void send(const std::string& line) {
        std::string l = line + "\n";
        // The line has to go out in one write; a partial write fails the assertion and is not
        // resumed.
        ASSERT_EQ(::write(child.stdin_fd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next reply line, or null at the end of output or after `wait`.
    Json reply(std::chrono::milliseconds wait = 10000ms) {
        // The deadline is set once, so a reply that arrives in pieces still has to be complete
        // within `wait` altogether.
        auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                Json j = Json::parse(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                return j;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{child.stdout_fd(), POLLIN, 0};
            // Zero means the time ran out and a negative result is an error; both give null.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char c[65536];
            ssize_t n = ::read(child.stdout_fd(), c, sizeof c);
            if (n <= 0) return nullptr;
            buf.append(c, static_cast<std::size_t>(n));
        }
    }
    ~McpProcess() {
        // A reaped process id may already belong to another process, so only a child not yet
        // waited for is killed. The wait then collects it, so no zombie is left.
        if (!child.reaped()) child.kill_group();
        (void)child.wait();
    }
};

class OfficeChain : public ::testing::Test {
protected:
    void SetUp() override { app->session_state().set_session(Target::local(), std::nullopt, std::nullopt); }
    Result<Json> call(const std::string& name, const Json& args) { return invoke_and_wait(name, args, app); }
    static Json who(const std::string& client) { return Json{{"workspaceKey", "local::/w"}, {"clientId", client}}; }
    // Uses EXPECT, as the ASSERT macros cannot be used in a function that returns a value. A
    // failed start therefore gives a null Json.
    Json start(const std::string& client, const std::string& surface) {
        Json join = who(client);
        join.update(Json{{"workspacePath", "/w"}, {"workspaceName", "w"}, {"allowRemoteEdits", false}});
        EXPECT_TRUE(call("relay_client_joined", join).ok());
        Json args = who(client);
        args["surface"] = surface;
        auto r = call("relay_office_bridge_start", args);
        EXPECT_TRUE(r.ok()) << r.error().text;
        return r.ok() ? *r : Json();
    }
    // n counts from 1 over all office commands the app has recorded, and other events are left
    // out. For example, wait_command(2) waits until two are there and returns the payload at index
    // 1.
    Json wait_command(std::size_t n) {
        EXPECT_TRUE(app->wait_for([&](const auto& ev) {
            std::size_t k = 0;
            for (const auto& e : ev) k += e.name == "relay://office_command";
            return k >= n;
        }));
        auto ev = app->events_named("relay://office_command");
        return ev.size() >= n ? ev[n - 1].payload : Json();
    }
    // gtest builds a new fixture for each test, so no test sees the events or bridges of another.
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

// The reader takes an array of records, so the single one is wrapped and the first result taken.
OfficeBridgeLaunch as_record(const Json& j) { return std::move(read_office_bridge_launches(Json::array({j}))).value()[0]; }

TEST_F(OfficeChain, start_answers_a_local_launch_record_and_checks_the_surface) {
    Json bad_args = who("c");
    // Surface names are matched by case: the capital W is enough for a refusal.
    bad_args["surface"] = "Word";
    auto bad = call("relay_office_bridge_start", bad_args);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "Invalid office surface: Word");
    {
        // A refused start must leave no bridge behind. The block ends the lock before the next
        // command runs.
        std::lock_guard l(app->relay_state().lock());
        EXPECT_TRUE(app->relay_state().bridges().empty());
    }
    Json r = start("c", "powerpoint");
    std::vector<std::string> keys;
    for (const auto& [k, _] : r.items()) keys.push_back(k);
    // The order of the keys is compared as well, and a local record has no reverseForward.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "command", "args", "env"}));
    EXPECT_EQ(r["name"], "office-powerpoint");
    EXPECT_EQ(r["command"], current_exe().value_or("?"));
    EXPECT_EQ(r["args"].dump(), R"(["office-mcp"])");
    ASSERT_EQ(r["env"].size(), 3u);
    EXPECT_EQ(r["env"][0][0], "OFFICE_BRIDGE_PORT");
    EXPECT_EQ(r["env"][1][0], "OFFICE_BRIDGE_TOKEN");
    EXPECT_EQ(r["env"][1][1].get<std::string>().size(), 48u);
    EXPECT_EQ(r["env"][2].dump(), R"(["OFFICE_SURFACE","powerpoint"])");
    // The port travels as text in an environment variable, so it is parsed before use.
    std::uint16_t port = static_cast<std::uint16_t>(std::stoi(r["env"][0][1].get<std::string>()));
    EXPECT_TRUE(TcpStream::connect_loopback(port).ok());

    // agent_start accepts exactly the live records.
    EXPECT_TRUE(is_native_office_bridge(as_record(r)));
    // Only the command is changed; name, port and token are still those of the live bridge, so the
    // refusal comes from the command alone.
    Json forged = r;
    forged["command"] = "/bin/sh";
    EXPECT_FALSE(is_native_office_bridge(as_record(forged)));

    // A restart gives a new token and port; the old record and port are dead.
    Json again = start("c", "powerpoint");
    EXPECT_NE(again["env"][1][1], r["env"][1][1]);
    EXPECT_NE(again["env"][0][1], r["env"][0][1]);
    EXPECT_FALSE(is_native_office_bridge(as_record(r)));
    // Allows the old listener a moment to close before its port is tried.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(TcpStream::connect_loopback(port).ok());

    EXPECT_TRUE(call("relay_office_bridge_stop", who("c")).ok());
    EXPECT_FALSE(is_native_office_bridge(as_record(again)));
    // Stopping for a client that has no bridge is not an error; it answers null.
    auto none = call("relay_office_bridge_stop", who("nobody"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_null());
}

TEST_F(OfficeChain, a_tool_call_reaches_the_front_end_and_its_answer_comes_back) {
    Json record = start("client-7", "excel");
    McpProcess mcp(record);
    mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    // The server takes its name from the surface, here excel.
    EXPECT_EQ(mcp.reply()["result"]["serverInfo"]["name"], "excel");
    mcp.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_range","arguments":{"range":"A1:B2","junk":1}}})");
    Json event = wait_command(1);
    EXPECT_EQ(event["controlId"], "ctl-1");
    EXPECT_EQ(event["clientId"], "client-7");
    EXPECT_EQ(event["surface"], "excel");
    EXPECT_EQ(event["command"]["op"], "read_range");
    EXPECT_EQ(event["command"]["range"], "A1:B2");
    // The tool's name becomes op and range is passed on, but an argument the tool does not know is
    // dropped.
    EXPECT_FALSE(event["command"].contains("junk"));
    std::string command_id = event["command"]["commandId"];
    // rfind with position 0 looks only at the start of the string, so a result of 0 means the id
    // begins with mcp-.
    EXPECT_EQ(command_id.rfind("mcp-", 0), 0u);

    // While the call waits, other requests are answered.
    mcp.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(mcp.reply().dump(), R"({"jsonrpc":"2.0","id":3,"result":{}})");

    auto answered = call("relay_office_command_result",
                         Json{{"controlId", "ctl-1"}, {"result", {{"commandId", command_id}, {"ok", true}, {"value", {{1, 2}}}}}});
    ASSERT_TRUE(answered.ok()) << answered.error().text;
    // The value comes back as JSON text, so the array [[1,2]] becomes the string "[[1,2]]". It
    // answers request 2, although request 3 was answered earlier.
    EXPECT_EQ(mcp.reply().dump(), R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"[[1,2]]"}]}})");
    // The first answer used up ctl-1, so a second one finds nothing to answer.
    auto twice = call("relay_office_command_result", Json{{"controlId", "ctl-1"}, {"result", nullptr}});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().text, "unknown controlId: ctl-1");

    // An Office error is shaped into the tool's error text.
    mcp.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_sheets"}})");
    Json second = wait_command(2);
    EXPECT_EQ(second["controlId"], "ctl-2");
    ASSERT_TRUE(call("relay_office_command_result",
                     Json{{"controlId", "ctl-2"},
                          {"result", {{"ok", false}, {"error", {{"code", "permission_denied"}, {"message", "declined"}}}}}})
                    .ok());
    // Code and message are joined by a colon, and isError marks the result as a failed tool call,
    // not a JSON-RPC error.
    EXPECT_EQ(mcp.reply().dump(),
              R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"permission_denied: declined"}],"isError":true}})");

    // Stopping the bridge fails the waiting call with its reply, then the server ends.
    mcp.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_selection"}})");
    // The call must have reached the app before the stop; otherwise there might be no waiting call
    // for the stop to fail.
    wait_command(3);
    ASSERT_TRUE(call("relay_office_bridge_stop", who("client-7")).ok());
    EXPECT_EQ(mcp.reply().dump(),
              R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"unknown: control connection closed"}],"isError":true}})");
    // Nothing has killed the server: it ends by itself with code 0 once its bridge is gone.
    auto status = mcp.child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);
    // The pending ctl-3 went with the bridge, so a late answer is refused.
    auto late = call("relay_office_command_result", Json{{"controlId", "ctl-3"}, {"result", nullptr}});
    EXPECT_FALSE(late.ok());
}

}  // namespace
}  // namespace kd::test
