/*
 * Exercises the office tool server at three depths: the helpers that parse a surface name, check
 * arguments, build a command and shape an outcome; single requests through handle_message, which
 * returns its reply; and lines through handle_line, whose replies go to a callback. A tool call is
 * looked up in its surface's list, checked against the schema's required names, numbered, and
 * handed to the bridge callback. That callback returns an Outcome, a callable which yields the
 * result JSON when run and may block until then. The concurrent tests hold outcomes back on
 * purpose and guard what the callbacks and the test body share with one mutex.
 */
#include "office_mcp/office_mcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "office_mcp/tool_schemas.h"

using namespace kd::office_mcp;

namespace {

// Returns a copy, so the entry outlives the list it was found in. A name that is not listed
// records a non-fatal failure and gives a null value, so the remaining cases of the caller still
// run.
json tool(OfficeSurface surface, const std::string& name) {
    for (const auto& t : tools_for_surface(surface))
        if (t["name"] == name) return t;
    ADD_FAILURE() << name;
    return {};
}

// Every request built here has id 1. That is enough for its callers, which drop the reply and look
// only at what reached the bridge.
json call(std::string_view name, json arguments) {
    json m = json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = 1;
    m["method"] = "tools/call";
    m["params"] = {{"name", name}, {"arguments", std::move(arguments)}};
    return m;
}


}  // namespace

TEST(OfficeMcp, surface_names_match_exactly) {
    EXPECT_EQ(parse_surface("excel"), OfficeSurface::excel);
    EXPECT_EQ(parse_surface("word"), OfficeSurface::word);
    EXPECT_EQ(parse_surface("powerpoint"), OfficeSurface::powerpoint);
    // The match is on the whole string and on case: a trailing space, a short form and the empty
    // string are all refused.
    for (auto bad : {"Word", "word ", "", "ppt", "EXCEL"}) EXPECT_FALSE(parse_surface(bad)) << bad;
}

