// The bridge program byte for byte: what each input line gets back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "support/support.h"

using namespace kd;

namespace {

// The exit code starts at -1, so a bridge that never started cannot pass for one that correctly
// printed nothing: both have empty output, but the tests expect 0.
struct Run {
    std::string out, err;
    int code = -1;
};

// Runs one bridge process from start to exit and returns what it wrote. A failure to start or
// collect comes back as a default Run.
Run run_bridge(const std::vector<std::string>& args, const std::string& input) {
    ProcessCommand cmd;
    // KD_BRIDGE lets another binary be tested; otherwise the one in the build tree is used.
    const char* bridge = std::getenv("KD_BRIDGE");
    cmd.program = bridge ? bridge : kd::test::binary_dir() + "/dunvikai-mcp/dunvikai-mcp";
    cmd.args = args;
    // Settings inherited from the shell would add services and change the replies, such as the
    // empty tools/list.
    for (const char* v : {"DUNVIKAI_MCP_SERVICES", "DUNVIKAI_MCP_BEARER", "DUNVIKAI_MCP_CACHE"}) cmd.remove_env(v);
    cmd.in = cmd.out = cmd.err = Stdio::piped;
    // No input: standard input is the null device, for runs that never read
    // it (writing to a program that has already exited fails by timing).
    if (input.empty()) cmd.in = Stdio::null;
    auto child = Child::spawn(cmd);
    if (!child.ok()) return {};
    CollectOptions opts;
    if (!input.empty()) opts.input = input;
    // Bounds the run at 20 seconds, so a bridge that does not exit at end of input cannot hang the
    // tests.
    opts.limit = std::chrono::milliseconds(20000);
    auto done = collect(*child, opts);
    if (!done.ok()) return {};
    return {done->out, done->err, done->status.code};
}

}  // namespace

TEST(BridgeIo, each_odd_line_gets_exactly_its_reply) {
    // The same reply is expected even when params is an array, so the bridge must not depend on
    // their shape.
    const std::string init_reply =
        R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"dunvikai","version":"1.0.0"}})";
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // What decides whether a valid request is answered is the presence of id, not its value: ping
    // without one gets nothing, while a null id gets a reply with null. Ids of any JSON type are
    // echoed unchanged, and jsonrpc may be missing from the request. A missing or non-string
    // method is treated as an empty name, hence the bare "method not found: ". An unknown tool is
    // different: it is a normal result with isError set, not a JSON-RPC error. Arrays and broken
    // JSON are dropped in silence.
    const Case cases[] = {
        {"ping", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
        {"notification", "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n", ""},
        {"initialized notification", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", ""},
        {"null id", "{\"id\":null,\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
        {"string id", "{\"id\":\"a-1\",\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":\"a-1\",\"result\":{}}\n"},
        {"fraction id", "{\"id\":1.5,\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"result\":{}}\n"},
        {"object id", "{\"id\":{\"k\":[1]},\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":[1]},\"result\":{}}\n"},
        {"no method", "{\"id\":2}\n", "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"method not found: \"}}\n"},
        {"unknown method", "{\"id\":3,\"method\":\"resources/list\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not found: resources/list\"}}\n"},
        {"method not a string", "{\"id\":3,\"method\":5}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not found: \"}}\n"},
        {"batch", "[{\"id\":1,\"method\":\"ping\"}]\n", ""},
        {"not JSON", "{\"id\":1,\n", ""},
        {"blank and space lines", "\n   \n\t\r\n", ""},
        {"spaces and CR around", "  {\"id\":4,\"method\":\"ping\"}  \r\n", "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n"},
        {"last line without newline", "{\"id\":5,\"method\":\"ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"},
        {"initialize with odd params", "{\"id\":6,\"method\":\"initialize\",\"params\":[1]}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":" + init_reply + "}\n"},
        {"tools/list without services", "{\"id\":7,\"method\":\"tools/list\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"tools\":[]}}\n"},
        {"tools/call without params", "{\"id\":8,\"method\":\"tools/call\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"unknown tool: \"}],\"isError\":true}}\n"},
        {"tools/call of an unknown tool", "{\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"read_text\"}}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"unknown tool: read_text\"}],\"isError\":true}}\n"},
        {"UTF-8 text passes through", "{\"id\":\"\xC3\xA9\",\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":\"\xC3\xA9\",\"result\":{}}\n"},
        // Not UTF-8: answered as a parse error, and the next line is still served.
        {"invalid UTF-8", "{\"id\":1,\"method\":\"\xFF\"}\n{\"id\":2,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error: line is not valid UTF-8\"}}\n"
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
        {"truncated UTF-8 sequence", "\xC3\n{\"id\":2,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error: line is not valid UTF-8\"}}\n"
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
        // Nested past any real message: refused while parsing, so dropped like
        // any line that is not JSON; the bridge lives on.
        {"nesting 50,000 deep", "{\"id\":" + std::string(50000, '[') + std::string(50000, ']') +
                                    ",\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
        {"replies in order", "{\"id\":1,\"method\":\"ping\"}\nnope\n{\"id\":2,\"method\":\"x\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"method not found: x\"}}\n"},
    };
    // Each case gets a fresh process, so no state passes between them. Output is compared whole,
    // which also catches an extra reply; standard error must stay empty, and reaching the end of
    // input must count as a normal exit.
    for (const auto& c : cases) {
        auto r = run_bridge({}, c.in);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.code, 0) << c.what;
    }
}

TEST(BridgeIo, version_flag_anywhere_prints_the_version_line) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The flag is matched exactly and in any position: "-V" works after "serve", but "--Version"
    // and "-v" are not version flags. With those the bridge ignores the argument and serves as
    // usual, which the answered ping proves.
    const Case cases[] = {
        {{"--version"}, "dunvikai-mcp 1.0.0\n"},
        {{"serve", "-V"}, "dunvikai-mcp 1.0.0\n"},
        {{"--Version"}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
        {{"-v", "x"}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
    };
    for (const auto& c : cases) {
        // The expected output chooses the input. A run that prints its version may exit without
        // reading, so it gets none and run_bridge uses the null device; the others need a ping to
        // show that they are serving.
        bool prints_version = c.out.starts_with("dunvikai-mcp ");
        auto r = run_bridge(c.args, prints_version ? "" : "{\"id\":1,\"method\":\"ping\"}\n");
        // The first argument labels a failure, so a row must have at least one.
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.code, 0) << c.args[0];
    }
}
