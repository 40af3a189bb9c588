// An agent session on this machine gets the hosted-services bridge and the
// user's configured servers: the stand-in agent lists and calls their tools
// through them, a service switched off is gone from the next session, and
// the hosted key never shows in the session's log lines or events cache.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "auth/accounts.h"
#include "commands_agent/agent_fixture.h"
#include "commands_fs/workspace.h"
#include "dunvikai_mcp/dunvikai_mcp.h"
#include "dunvikai_services/dunvikai_services.h"
#include "platform/process.h"
#include "session/session.h"
#include "session_cache/session_cache.h"

namespace kd::test {
namespace {

constexpr const char* k_key = "dk-hosted-SECRET-4711";

// A node program that prints one JSON line when ready and ends with its input.
struct NodePeer {
    Child child;
    Json ready;
    explicit NodePeer(std::vector<std::string> args) {
        ProcessCommand cmd;
        cmd.program = "node";
        cmd.args = std::move(args);
        cmd.in = cmd.out = Stdio::piped;
        auto c = Child::spawn(cmd);
        if (!c) return;
        child = std::move(*c);
        // Parsing without exceptions turns a cut-off or malformed line into a discarded value,
        // which is not an object.
        ready = Json::parse(read_line(child.stdout_fd(), 20000), nullptr, false);
    }
    ~NodePeer() {
        // The closed input is the peer's cue to end; the group kill then covers a peer that
        // ignores it and any children, and the wait reaps the process.
        child.close_stdin();
        child.kill_group();
        (void)child.wait();
    }
};

// Ends each chunk with a bar, so a comparison also checks where one chunk stops and the next
// begins: "tools: echo" and "http-fix: hi" give "tools: echo|http-fix: hi|". A payload without
// text still adds its bar.
std::string chunk_text(const RecordingApp& app) {
    std::string out;
    for (const auto& c : payloads(app, "agent://chunk")) out += c.value("text", std::string()) + "|";
    return out;
}

class BridgeSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = AgentWorld::get().home;
        certs = home + "/hosted-certs";
        // The certificates must exist before the hosted peer starts, since it is given their
        // directory.
        sh("node " + source_dir() + "/peers/hosted-mcp/certs.mjs " + certs);
        ::setenv("KELVRA_DUNVIK_CA_FILE", (certs + "/ca.pem").c_str(), 1);
        ::setenv("KELVRA_DUNVIK_HOSTED_DOMAIN", "dunvikai.localhost", 1);
        // The peer is given the same key that the stored account holds below. Its ready line also
        // supplies the host map for the environment, so it has to be up before that variable is
        // set.
        hosted = new NodePeer({source_dir() + "/peers/hosted-mcp/main.mjs", certs,
                               Json{{"bearer", k_key}, {"services", "all"}}.dump()});
        ::setenv("KELVRA_DUNVIK_HOSTED_HOSTS", hosted->ready["hosts"].dump().c_str(), 1);
        http_fixture = new NodePeer({source_dir() + "/peers/mcp-fixtures/http-server.mjs", "http-fix"});
        Creds c;
        c.account = StoredAccount{"user@kelvra.test", "sk-agent", k_key, std::nullopt};
        ASSERT_TRUE(save_creds(c).ok());
        install_tool_services();
        set_local_bridge_program(std::getenv("KD_APP"));
    }
    static void TearDownTestSuite() {
        delete hosted;
        delete http_fixture;
        set_local_bridge_program(std::nullopt);
    }

    // The value returned is the session id. Callers pass it on where a string is expected, through
    // the JSON library's implicit conversion, which throws if the value is not a string.
    Result<Json> start(const std::shared_ptr<RecordingApp>& app, const std::string& cwd) {
        app->session_state().set_session(Target::local(), "sk-agent", std::nullopt);
        return call(app, "agent_start", Json{{"cwd", cwd}});
    }
    // Returns once the turn is done, so the chunks can be read straight afterwards. A failed
    // assertion leaves only this helper; the calling test goes on.
    void prompt(const std::shared_ptr<RecordingApp>& app, const std::string& cwd, const std::string& sid, size_t turn) {
        ASSERT_TRUE(call(app, "agent_prompt", Json{{"cwd", cwd}, {"sessionId", sid}, {"text", "go"}}).ok());
        ASSERT_TRUE(wait_event(*app, "agent://turn_done", nullptr, 30000));
        (void)turn;
    }

    static inline std::string home, certs;
    static inline NodePeer* hosted = nullptr;
    static inline NodePeer* http_fixture = nullptr;
};