TEST(OfficeMcp, required_arguments_are_checked_by_type) {
    struct Case {
        OfficeSurface surface;
        std::string tool;
        json arguments;
        // nullopt means the arguments pass; otherwise the exact text of the message.
        std::optional<std::string> error;
    };
    // Null, a wrong type and an empty string count as missing for a typed string, while an empty
    // array satisfies "slideIds" and the number 0 satisfies "slide". With "range" as "A1" and
    // "values" as "x", the first name passes and the second is reported, since a string is not an
    // array.
    const Case cases[] = {
        {OfficeSurface::excel, "read_range", json::object(), R"("range" (string) is required.)"},
        {OfficeSurface::excel, "read_range", {{"range", ""}}, R"("range" (string) is required.)"},
        {OfficeSurface::excel, "read_range", {{"range", 5}}, R"("range" (string) is required.)"},
        {OfficeSurface::excel, "read_range", {{"range", nullptr}}, R"("range" (string) is required.)"},
        {OfficeSurface::excel, "read_range", {{"range", "A1"}}, std::nullopt},
        // The first failing name wins, in "required" order.
        {OfficeSurface::excel, "set_range", json::object(), R"("range" (string) is required.)"},
        {OfficeSurface::excel, "set_range", {{"range", "A1"}, {"values", "x"}}, R"("values" (array) is required.)"},
        {OfficeSurface::excel, "set_conditional_format", {{"range", "A1"}, {"rule", json::array()}}, R"("rule" (object) is required.)"},
        {OfficeSurface::word, "read_paragraph", {{"index", "3"}}, R"("index" (number) is required.)"},
        {OfficeSurface::word, "read_paragraph", {{"index", 2.5}}, std::nullopt},
        // Untyped: any non-null value.
        {OfficeSurface::word, "set_paragraph_style", {{"target", 3}, {"style", "Heading 1"}}, std::nullopt},
        {OfficeSurface::word, "set_paragraph_style", {{"target", {{"index", 1}}}, {"style", "Heading 1"}}, std::nullopt},
        {OfficeSurface::word, "set_paragraph_style", {{"target", nullptr}, {"style", "x"}}, R"("target" is required.)"},
        {OfficeSurface::powerpoint, "read_slide", {{"slide", "id-7"}}, std::nullopt},
        {OfficeSurface::powerpoint, "read_slide", {{"slide", 0}}, std::nullopt},
        {OfficeSurface::powerpoint, "read_slide", json::object(), R"("slide" is required.)"},
        {OfficeSurface::powerpoint, "set_selected_slides", {{"slideIds", json::array()}}, std::nullopt},
        {OfficeSurface::powerpoint, "list_slides", json::object(), std::nullopt},
        {OfficeSurface::word, "batch", {{"commands", json::object()}}, R"("commands" (array) is required.)"},
        {OfficeSurface::word, "format_text", {{"format", {{"bold", true}}}}, std::nullopt},
        {OfficeSurface::excel, "read_table", {{"table", "T"}, {"includeHeaders", "yes"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check_required(tool(c.surface, c.tool), c.arguments), c.error) << c.tool << " " << c.arguments.dump();

    // A "type" this server does not know only asks for presence.
    json odd = json::parse(R"({"name":"x","inputSchema":{"type":"object","properties":{"n":{"type":"integer"}},"required":["n",7,"m"]}})");
    // "n" is declared as integer yet the string "text" satisfies it. The 7 in the required list is
    // no name and is passed over, so the first failure is "m"; having no entry under properties,
    // it is reported without a type.
    EXPECT_EQ(check_required(odd, {{"n", "text"}}), R"("m" is required.)");
    // false is a value like any other: only absence or null would make "m" missing.
    EXPECT_EQ(check_required(odd, {{"n", "text"}, {"m", false}}), std::nullopt);
}

TEST(OfficeMcp, commands_carry_only_declared_non_null_arguments_in_schema_order) {
    // The arguments are given out of order and with names that must not get through. "op" and
    // "commandId" come from the tool and the caller, not from the arguments; "left" is null and
    // "extra" is undeclared, so both go; slide, text and bold then follow the order of the schema
    // rather than that of the request.
    json t = tool(OfficeSurface::powerpoint, "add_text_box");
    json args = json::parse(R"({"bold":true,"op":"delete_slide","commandId":"evil","text":"Hi","left":null,"extra":1,"slide":2})");
    EXPECT_EQ(build_command(t, args, "mcp-9-0").dump(), R"({"op":"add_text_box","commandId":"mcp-9-0","slide":2,"text":"Hi","bold":true})");
    // This tool declares no properties, so even a plausible argument is dropped and only the two
    // fixed members remain.
    EXPECT_EQ(build_command(tool(OfficeSurface::excel, "list_sheets"), {{"sheet", "S"}}, "c").dump(), R"({"op":"list_sheets","commandId":"c"})");
}

TEST(OfficeMcp, outcomes_are_shaped_into_tool_results) {
    struct Case {
        std::string outcome;
        std::string result;
    };
    // The value is written out as JSON text, so the string hi keeps its quotes and a missing value
    // becomes null. Both flags count only as the boolean true: "ok" given as the string "true"
    // takes the error path, and "truncated" given as "yes" adds no _meta. A code or message that
    // is not a string falls back to "unknown" and to nothing, which gives "unknown: ". One row
    // needs the raw string delimiter j because its text holds a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    const Case cases[] = {
        {R"({"commandId":"c","ok":true,"value":"hi"})", R"({"content":[{"type":"text","text":"\"hi\""}]})"},
        {R"({"ok":true,"value":3})", R"({"content":[{"type":"text","text":"3"}]})"},
        {R"({"ok":true})", R"({"content":[{"type":"text","text":"null"}]})"},
        {R"({"ok":true,"value":[1],"truncated":true})", R"({"content":[{"type":"text","text":"[1]"}],"_meta":{"truncated":true}})"},
        {R"({"ok":true,"value":1,"truncated":"yes"})", R"({"content":[{"type":"text","text":"1"}]})"},
        {R"({"ok":"true","value":1})", R"({"content":[{"type":"text","text":"unknown: "}],"isError":true})"},
        {R"({"ok":false,"error":{"code":"E","message":"m","officeCode":"X"}})", R"j({"content":[{"type":"text","text":"E: m (office: X)"}],"isError":true})j"},
        {R"({"ok":false,"error":{"code":"E","message":"m"}})", R"({"content":[{"type":"text","text":"E: m"}],"isError":true})"},
        {R"({"ok":false,"error":{"code":7,"message":null}})", R"({"content":[{"type":"text","text":"unknown: "}],"isError":true})"},
        {R"({"ok":false})", R"({"content":[{"type":"text","text":"unknown: "}],"isError":true})"},
        {R"(null)", R"({"content":[{"type":"text","text":"unknown: "}],"isError":true})"},
        {R"("text")", R"({"content":[{"type":"text","text":"unknown: "}],"isError":true})"},
    };
    // Comparing dumps as text checks the order of the members as well as their values.
    for (const auto& c : cases) EXPECT_EQ(call_result_to_tool_result(json::parse(c.outcome)).dump(), c.result) << c.outcome;
}

