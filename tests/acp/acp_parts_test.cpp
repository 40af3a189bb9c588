// Session updates to events, metering, turn completion payloads, automatic
// approval, the agent's MCP configuration, and the agent's command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "acp/handshake.h"
#include "acp/mcp_servers.h"
#include "acp/notify.h"
#include "acp/session_actor.h"
#include "support/support.h"

namespace kd {
namespace {

// Entries count only with the unit "credit" and a numeric value. A bad duration is dropped without
// losing the credits.
TEST(Metering, sums_credit_entries_and_keeps_a_valid_duration) {
    struct Case {
        const char* params;
        // Empty means that parse_metering should return nothing at all, which differs from a total
        // of zero.
        std::optional<double> credits;
        std::optional<std::uint64_t> duration;
    };
    // The first case adds 1.5 and 2 to 3.5. In the fifth, the string "1" is skipped, so the total
    // is 1 and not 2, and the duration -4 is dropped, as is the fractional 2.5 in the sixth.
    std::vector<Case> cases = {
        {R"({"meteringUsage":[{"unit":"credit","value":1.5},{"unit":"credit","value":2}],"turnDurationMs":8000})", 3.5, 8000},
        {R"({"meteringUsage":[{"unit":"credit","value":0.5}]})", 0.5, std::nullopt},
        {R"({"meteringUsage":[{"unit":"token","value":5}]})", std::nullopt, std::nullopt},
        {R"({"meteringUsage":[]})", std::nullopt, std::nullopt},
        {R"({"meteringUsage":[{"unit":"credit","value":"1"},{"unit":"credit","value":1}],"turnDurationMs":-4})", 1, std::nullopt},
        {R"({"meteringUsage":[{"unit":"credit","value":1}],"turnDurationMs":2.5})", 1, std::nullopt},
        {R"([1,2])", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        auto m = parse_metering(Json::parse(c.params));
        // Has to stop the test on a mismatch: the lines below dereference both optionals on the
        // strength of this check.
        ASSERT_EQ(m.has_value(), c.credits.has_value()) << c.params;
        if (!m) continue;
        EXPECT_DOUBLE_EQ(m->credits, *c.credits) << c.params;
        EXPECT_EQ(m->duration_ms, c.duration) << c.params;
    }
}

// The row comes first: a view that has seen the event and then reads the
// cache must find the row there (the actor serves both in this order).
TEST(SessionUpdates, give_the_cache_row_then_at_most_one_event) {
    // The notification carries a "_meta" member beside the update, to show that the row keeps the
    // whole notification and not just the part the event is made from.
    auto ev = session_update_events(Json::parse(
        R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"},"_meta":{"m":1}})"));
    ASSERT_EQ(ev.size(), 2u);
    // Compared as text, so the order of the members is part of what is expected.
    EXPECT_EQ(std::get<UiCacheRow>(ev[0]).notification.dump(),
              R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"},"_meta":{"m":1}})");
    auto& u = std::get<UiToolCallUpdate>(ev[1]);
    EXPECT_EQ(u.tool_call_id, "t1");
    // The update has neither title nor content; the event holds null for both, which keeps
    // "absent" distinct from "empty".
    EXPECT_TRUE(u.title.is_null());
    EXPECT_TRUE(u.content.is_null());

    auto chunk = session_update_events(Json::parse(
        R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}}})"));
    ASSERT_EQ(chunk.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<UiCacheRow>(chunk[0]));
    EXPECT_EQ(std::get<UiChunk>(chunk[1]).text, "lo");

