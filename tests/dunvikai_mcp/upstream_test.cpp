#include "dunvikai_mcp/upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "dunvikai_mcp/hosted_fixture.h"

using namespace kd;
using namespace kd::dunvikai_mcp;
using kd::test::HostedServices;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The limit counts bytes of the kept text, and the mark comes on top of it. In "h\xC3\xA9llo" the
// second character takes bytes 1 and 2: a limit of 2 would split it, so the cut moves back to "h",
// while a limit of 3 keeps it. Text that fits gets no mark, even when it is empty and the limit is
// 0.
TEST(Truncate, cuts_at_a_character_boundary_and_marks_the_cut) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    };
    // The UTF-8 bytes of the one-character ellipsis.
    const std::string ell = "\xE2\x80\xA6";
    const Case cases[] = {
        {std::string(300, 'a'), 300, std::string(300, 'a')},
        {std::string(301, 'a'), 300, std::string(300, 'a') + ell},
        {"h\xC3\xA9llo", 2, "h" + ell},
        {"h\xC3\xA9llo", 3, "h\xC3\xA9" + ell},
        {"hello", 0, ell},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.want) << c.text << " / " << c.max;
}

// Lines beginning with "data:" or "event:" make a body an event stream even under a JSON content
// type or none. A plain body is returned whatever its id, as "[1,2]" shows. In a stream, the event
// must carry the id with the same type (7 is not "7") and must not have a method, which would make
// it a request. Events that do not parse are passed over, so a stream without a match ends in its
// own error.
TEST(ParseRpcBody, finds_the_response_to_the_request_in_json_or_event_streams) {
    struct Case {
        const char* what;
        std::optional<std::string> content_type;
        std::string body;
        Json id;
        std::string want;  // compact JSON, or the error's beginning after "!"
    };
    const std::string sse = "text/event-stream";
    const Case cases[] = {
        {"plain JSON with white space", "application/json", " \n{\"id\":1,\"result\":{}}\n ", 1, R"({"id":1,"result":{}})"},
        {"plain JSON of any kind", "application/json", "[1,2]", 1, "[1,2]"},
        {"empty plain body", "application/json", "", Json(), "!bad JSON reply: "},
        {"not JSON", std::nullopt, "<html>", 1, "!bad JSON reply: "},
        {"event stream by content type", sse, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\n\n", 1,
         R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})"},
        {"JSON content type but data lines", "application/json", "data: {\"id\":3,\"result\":2}\n\n", 3, R"({"id":3,"result":2})"},
        {"event: first, no content type", std::nullopt, "  event: message\r\ndata: {\"id\":1,\"error\":{\"code\":1}}\r\n\r\n", 1,
         R"({"id":1,"error":{"code":1}})"},
        {"a data line after other text", std::nullopt, ": comment\ndata: {\"id\":1,\"result\":true}", 1, R"({"id":1,"result":true})"},
        {"notifications before the response are skipped", sse,
         "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
         "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
         "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"ok\":1}}\n\n",
         7, R"({"jsonrpc":"2.0","id":7,"result":{"ok":1}})"},
        {"a response to another id is skipped", sse,
         "data: {\"id\":6,\"result\":\"old\"}\n\ndata: {\"id\":7,\"result\":\"mine\"}\n\n", 7, R"({"id":7,"result":"mine"})"},
        {"a server request with our id is not a response", sse,
         "data: {\"id\":7,\"method\":\"sampling/createMessage\"}\n\ndata: {\"id\":7,\"result\":1}\n\n", 7, R"({"id":7,"result":1})"},
        {"string ids match exactly", sse, "data: {\"id\":\"7\",\"result\":1}\n\ndata: {\"id\":7,\"result\":2}\n\n", 7,
         R"({"id":7,"result":2})"},
        {"data lines of one event are joined", sse, "data: {\"id\":1,\ndata: \"result\":5}\n\n", 1, R"({"id":1,"result":5})"},
        {"only notifications", sse, "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n", 1,
         "!no JSON-RPC data frame in SSE response"},
        {"unparsable data skipped", sse, "data: {oops\n\ndata:\n\ndata: {\"id\":1,\"result\":0}", 1, R"({"id":1,"result":0})"},
        {"empty event stream", sse, "", 1, "!no JSON-RPC data frame in SSE response"},
    };
    for (const auto& c : cases) {
        auto r = parse_rpc_body(c.content_type, c.body, c.id);
        // Errors are compared by their beginning, because the rest comes from the parser.
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_THAT(r.error().text, StartsWith(c.want.substr(1))) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
            EXPECT_EQ(r->dump(), c.want) << c.what;
        }
    }
}