TEST_F(BridgeSession, the_agent_reaches_hosted_and_configured_tools) {
    ASSERT_TRUE(hosted->ready.is_object()) << "the hosted stand-in did not start";
    ASSERT_TRUE(http_fixture->ready.is_object());
    const std::string cwd = fresh_workspace(home, "ws-bridge");
    // The hand-made entry points at a host under the hosted domain set for the suite. The list
    // expected below leaves it out, as the bridge already serves that service.
    Json mcp = {{"mcpServers",
                 {{"stdio-fix", {{"command", "node"}, {"args", {source_dir() + "/peers/mcp-fixtures/stdio-server.mjs", "stdio-fix"}}}},
                  {"hand-made-hosted", {{"url", "https://ocr.dunvikai.localhost/mcp"}}},
                  {"http-fix", {{"url", http_fixture->ready["url"]}}}}}};
    std::filesystem::create_directories(cwd + "/.kiro/settings");
    // The leading comment line makes this more than strict JSON, so the reader has to accept
    // comments. The temporary stream closes at the end of the statement, which puts the file on
    // disk before the session starts.
    std::ofstream(cwd + "/.kiro/settings/mcp.json") << "// mine\n" << mcp.dump(2);

    write_scenario(home, Json::parse(R"({"sessionId": "sess-bridge", "turns": [
        [{"mcp": {"list": "dunvikai"}}],
        [{"mcp": {"call": {"server": "dunvikai", "tool": "dunvikai-ocr__extract_text", "arguments": {"file": "a.png"}}}}],
        [{"mcp": {"list": "stdio-fix"}}, {"mcp": {"call": {"server": "http-fix", "tool": "echo", "arguments": {"text": "hi"}}}}]
      ]})"));
    auto app = new_app();
    auto sid = start(app, cwd);
    ASSERT_TRUE(sid.ok()) << sid.error().text;

    auto news = received(home, "session/new");
    ASSERT_EQ(news.size(), 1u);
    std::vector<std::string> names;
    for (const auto& s : news[0]["params"]["mcpServers"]) names.push_back(s["name"]);
    // Order counts: the bridge comes first, then the user's servers as the file lists them.
    EXPECT_EQ(names, (std::vector<std::string>{"dunvikai", "stdio-fix", "http-fix"}));
    const Json& bridge = news[0]["params"]["mcpServers"][0];
    EXPECT_EQ(bridge["command"], std::getenv("KD_APP"));
    EXPECT_EQ(bridge["args"], Json::array({"dunvikai-mcp"}));
    // The hosted tool's name must already stand on the agent's command line, before any turn has
    // run.
    auto argv = received(home, "initialize")[0]["params"]["argv"].dump();
    EXPECT_NE(argv.find("dunvikai-ocr__extract_text"), std::string::npos) << argv;

    for (size_t t = 0; t < 3; ++t) {
        // Events of the previous turn go first; otherwise its turn_done could satisfy the next
        // wait and its chunks would mix into the text.
        app->clear();
        prompt(app, cwd, *sid, t);
        std::string text = chunk_text(*app);
        if (t == 0) {
            EXPECT_NE(text.find("tools: "), std::string::npos) << text;
            EXPECT_NE(text.find("dunvikai-ocr__extract_text"), std::string::npos) << text;
            EXPECT_NE(text.find("dunvikai-mediasearch__search_stock_music"), std::string::npos) << text;
        } else if (t == 1) {
            // The prefixed name comes back as service and tool, parted at the double underscore,
            // with the arguments unchanged.
            EXPECT_EQ(text, "dunvikai-ocr/extract_text {\"file\":\"a.png\"}|");
        } else {
            EXPECT_EQ(text, "tools: echo|http-fix: hi|");
        }
    }
    ASSERT_TRUE(call(app, "agent_stop", Json{{"cwd", cwd}, {"sessionId", *sid}}).ok());

    // Switched off in the side panel: the next session neither lists nor trusts it.
    auto off = call(app, "mcp_set_server_enabled",
                    Json{{"workspace", cwd}, {"name", "dunvikai-ocr"}, {"enabled", false}, {"target", {{"kind", "local"}}}});
    ASSERT_EQ(outcome(off), "ok:false");
    write_scenario(home, Json::parse(R"({"sessionId": "sess-bridge-2", "turns": [[{"mcp": {"list": "dunvikai"}}]]})"));
    auto app2 = new_app();
    auto sid2 = start(app2, cwd);
    ASSERT_TRUE(sid2.ok()) << sid2.error().text;
    prompt(app2, cwd, *sid2, 0);
    std::string text = chunk_text(*app2);
    // Another service must still be listed, or an empty list would satisfy the check after it.
    EXPECT_NE(text.find("dunvikai-slides__render_deck"), std::string::npos) << text;
    EXPECT_EQ(text.find("dunvikai-ocr__"), std::string::npos) << text;
    EXPECT_EQ(received(home, "initialize")[0]["params"]["argv"].dump().find("dunvikai-ocr__"), std::string::npos);
    ASSERT_TRUE(call(app2, "agent_stop", Json{{"cwd", cwd}, {"sessionId", *sid2}}).ok());

    // The key went to the bridge only: no log line and no cached event holds it.
    for (const auto* a : {app.get(), app2.get()})
        for (const auto& e : a->events()) EXPECT_EQ(e.payload.dump().find(k_key), std::string::npos) << e.name;
    std::string cache = session_cache_path();
    // Without the file, grep would fail too and the check below would pass without having searched
    // anything.
    ASSERT_TRUE(std::filesystem::exists(cache)) << cache;
    int st = 0;
    // grep exits with zero only on a match. The -a makes it search binary data as text, and the
    // star outside the quotes takes in files beside the cache whose names begin with its name.
    sh("grep -c -a '" + std::string(k_key) + "' '" + cache + "'* 2>/dev/null", &st);
    EXPECT_NE(st, 0) << "the events cache holds the hosted key";
}