    // An image chunk still yields a chunk event, only with empty text, so the list has two entries
    // here as well.
    auto image = session_update_events(Json::parse(
        R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}}})"));
    ASSERT_EQ(image.size(), 2u);
    EXPECT_EQ(std::get<UiChunk>(image[1]).text, "");  // emits nothing

    // Thoughts are cached but have no event of their own, which is the "at most" in the test's
    // name.
    auto thought = session_update_events(Json::parse(
        R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}}})"));
    ASSERT_EQ(thought.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<UiCacheRow>(thought[0]));

    // This call leaves out kind, status and locations, so the values checked below are the
    // defaults: "other", "pending" and an empty array.
    auto call = session_update_events(Json::parse(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"c","title":"T"}})"));
    ASSERT_EQ(call.size(), 2u);
    auto& tc = std::get<UiToolCall>(call[1]);
    EXPECT_EQ(tc.kind, "other");
    EXPECT_EQ(tc.status, "pending");
    EXPECT_EQ(tc.locations, Json::array());
}

// An update carries only what changed: the event must not claim the other
// fields were cleared, or the transcript loses the call's name and status.
TEST(SessionUpdates, a_tool_call_update_event_carries_only_the_fields_the_update_has) {
    // The update is written without its "sessionUpdate" member, which the loop adds; the payload
    // is what the app should receive.
    struct Case {
        const char* update;
        const char* payload;
    };
    // The payloads also hold cwd and sessionId, which come from the arguments of emit_ui_event. In
    // the last case only the status survives: the title is null, the kind is a number and the
    // locations are an object instead of an array.
    std::vector<Case> cases = {
        {R"({"toolCallId":"t1","status":"completed"})", R"({"toolCallId":"t1","status":"completed","cwd":"/w","sessionId":"s"})"},
        {R"({"toolCallId":"t1","content":[{"type":"content","content":{"type":"text","text":"x"}}]})",
         R"({"toolCallId":"t1","cwd":"/w","sessionId":"s","content":[{"type":"content","content":{"type":"text","text":"x"}}]})"},
        {R"({"toolCallId":"t1","title":"Read a","kind":"read","status":"in_progress","locations":[{"path":"a"}]})",
         R"({"toolCallId":"t1","title":"Read a","kind":"read","status":"in_progress","locations":[{"path":"a"}],"cwd":"/w","sessionId":"s"})"},
        // Explicit nulls and members of the wrong type change nothing either.
        {R"({"toolCallId":"t1","title":null,"kind":7,"status":"failed","locations":{}})",
         R"({"toolCallId":"t1","status":"failed","cwd":"/w","sessionId":"s"})"},
    };
    for (auto& c : cases) {
        Json update = Json::parse(c.update);
        update["sessionUpdate"] = "tool_call_update";
        auto ev = session_update_events(Json{{"sessionId", "s"}, {"update", update}});
        test::RecordingApp app;
        // The cache row comes first in the list, so back() picks the event meant for the view.
        emit_ui_event(app, "/w", "s", ev.back());
        auto sent = app.events_named("agent://tool_call_update");
        ASSERT_EQ(sent.size(), 1u) << c.update;
        // Parsing and dumping the expected text evens out its formatting, while a missing or
        // additional member still shows as a difference.
        EXPECT_EQ(sent[0].payload.dump(), Json::parse(c.payload).dump()) << c.update;
    }
}

TEST(SessionUpdates, a_replay_reports_progress_at_1_and_every_25) {
    auto app = std::make_shared<test::RecordingApp>();
    auto [tx, rx] = channel<UiEvent>(64);
    NotificationContext ctx{std::move(tx), std::make_shared<MeteringSlot>(), std::make_shared<ReplayState>(), app, "/w", "s"};
    // Set before the first notification, since this flag is what keeps the rows in the replay
    // state and away from the channel.
    ctx.replay->replaying = true;
    // Sixty notifications reach the marks 1, 25 and 50 and stop short of 75, so three progress
    // events are expected.
    for (int i = 0; i < 60; ++i)
        handle_agent_notification(ctx, "session/update",
                                  Json{{"sessionId", "s"},
                                       {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}}}});
    std::vector<int> counts;
    for (auto& e : app->events_named("agent://resume_progress")) counts.push_back(e.payload["count"]);
    EXPECT_EQ(counts, (std::vector<int>{1, 25, 50}));
    // Progress events are thinned out, but the chunks are not: each of the 60 is sent to the app,
    // and each leaves one row in the replay state.
    EXPECT_EQ(app->events_named("agent://chunk").size(), 60u);
    EXPECT_EQ(ctx.replay->rows.size(), 60u);
    EXPECT_FALSE(rx.try_recv().has_value());  // nothing reaches the actor while replaying

    // Metering is stored even though the replay flag is still set.
    handle_agent_notification(ctx, "_kiro.dev/metadata", Json::parse(R"({"meteringUsage":[{"unit":"credit","value":2}]})"));
    // take() also empties the slot. Without that, the 2 credits would still be there for the last
    // check, which expects that the same parameters under another method name store nothing.
    EXPECT_DOUBLE_EQ(ctx.metering->take()->credits, 2);
    handle_agent_notification(ctx, "_other/metadata", Json::parse(R"({"meteringUsage":[{"unit":"credit","value":2}]})"));
    EXPECT_FALSE(ctx.metering->take().has_value());
}