TEST(OfficeMcp, requests_are_answered_by_id) {
    // The empty second argument is a server without a bridge, and the reply callback can do
    // nothing because handle_message hands its reply back directly.
    Server server(OfficeSurface::word, {}, [](const json&) {});
    struct Case {
        std::string request;
        std::optional<std::string> reply;
    };
    // Whether a reply is due depends on the id member being there: an id of null is answered, a
    // request without one is not, nor is a message that is an array. An unknown method is a
    // JSON-RPC error, but an unknown tool is a normal result marked isError. The call with
    // arguments [1] gets past the check since get_selection requires nothing, and fails only for
    // want of a bridge.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
        {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"id":"a","method":"initialize","params":{"protocolVersion":"1999"}})",
         R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"word","version":"1.0.0"}}})"},
        {R"({"id":2,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
        {R"({"id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: "}})"},
        {R"({"id":4,"method":"tools/call","params":{"name":"nope"}})", R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"Unknown tool: nope"}],"isError":true}})"},
        {R"({"id":5,"method":"tools/call","params":{"name":"get_selection","arguments":[1]}})",
         R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"office_unavailable: office bridge control channel unavailable"}],"isError":true}})"},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = server.handle_message(json::parse(c.request));
        // Both branches must have the same optional type, so the reply is turned into text first;
        // a missing reply stays nullopt and compares equal to a case that expects none.
        EXPECT_EQ(reply ? std::optional<std::string>(reply->dump()) : std::nullopt, c.reply) << c.request;
    }
}

TEST(OfficeMcp, command_counter_counts_checked_calls_only) {
    std::vector<std::string> ids;
    std::mutex lock;
    Server server(OfficeSurface::excel,
                  [&](const json& command) -> Server::Outcome {
                      std::lock_guard l(lock);
                      ids.push_back(command["commandId"]);
                      return [] { return json{{"ok", true}, {"value", nullptr}}; };
                  },
                  [](const json&) {});
    Server no_bridge(OfficeSurface::excel, {}, [](const json&) {});
    (void)server.handle_message(call("list_sheets", json::object()));
    (void)server.handle_message(call("no_such_tool", json::object()));
    (void)server.handle_message(call("read_range", json::object()));  // fails the check
    (void)server.handle_message(call("get_selection", json::object()));
    // Command ids carry the process id, so the expected text has to be built at run time.
    std::string prefix = "mcp-" + std::to_string(::getpid()) + "-";
    // Four calls are made and two are numbered: list_sheets takes 0, the unknown tool and
    // read_range without its range are turned away before a number is spent, and get_selection
    // takes 1.
    EXPECT_EQ(ids, (std::vector<std::string>{prefix + "0", prefix + "1"}));
}