TEST_F(BridgeSession, the_prewarm_keeps_exactly_what_it_fetched) {
    ASSERT_TRUE(hosted->ready.is_object());
    const std::string map = home + "/.kiro/settings/dunvikai-services.json";
    const std::string cache = *tool_cache_path();
    const std::string hosts = hosted->ready["hosts"].dump();
    // Leaves exactly two services on, so the expected tool lists stay short.
    for (const auto& s : hosted_services())
        ASSERT_TRUE(set_service_enabled(ServiceScope::global, std::nullopt, s.id,
                                        s.id == "dunvikai-research" || s.id == "dunvikai-reminder").ok());
    auto names = [&] {
        std::vector<std::string> out;
        Json doc = Json::parse(get(cache));
        for (const auto& t : doc["tools"]) out.push_back(t["name"]);
        // Sorted, so the comparisons don't depend on the order in which the tools were stored.
        std::sort(out.begin(), out.end());
        return out;
    };
    // One of the two unreachable: its old tools leave the cache.
    Json broken = hosted->ready["hosts"];
    // Nothing is expected to listen on this loopback port, so connecting fails.
    broken["dunvikai-reminder"] = "127.0.0.1:1";
    ::setenv("KELVRA_DUNVIK_HOSTED_HOSTS", broken.dump().c_str(), 1);
    // Seeds an old entry for the service that can't be reached now. One service still answers, so
    // the refresh replaces the whole list instead of carrying this entry over.
    put(cache, R"({"tools":[{"name":"dunvikai-reminder__list_reminders"}],"fetched_at":1})");
    prewarm_tool_cache(Target::local(), std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"dunvikai-research__get_basic_research_results",
                                                 "dunvikai-research__get_markdown_from_url"}));
    // Every enabled service unreachable: the file stays byte for byte.
    broken["dunvikai-research"] = "127.0.0.1:1";
    ::setenv("KELVRA_DUNVIK_HOSTED_HOSTS", broken.dump().c_str(), 1);
    // The raw text includes fetched_at, so even a rewrite with the same tools and a new time would
    // show.
    const std::string before = get(cache);
    prewarm_tool_cache(Target::local(), std::nullopt);
    EXPECT_EQ(get(cache), before);
    ::setenv("KELVRA_DUNVIK_HOSTED_HOSTS", hosts.c_str(), 1);
    // An SSH target fills nothing here.
    std::filesystem::remove(cache);
    // The cache was removed just before, so any write would bring the file back. Names under
    // .invalid are reserved and never resolve.
    prewarm_tool_cache(Target::ssh("nowhere.invalid"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(cache));
    // Everything switched off through the command: answered at once, and the
    // background refresh then says that nothing is offered.
    auto app = new_app();
    auto off = call(app, "mcp_set_all_servers_enabled", Json{{"enabled", false}, {"target", {{"kind", "local"}}}});
    ASSERT_TRUE(off.ok()) << off.error().text;
    EXPECT_EQ(off->size(), 2u);
    // The command returns before its refresh has finished, and the cache file was removed above,
    // so reading it earlier could find nothing.
    wait_for_prewarm_idle();
    auto doc = Json::parse(get(cache));
    // Nothing enabled is a different case from nothing reachable: here an empty list is written,
    // where the unreachable case left the file alone.
    EXPECT_EQ(doc["tools"], Json::array());
    EXPECT_GE(doc["fetched_at"].get<std::uint64_t>(), dunvikai_mcp::now_unix_secs() - 60);
    // Drops the saved service choices, which would otherwise carry over to whatever uses this home
    // next.
    std::filesystem::remove(map);
}

}  // namespace
}  // namespace kd::test