TEST(TurnDone, payloads_by_outcome) {
    auto app = std::make_shared<test::RecordingApp>();
    // One slot serves all the cases, so metering left over from one turn would show up in the
    // payload of the next.
    MeteringSlot slot;
    struct Case {
        TurnOutcome outcome;
        std::optional<Metering> metering;
        std::string expected;
    };
    // The NaN credits are written as null, because JSON has no such number, yet the member stays.
    // An error detail is trimmed: " boom " becomes "boom", and one of blanks alone is left out.
    // Without metering, both credits and durationMs are absent. Whole credits print as 1.0 since
    // they are held as a double.
    std::vector<Case> cases = {
        {TurnCompleted{"end_turn"}, Metering{3.5, 8000},
         R"({"cwd":"/w","sessionId":"s","turnId":4,"stopReason":"end_turn","credits":3.5,"durationMs":8000})"},
        {TurnCompleted{"max_tokens"}, std::nullopt, R"({"cwd":"/w","sessionId":"s","turnId":4,"stopReason":"max_tokens"})"},
        {TurnCompleted{"end_turn"}, Metering{std::nan(""), std::nullopt},
         R"({"cwd":"/w","sessionId":"s","turnId":4,"stopReason":"end_turn","credits":null})"},
        // Turns that did not complete still book what they spent.
        {TurnCancelled{}, Metering{1, 1}, R"({"cwd":"/w","sessionId":"s","turnId":4,"stopReason":"cancelled","credits":1.0,"durationMs":1})"},
        {TurnErrored{"  \n"}, std::nullopt, R"({"cwd":"/w","sessionId":"s","turnId":4,"stopReason":"error"})"},
        {TurnErrored{" boom "}, Metering{0.25, std::nullopt}, R"({"cwd":"/w","sessionId":"s","turnId":4,"stopReason":"error","detail":"boom","credits":0.25})"},
        {TurnCrashed{std::nullopt}, Metering{1, 1}, R"({"cwd":"/w","sessionId":"s","turnId":4,"stopReason":"crashed","credits":1.0,"durationMs":1})"},
    };
    for (auto& c : cases) {
        // Clears the events of the case before, so that the count of one and the index 0 below
        // refer to this turn.
        app->clear();
        // Cases without metering leave the slot empty, as the check after the previous turn has
        // made sure.
        if (c.metering) slot.put(*c.metering);
        emit_turn_done(*app, "/w", "s", 4, c.outcome, slot);
        EXPECT_FALSE(slot.take().has_value());  // never carried into the next turn
        ASSERT_EQ(app->events().size(), 1u);
        EXPECT_EQ(app->events()[0].name, "agent://turn_done");
        EXPECT_EQ(app->events()[0].payload.dump(), c.expected);
    }
}