TEST(OfficeMcp, a_waiting_tool_call_does_not_hold_up_other_requests) {
    // The outcome of the tool call blocks on this future until the test releases it. share() makes
    // it copyable, so the outcome can hold its own copy. The objects the callbacks refer to are
    // declared before the server, so they are destroyed after it.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex lock;
    std::vector<json> replies;
    std::condition_variable got;
    Server server(OfficeSurface::excel,
                  [&](const json&) -> Server::Outcome {
                      return [released] {
                          released.wait();
                          return json{{"ok", true}, {"value", "late"}};
                      };
                  },
                  [&](const json& reply) {
                      std::lock_guard l(lock);
                      replies.push_back(reply);
                      got.notify_all();
                  });
    server.handle_line(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"list_sheets"}})");
    server.handle_line(R"({"jsonrpc":"2.0","id":"fast","method":"ping"})");
    {
        std::unique_lock l(lock);
        // The only reply possible at this point is the ping's, as the other outcome is still
        // blocked. The time limit turns a server that answers strictly in turn into a failed
        // assertion here instead of an endless wait.
        ASSERT_TRUE(got.wait_for(l, std::chrono::seconds(5), [&] { return replies.size() == 1; }));
        EXPECT_EQ(replies[0]["id"], "fast");
    }
    EXPECT_EQ(server.calls_running(), 1u);
    // The release has to come before wait_idle, which would otherwise wait for a call that nothing
    // can finish.
    release.set_value();
    server.wait_idle();
    std::lock_guard l(lock);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["id"], "slow");
    EXPECT_EQ(replies[1]["result"]["content"][0]["text"], "\"late\"");
}

// Edits written back to back reach the bridge in the order they were read,
// numbered in that order, handed over on the reading thread; their outcomes
// may come in any order, each reply carrying its own request's id, and
// meanwhile ping is answered.
TEST(OfficeMcp, calls_reach_the_bridge_in_the_order_read_and_replies_come_as_outcomes_do) {
    constexpr int pairs = 50;
    // What the bridge saw for one call; the thread id shows which thread handed it over.
    struct Handed {
        std::string op, command_id;
        std::thread::id thread;
    };
    // One mutex guards the three containers below, and one condition variable announces both a
    // released outcome and a new reply. Waiters of both kinds share it, hence notify_all
    // throughout.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Handed> handed;
    // Looking up an id that is not there yet inserts false, so even a waiting outcome may change
    // the map and must hold the lock.
    std::map<std::string, bool> released;  // by commandId
    std::vector<json> replies;
    Server server(
        OfficeSurface::word,
        [&](const json& command) -> Server::Outcome {
            std::string id = command["commandId"];
            {
                std::lock_guard l(lock);
                handed.push_back({command["op"], id, std::this_thread::get_id()});
            }
            // The id is copied because the bridge callback has returned by the time the outcome
            // runs; the rest is taken by reference from the test body, which outlives the calls.
            return [&, id] {
                std::unique_lock l(lock);
                // Waiting gives the mutex up, so a hundred blocked outcomes do not keep the test
                // body or the reply callback from taking it.
                changed.wait(l, [&] { return released[id]; });
                return json{{"commandId", id}, {"ok", true}, {"value", id}};
            };
        },
        [&](const json& reply) {
            std::lock_guard l(lock);
            replies.push_back(reply);
            changed.notify_all();
        });
    std::string prefix = "mcp-" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < pairs; ++i) {
        // Request ids run 0, 1, 2 and so on, inserts on even numbers and formats on odd ones, so
        // each request id equals the number at the end of its command id. The checks below rely on
        // that match.
        server.handle_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(2 * i) +
                           R"(,"method":"tools/call","params":{"name":"insert_paragraph","arguments":{"text":"p"}}})");
        server.handle_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(2 * i + 1) +
                           R"(,"method":"tools/call","params":{"name":"format_text","arguments":{"format":{"bold":true}}}})");
    }
    server.handle_line(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})");
    {
        // Handed over before handle_line returned, in the order read.
        std::lock_guard l(lock);
        ASSERT_EQ(handed.size(), 2u * pairs);
        for (int i = 0; i < 2 * pairs; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(handed[i].op, i % 2 ? "format_text" : "insert_paragraph");
            EXPECT_EQ(handed[i].command_id, prefix + std::to_string(i));
            EXPECT_EQ(handed[i].thread, std::this_thread::get_id());
        }
        // No outcome has been released, so the single reply can only be the ping's, sent while all
        // hundred calls wait.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["id"], "ping");
    }
    EXPECT_EQ(server.calls_running(), 2u * pairs);
    // The outcomes come last call first; each reply goes out as its outcome does.
    for (int i = 2 * pairs - 1; i >= 0; --i) {
        std::unique_lock l(lock);
        released[prefix + std::to_string(i)] = true;
        changed.notify_all();
        // Counts the ping as well: for i = 99 it is 100 - 99 + 1 = 2, the ping and one call, and
        // for i = 0 it is 101. Waiting for each reply before releasing the next outcome is what
        // makes replies.back() the one just released.
        std::size_t want = 2u * pairs - i + 1;
        ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(5), [&] { return replies.size() == want; })) << i;
        EXPECT_EQ(replies.back()["id"], i);
        EXPECT_EQ(replies.back()["result"]["content"][0]["text"], "\"" + prefix + std::to_string(i) + "\"");
    }
    // A call still counts as running while its reply is being written, so the last one may not be
    // finished when its reply is seen.
    server.wait_idle();
}