namespace {

std::vector<std::string> methods(const std::vector<Json>& posts) {
    std::vector<std::string> out;
    for (const auto& p : posts) out.push_back(p["body"].value("method", "?"));
    return out;
}

}  // namespace

class UpstreamAgainstStandIn : public ::testing::Test {
protected:
    static constexpr const char* key = "sk-upstream-test-key";
    HostedServices hosted{key, {{"sse", {"echo", "other"}, false}, {"json", {"echo"}, true}}};
};

// The same four posts are expected whether the service replies with an event stream or with plain
// JSON. The first call brings the handshake with it; the second adds a single request.
TEST_F(UpstreamAgainstStandIn, one_session_carries_ids_and_session_header_in_both_reply_forms) {
    for (const std::string name : {"sse", "json"}) {
        Upstream up(hosted.url(name), key);
        auto tools = up.list_tools();
        ASSERT_TRUE(tools.ok()) << tools.error().text;
        ASSERT_EQ(tools->size(), name == "sse" ? 2u : 1u);
        EXPECT_EQ((*tools)[0]["name"], "echo");
        auto called = up.call_tool("echo", Json{{"text", "hi"}});
        ASSERT_TRUE(called.ok()) << called.error().text;
        EXPECT_EQ((*called)["content"][0]["text"], name + "/echo {\"text\":\"hi\"}");

        auto posts = hosted.posts(name);
        ASSERT_EQ(methods(posts), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
        EXPECT_EQ(posts[0]["body"]["id"], 1);
        // A notification has no id and uses none up, so the listing after it gets 2 and the call
        // gets 3.
        EXPECT_FALSE(posts[1]["body"].contains("id"));
        EXPECT_EQ(posts[2]["body"]["id"], 2);
        EXPECT_EQ(posts[3]["body"]["id"], 3);
        EXPECT_EQ(posts[0]["body"]["params"]["protocolVersion"], "2024-11-05");
        // The first request cannot carry a session id, as the service hands it out in reply. From
        // the notification on, each post must repeat it.
        EXPECT_TRUE(posts[0]["sessionId"].is_null());
        ASSERT_TRUE(up.session_id().has_value());
        for (std::size_t i = 1; i < posts.size(); ++i) EXPECT_EQ(posts[i]["sessionId"], *up.session_id());
        for (const auto& p : posts) {
            EXPECT_EQ(p["authorization"], std::string("Bearer ") + key);
            EXPECT_EQ(p["accept"], "application/json, text/event-stream");
        }
    }
}

// A failed handshake leaves the object usable but not initialized, and the next call starts over.
// Id 1 is spent on the failed attempt, so the retry uses 2 and the listing 3. No initialized
// notification goes out between the two attempts.
TEST_F(UpstreamAgainstStandIn, a_failed_initialize_is_tried_again_with_the_next_id) {
    hosted.set("sse", {{"failStatus", 500}});
    Upstream up(hosted.url("sse"), key);
    auto first = up.list_tools();
    ASSERT_FALSE(first.ok());
    EXPECT_THAT(first.error().text, StartsWith("upstream HTTP 500: {\"jsonrpc\":\"2.0\",\"error\""));
    EXPECT_FALSE(up.initialized());
    // Status 0 switches the forced failure off again.
    hosted.set("sse", {{"failStatus", 0}});
    ASSERT_TRUE(up.list_tools().ok());
    auto posts = hosted.posts("sse");
    ASSERT_EQ(methods(posts), (std::vector<std::string>{"initialize", "initialize", "notifications/initialized", "tools/list"}));
    EXPECT_EQ(posts[0]["body"]["id"], 1);
    EXPECT_EQ(posts[1]["body"]["id"], 2);
    EXPECT_EQ(posts[3]["body"]["id"], 3);
}

TEST_F(UpstreamAgainstStandIn, errors_name_the_failing_step_and_never_the_key) {
    struct Case {
        const char* what;
        std::string url;
        std::string key;
        std::string starts;
        std::size_t requests;  // seen by the "sse" stand-in
    };
    std::string base = hosted.url("sse");
    const Case cases[] = {
        {"no key", base, "", "upstream HTTP 401: ", 1},
        {"wrong key", base, "sk-not-the-right-one", "upstream HTTP 401: ", 1},
        // A 404 without a session is not a forgotten session: no new attempt.
        {"wrong path", base.substr(0, base.size() - 4) + "/nope", key, "upstream HTTP 404: ", 1},
        {"nothing listening", kd::test::unreachable_url(), key, "upstream transport error: ", 0},
    };
    for (const auto& c : cases) {
        // The log grows over the cases, so the requests of one case are the difference to this
        // count. One request means the handshake was refused and nothing was sent after it.
        std::size_t before = hosted.posts("sse").size();
        Upstream up(c.url, c.key);
        auto r = up.call_tool("echo", Json::object());
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_THAT(r.error().text, StartsWith(c.starts)) << c.what;
        // An empty key is left out because each text contains the empty string, so the check could
        // not pass.
        if (!c.key.empty()) {
            EXPECT_THAT(r.error().text, ::testing::Not(HasSubstr(c.key))) << c.what;
        }
        auto posts = hosted.posts("sse");
        ASSERT_EQ(posts.size() - before, c.requests) << c.what;
        // Without a key the header is left off rather than sent with an empty value. The request
        // count is tested first, so back() is not called for a case that sent nothing.
        if (c.key.empty() && c.requests) {
            EXPECT_TRUE(posts.back()["authorization"].is_null()) << c.what;
        }
    }
}

// The service answers here, but with an error object in the reply. The prefix names the method,
// unlike "upstream HTTP", which stands for a refused request.
TEST_F(UpstreamAgainstStandIn, a_service_error_reply_is_reported_as_compact_json) {
    Upstream up(hosted.url("json"), key);
    auto r = up.call_tool("missing", Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, StartsWith("tools/call error: {\"code\":-32602,\"message\":"));
    EXPECT_THAT(r.error().text, HasSubstr("missing not found"));
}

TEST_F(UpstreamAgainstStandIn, a_forgotten_session_is_replaced_once_not_in_a_loop) {
    Upstream up(hosted.url("sse"), key);
    ASSERT_TRUE(up.call_tool("echo", Json::object()).ok());
    // A copy, since the session id inside the object is replaced by the next call.
    auto old_sid = *up.session_id();
    hosted.forget("sse");
    auto again = up.call_tool("echo", Json{{"n", 2}});
    // The caller sees a success: the refused call, the new handshake and the repeated call happen
    // inside call_tool().
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_NE(*up.session_id(), old_sid);

    // When even the fresh session is refused, the error comes back after a
    // single new attempt.
    auto posts_before = hosted.posts("sse").size();
    hosted.forget("sse");
    // The 404 now also meets the new handshake. The log must end with the refused call and one
    // initialize, and no second round.
    hosted.set("sse", {{"failStatus", 404}});
    auto refused = up.call_tool("echo", Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text, StartsWith("upstream HTTP 404: "));
    auto posts = hosted.posts("sse");
    std::vector<Json> tail(posts.begin() + static_cast<long>(posts_before), posts.end());
    EXPECT_EQ(methods(tail), (std::vector<std::string>{"tools/call", "initialize"}));
}

TEST_F(UpstreamAgainstStandIn, a_service_that_echoes_the_key_never_gets_it_into_an_error) {
    // The stand-in repeats the Authorization header in its error body; the key
    // "e" also stands inside the mask itself, which must not trap the masking.
    hosted.set("sse", {{"echoAuth", 401}});
    struct Case {
        std::string key;
        std::string want;
    };
    // The mask is applied to the finished message, its fixed beginning included: with the key "e",
    // "upstream" becomes "upstr[redacted]am". As "[redacted]" itself holds two of that letter,
    // searching the replaced text again would go on without end.
    const Case cases[] = {
        {key, R"(upstream HTTP 401: {"jsonrpc":"2.0","error":{"code":-32001,"message":"refused Authorization: Bearer [redacted]"},"id":null})"},
        {"e", R"(upstr[redacted]am HTTP 401: {"jsonrpc":"2.0","[redacted]rror":{"cod[redacted]":-32001,"m[redacted]ssag[redacted]":"r[redacted]fus[redacted]d Authorization: B[redacted]ar[redacted]r [redacted]"},"id":null})"},
    };
    for (const auto& c : cases) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto answer = done->get_future();
        // The call runs in a detached thread so the test can give up on it after 20 seconds. The
        // thread owns copies of the URL and key and shares the promise, so it does not refer to
        // the test's locals.
        std::thread([done, url = hosted.url("sse"), k = c.key] {
            Upstream up(url, k);
            auto r = up.call_tool("echo", Json::object());
            done->set_value(r.ok() ? std::string("ok") : r.error().text);
        }).detach();
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "masking the key " << c.key << " never ended";
            // Ends the process at once without running destructors, so the remaining tests do not
            // run either.
            std::_Exit(1);  // the looping thread cannot be stopped
        }
        EXPECT_EQ(answer.get(), c.want);
    }
}