// The order of the options does not decide: allow_once wins even when allow_always is listed
// first, and allow_always is the fallback.
TEST(AutoApproval, prefers_a_one_time_grant) {
    struct Case {
        const char* options;
        std::optional<std::string> chosen;
    };
    // The last three cases choose nothing: a lone rejection is not taken, an id that is a number
    // or a kind that is merely similar ("allow_other") does not qualify, and an object in place of
    // the list has no options.
    std::vector<Case> cases = {
        {R"([{"optionId":"r","kind":"reject_once"},{"optionId":"o","kind":"allow_once"}])", "o"},
        {R"([{"optionId":"a","kind":"allow_always"},{"optionId":"o","kind":"allow_once"}])", "o"},
        {R"([{"optionId":"a","kind":"allow_always"},{"optionId":"r","kind":"reject_once"}])", "a"},
        {R"([{"optionId":"r","kind":"reject_once"}])", std::nullopt},
        {R"([{"optionId":5,"kind":"allow_always"},{"optionId":"o2","kind":"allow_other"}])", std::nullopt},
        {R"({"kind":"allow_once"})", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(auto_approval_option(Json::parse(c.options)), c.chosen) << c.options;
}

TEST(McpConfig, a_file_nested_past_the_limit_reads_as_no_servers) {
    // The brackets balance, so the text is well-formed JSON and depth is the only thing wrong with
    // it.
    std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // The depth sits inside one server's args here and makes up the whole text in the next check.
    // The last check drops the deep value and gets its server, so the surrounding shape is not the
    // cause.
    EXPECT_TRUE(parse_session_mcp_servers(R"({"mcpServers": {"a": {"command": "x", "args": )" + deep + "}}}").empty());
    EXPECT_TRUE(parse_session_mcp_servers(deep).empty());
    EXPECT_EQ(parse_session_mcp_servers(R"({"mcpServers": {"a": {"command": "x"}}})").size(), 1u);
}

// The input also holds both styles of comment, which the parser has to accept.
TEST(McpConfig, keeps_usable_enabled_servers_in_file_order) {
    auto servers = parse_session_mcp_servers(R"({
      // the user's servers
      "mcpServers": {
        "files": {"command": "mcp-files", "args": ["-v", 3, "x"], "env": {"A": "1", "B": 2, "C": null}},
        "both": {"url": "https://example.test/mcp", "command": "ignored", "headers": {"H": "v"}},
        "sse": {"url": "https://example.test/sse", "type": "sse"},
        "SSE": {"url": "https://example.test/up", "type": "SSE"},
        /* left out */
        "off": {"command": "x", "disabled": true},
        "on": {"command": "y", "disabled": "true", "args": "single"},
        "numeric-url": {"url": 5, "command": "z"},
        "nothing": {"type": "stdio"},
        "not-an-object": 4
      }})");
    // Nine entries of the ten would be too many: "off" is disabled, "nothing" has neither url nor
    // command, and "not-an-object" is a number, which leaves six. The indexes below follow the
    // file's order.
    ASSERT_EQ(servers.size(), 6u);
    auto& files = std::get<SessionMcpStdio>(servers[0]);
    // Members of the wrong type are dropped one by one, here the 3 in args and the number and null
    // in env, and the server itself stays.
    EXPECT_EQ(files.args, (std::vector<std::string>{"-v", "x"}));
    EXPECT_EQ(files.env, (StringPairs{{"A", "1"}}));
    // With both a url and a command, the url decides and the server is an HTTP one.
    EXPECT_EQ(std::get<SessionMcpHttp>(servers[1]).headers, (StringPairs{{"H", "v"}}));
    EXPECT_TRUE(std::holds_alternative<SessionMcpSse>(servers[2]));
    // The type is matched by exact case: "SSE" is not "sse", so this url is taken as plain HTTP.
    EXPECT_TRUE(std::holds_alternative<SessionMcpHttp>(servers[3]));
    // This server is kept because "disabled" is the string "true" and not a boolean. Its args are
    // a string instead of a list and count as none.
    EXPECT_TRUE(std::get<SessionMcpStdio>(servers[4]).args.empty());
    // A url that is not a string is passed over, so the command makes this a stdio server.
    EXPECT_EQ(std::get<SessionMcpStdio>(servers[5]).command, "z");
    for (const char* bad : {"", "  ", "{", "[]", R"({"mcpServers": []})"}) EXPECT_TRUE(parse_session_mcp_servers(bad).empty());
}

TEST(McpConfig, the_workspace_file_wins_over_the_users_even_when_empty) {
    test::TempDir dir;
    // Makes the temporary directory the home, so that the user's settings are read from there and
    // not from the account running the tests.
    test::ScopedHome home(dir.path());
    std::string ws = dir / "ws";
    test::sh("mkdir -p '" + dir.path() + "/.kiro/settings' '" + ws + "/.kiro/settings'");
    test::sh("echo '{\"mcpServers\":{\"g\":{\"command\":\"g\"}}}' > '" + dir.path() + "/.kiro/settings/mcp.json'");
    EXPECT_EQ(read_session_mcp_servers(Target::local(), ws).size(), 1u);  // only the user's file so far
    // The file exists but lists no servers. The result below is empty, so the two files are not
    // merged and "g" does not come through.
    test::sh("echo '{\"mcpServers\":{}}' > '" + ws + "/.kiro/settings/mcp.json'");
    EXPECT_TRUE(read_session_mcp_servers(Target::local(), ws).empty());
}

TEST(OfficeBridgeRecords, read_strictly_and_sent_without_their_forward) {
    // A record may be an object or an array with the fields in the order name, command, args, env;
    // the second record also shows that the forward may be left out.
    auto ok = read_office_bridge_launches(Json::parse(
        R"([{"name":"office","command":"/bin/office","args":["--x"],"env":[["K","V"]],"reverseForward":[41235,50712]},
            ["plain","/bin/p",[],[]]])"));
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].reverse_forward, std::make_pair(std::uint16_t(41235), std::uint16_t(50712)));
    EXPECT_FALSE((*ok)[1].reverse_forward);
    // The environment goes in as pairs and comes out as name and value objects, and the
    // reverseForward member is gone.
    EXPECT_EQ(mcp_servers_param(*ok, {})[0].dump(),
              R"({"name":"office","command":"/bin/office","args":["--x"],"env":[{"name":"K","value":"V"}]})");
    struct Bad {
        const char* json;
        const char* error;
    };
    // One bad field fails the whole read, and the text must name the cause. 70000 is refused
    // because a 16-bit port ends at 65535.
    for (auto b : std::vector<Bad>{
             {R"([{"command":"c","args":[],"env":[]}])", "missing field `name`"},
             {R"([{"name":"n","command":"c","args":[],"env":{"K":"V"}}])", "invalid type: map, expected a sequence"},
             {R"([7])", "invalid type: integer `7`, expected struct OfficeBridgeLaunch"},
             {R"([{"name":"n","command":"c","args":[],"env":[],"reverseForward":[70000,1]}])",
              "invalid value: integer `70000`, expected u16"},
         }) {
        auto r = read_office_bridge_launches(Json::parse(b.json));
        ASSERT_FALSE(r.ok()) << b.json;
        EXPECT_EQ(r.error().text, b.error);
    }
}