// The bridge may fail a call and end the program (which waits for the calls
// running, then exits) as soon as the call is handed over, before the reading
// thread takes another step: the call already counts as running then, so its
// reply is written before the exit. The bridge here stands for that close.
TEST(OfficeMcp, a_call_runs_from_its_hand_over_until_its_reply_is_written) {
    // The callbacks are built before the server exists, so they reach it through this pointer,
    // which must be set before the first line is handled.
    Server* self = nullptr;
    // Left empty unless the bridge is called, which tells a missing hand-over from a count of
    // zero.
    std::optional<std::size_t> running_at_hand_over;
    std::mutex lock;
    std::vector<json> replies;
    std::vector<std::size_t> running_at_reply;
    Server server(OfficeSurface::excel,
                  [&](const json& command) -> Server::Outcome {
                      running_at_hand_over = self->calls_running();
                      // The failure is ready at once, so nothing delays the reply once the bridge
                      // returns.
                      json failed = {{"commandId", command["commandId"]}, {"ok", false},
                                     {"error", {{"code", "unknown"}, {"message", "control connection closed"}}}};
                      return [failed] { return failed; };
                  },
                  [&](const json& reply) {
                      std::lock_guard l(lock);
                      replies.push_back(reply);
                      running_at_reply.push_back(self->calls_running());
                  });
    self = &server;
    server.handle_line(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_selection"}})");
    // Read without the lock: the bridge runs on this thread, inside handle_line, and has returned
    // by now.
    ASSERT_TRUE(running_at_hand_over.has_value());
    EXPECT_EQ(*running_at_hand_over, 1u);
    server.wait_idle();
    std::lock_guard l(lock);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["result"]["content"][0]["text"], "unknown: control connection closed");
    // Still counted while its reply is written.
    EXPECT_EQ(running_at_reply, std::vector<std::size_t>{1u});
    // The count drops only after the reply callback is done, and wait_idle has waited for that.
    EXPECT_EQ(server.calls_running(), 0u);
}