// One limit covers the exchange from sending to the last byte of the body. The error tells how far
// it got: a transport error before the head, a body error after it. A session id in a head that
// did arrive is kept although the body then fails.
TEST_F(UpstreamAgainstStandIn, the_whole_exchange_has_one_deadline_and_the_head_counts_when_it_arrives) {
    using namespace std::chrono;
    // Far below the 4000 ms of the late head, so that case has to end by the deadline.
    const auto limit = milliseconds(1500);
    struct Case {
        const char* what;
        Json settings;
        std::string starts;
        bool session;  // the head's session id was kept
        std::string detail = "";
    };
    const Case cases[] = {
        {"late head", {{"delayMs", 4000}}, "upstream transport error: ", false},
        {"head, then nothing", {{"stallAfterHead", true}}, "read upstream body: ", true},
        {"head, then a trickle", {{"trickleMs", 100}}, "read upstream body: ", true},
        {"head, then a body past 10 MiB", {{"hugeBody", true}}, "read upstream body: ", true,
         "the reply body is larger than 10485760 bytes"},
    };
    for (const auto& c : cases) {
        hosted.set("json", c.settings);
        Upstream up(hosted.url("json"), key, limit);
        auto started = steady_clock::now();
        // post() is called directly, without the handshake the other calls bring, so a single
        // exchange is timed and its session id comes from this reply.
        auto r = up.post(Json{{"jsonrpc", "2.0"}, {"id", up.take_id()}, {"method", "ping"}});
        auto took = steady_clock::now() - started;
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_THAT(r.error().text, StartsWith(c.starts)) << c.what;
        // The detail is empty except in the last case, and an empty text is found in any error.
        EXPECT_THAT(r.error().text, HasSubstr(c.detail)) << c.what;
        // Twice the limit leaves room for a slow machine and still lies below the 4000 ms delay.
        EXPECT_LT(took, milliseconds(3000)) << c.what;
        EXPECT_EQ(up.session_id(), c.session ? std::optional<std::string>("stalled-session") : std::nullopt) << c.what;
        hosted.set("json", {{"delayMs", 0}, {"stallAfterHead", false}, {"trickleMs", 0}, {"hugeBody", false}});
        hosted.forget("json");
    }
}

// The depth limit must be reported in both reply forms. In an event stream this is an exception to
// passing over data that does not parse, which would otherwise end in the error about a missing
// data frame.
TEST_F(UpstreamAgainstStandIn, a_reply_nested_too_deep_is_refused_while_parsing) {
    for (const std::string name : {"json", "sse"}) {
        hosted.set(name, {{"deepResult", 100000}});
        Upstream up(hosted.url(name), key);
        auto r = up.call_tool("echo", Json::object());
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_THAT(r.error().text, StartsWith("bad JSON reply: nesting deeper than")) << name;
    }
}