TEST(AgentCommand, over_ssh_the_keys_stay_off_the_line_and_forwards_follow_the_records) {
    OfficeBridgeLaunch with{"o1", "c", {}, {}, std::make_pair(std::uint16_t(41235), std::uint16_t(50712))};
    // Placed between two records that have forwards, to show that it adds no -R and leaves no gap.
    OfficeBridgeLaunch without{"o2", "c", {}, {}, std::nullopt};
    OfficeBridgeLaunch second{"o3", "c", {}, {}, std::make_pair(std::uint16_t(1), std::uint16_t(2))};
    auto cmd = agent_command(AgentSpawnRequest{"/home/u/it's here", Target::ssh("devbox"), {with, without, second},
                                               std::string("sk-secret"), std::string("claude 'x'")});
    ASSERT_TRUE(cmd.ok()) << cmd.error().text;
    EXPECT_EQ(cmd->program, "ssh");
    // Fourteen ssh arguments come first, then two -R pairs, then the host and the remote command
    // line: 20 in all. Hence the forwards at 14 to 17, the host at 18 and the line at 19.
    ASSERT_EQ(cmd->args.size(), 14u + 4 + 2);
    EXPECT_EQ(cmd->args[14], "-R");
    // In ssh's -R form the first port listens on the remote side and leads to the last one on this
    // machine.
    EXPECT_EQ(cmd->args[15], "41235:127.0.0.1:50712");
    EXPECT_EQ(cmd->args[17], "1:127.0.0.1:2");
    EXPECT_EQ(cmd->args[18], "devbox");
    const std::string& line = cmd->args[19];
    // A search from the end limited to position 0 can match only at the start, so this tests a
    // prefix.
    EXPECT_EQ(line.rfind(std::string(REMOTE_PATH_EXPORT), 0), 0u);
    // A single quote inside a quoted word is written by closing the quotes, adding an escaped
    // quote and opening them again. The key is read by the remote shell through cat, so the line
    // holds the command that fetches it and not its text.
    EXPECT_NE(line.find("cd '/home/u/it'\\''s here' && NO_COLOR=1 KIRO_API_KEY=\"$(cat "), std::string::npos) << line;
    EXPECT_NE(line.find("kiro-cli acp --trust-tools=fs_read,glob,grep,code,introspect,web_search,web_fetch --model='claude '\\''x'\\'''"),
              std::string::npos)
        << line;
    // Arguments can show up in process listings, so the key must be in none of them, the remote
    // line included.
    for (auto& a : cmd->args) EXPECT_EQ(a.find("sk-secret"), std::string::npos);

    // With neither key nor model, the line has no KIRO_API_KEY assignment between NO_COLOR=1 and
    // the program.
    auto bare = agent_command(AgentSpawnRequest{"/w", Target::ssh("devbox"), {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(bare.ok()) << bare.error().text;
    ASSERT_FALSE(bare->args.empty());
    EXPECT_NE(bare->args.back().find(" && NO_COLOR=1 kiro-cli acp --trust-tools=fs_read,glob,grep,code,introspect,"
                                     "web_search,web_fetch"),
              std::string::npos);
    // "web_fetch" has nine characters; ending on it means that no --model option follows the list
    // of tools.
    EXPECT_EQ(bare->args.back().substr(bare->args.back().size() - 9), "web_fetch");
}

TEST(AgentCommand, locally_the_key_goes_into_the_environment) {
    // The test tree's directory goes in front of the existing PATH, so its kiro-cli is found
    // before an installed one.
    std::string path = test::source_dir() + "/peers/kiro-cli:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    auto cmd = agent_command(AgentSpawnRequest{"/w", Target::local(), {}, std::string("sk-local"), std::nullopt});
    ASSERT_TRUE(cmd.ok()) << cmd.error().text;
    // The full list is compared, which also shows that neither the key nor a model option is among
    // the arguments.
    EXPECT_EQ(cmd->args, (std::vector<std::string>{"acp", "--trust-tools=fs_read,glob,grep,code,introspect,web_search,web_fetch"}));
    EXPECT_EQ(cmd->cwd, "/w");
    // Each flag turns true only if the variable is present with the right value, so a missing one
    // fails just like a wrong one.
    bool key = false, color = false;
    for (auto& [k, v] : cmd->env) {
        if (k == "KIRO_API_KEY") key = v == "sk-local";
        if (k == "NO_COLOR") color = v == "1";
    }
    EXPECT_TRUE(key);
    EXPECT_TRUE(color);
    // The model name has a space in it. The local arguments are a list with no shell line to quote
    // for, so it stays as it is within one argument, unlike in the ssh case.
    auto with_model = agent_command(AgentSpawnRequest{"/w", Target::local(), {}, std::nullopt, std::string("m 1")});
    ASSERT_TRUE(with_model.ok()) << with_model.error().text;
    ASSERT_FALSE(with_model->args.empty());
    EXPECT_EQ(with_model->args.back(), "--model=m 1");
}

}  // namespace
}  // namespace kd
