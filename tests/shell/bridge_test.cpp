/*
 * Checks the text protocol between the page and the shell in both directions. Page text goes
 * through parse_bridge_message, which yields an invocation, a count of closed listeners or an
 * error; reply_text, event_text and event_batch build the text that goes back. Replies are taken
 * apart by split_reply and event batches are parsed back as JSON, so the tests compare meaning as
 * well as bytes. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace kd::shell {
namespace {

// A reply text split into its parts: r<id>:<kind><body>.
struct ReplyParts {
    std::uint64_t id;
    char kind;
    std::string body;
};
// The id is what stands between the leading letter and the first colon, so "r77:sa:b" gives 77,
// 's' and "a:b"; later colons stay in the body. The text must hold a colon with a kind letter
// after it, as reply_text writes it.
ReplyParts split_reply(const std::string& text) {
    auto colon = text.find(':');
    EXPECT_EQ(text[0], 'r');
    return {std::stoull(text.substr(1, colon - 1)), text[colon + 1], text.substr(colon + 2)};
}

TEST(Bridge, repeated_members_reach_the_argument_readers) {
    // The line break sits in an ordinary literal beside the raw one, because inside a raw literal
    // a backslash and an n would stay two characters.
    auto r = parse_bridge_message("c9:" R"({"path":"/w","target":{"kind":"ssh","host":"a","host":"b"}})" "\nlist_dir");
    // get_if returns null for a null pointer as well as for another alternative, so a parse error
    // and a message of another kind both end at the assertion below.
    auto* inv = std::get_if<BridgeInvoke>(std::get_if<BridgeMessage>(&r));
    ASSERT_NE(inv, nullptr);
    const Json& target = inv->args["target"];
    // A lookup by name would find one member at most, so the object is walked and counted: "a" and
    // "b" must both still be there under the same key.
    std::size_t hosts = 0;
    for (auto it = target.begin(); it != target.end(); ++it) hosts += it.key() == "host";
    EXPECT_EQ(hosts, 2u) << target.dump();
}

// An id counts only as a positive decimal number that fits: c0, c-1, c+1, c1x and the twenty-digit
// one are all answered to 0. Once the id is read, a later failure carries it: an array as
// arguments (4), cut-off JSON (5), no line break before a command (6), nesting 300 deep (8).
TEST(Bridge, parses_invocations_and_listener_counts) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t error_id;  // the id an error is answered to, 0 for none
    } cases[] = {
        {"c1:{}\nlist_ssh_hosts", true, 0},
        {"c3:null\nget_session", true, 0},
        {R"({"closeListeners":2})", true, 0},
        {"c4:[1]\nx", false, 4},
        {"c5:{\"a\":", false, 5},
        {"c6:{}", false, 6},
        {"c0:{}\nx", false, 0},
        {"c-1:{}\nx", false, 0},
        {"c+1:{}\nx", false, 0},
        {"c:{}\nx", false, 0},
        {"c1x:{}\nx", false, 0},
        {"c99999999999999999999:{}\nx", false, 0},
        {"c7", false, 0},
        // The envelope of calls is no longer JSON.
        {R"({"id":1,"cmd":"list_ssh_hosts","args":{}})", false, 0},
        {R"({"closeListeners":-1})", false, 0},
        {R"({"closeListeners":1e12})", false, 0},
        {R"([1,2])", false, 0},
        {"not json", false, 0},
        {"", false, 0},
        // The page's text is bounded in depth like any outside JSON.
        {"c8:{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}\nx", false, 8},
    };
    for (const auto& c : cases) {
        auto r = parse_bridge_message(c.text);
        auto* err = std::get_if<BridgeParseError>(&r);
        EXPECT_EQ(err == nullptr, c.ok) << c.text;
        if (err) {
            EXPECT_EQ(err->id, c.error_id) << c.text;
        }
    }
    auto r = parse_bridge_message("c9:" R"({"cwd":"/w","mcpServers":[]})" "\nagent_start");
    // std::get throws on the wrong alternative, so a parse that fails here ends the test instead
    // of reading a wrong object.
    auto& inv = std::get<BridgeInvoke>(std::get<BridgeMessage>(r));
    EXPECT_EQ(inv.id, 9u);
    EXPECT_EQ(inv.command, "agent_start");
    EXPECT_EQ(inv.args["cwd"], "/w");
    // The command is everything after the first line break, whatever it holds.
    auto odd = parse_bridge_message("c10:{\"s\":\"a\\nb\"}\nplugin:x|y\nz: {}");
    auto& odd_inv = std::get<BridgeInvoke>(std::get<BridgeMessage>(odd));
    // The "\\n" inside the JSON string is an escape, not a line break, so the first real break is
    // the one after the closing brace; the second belongs to the command.
    EXPECT_EQ(odd_inv.command, "plugin:x|y\nz: {}");
    EXPECT_EQ(odd_inv.args["s"], "a\nb");
    auto bare = parse_bridge_message("c2:null\nget_session");
    // A call with null arguments reaches its command as an object, so a command can look up
    // members without a check for null.
    EXPECT_TRUE(std::get<BridgeInvoke>(std::get<BridgeMessage>(bare)).args.is_object());
    auto close = parse_bridge_message(R"({"closeListeners":3})");
    EXPECT_EQ(std::get<BridgeCloseListeners>(std::get<BridgeMessage>(close)).count, 3);
}

// Kinds s and x carry a string raw, for success and failure; j and e carry JSON for the same two
// outcomes. The NUL row gives its length, 3, because a plain literal would end at the NUL. The row
// with the invalid byte splits its literal, because "\xffb" would be read as one longer hex
// escape. The two bytes C0 80 become two replacement characters, one for each.
TEST(Bridge, replies_carry_strings_raw_and_other_values_as_json) {
    Json value = Json::object();
    value["text"] = "quote \" backslash \\ line\n</script> \xE2\x80\xA8 đã";
    struct Case {
        bool ok;
        Json value;
        char kind;
        std::string body;  // empty: the body is the value's JSON
    } cases[] = {
        {true, Json("plain đã \xE2\x80\xA8 text"), 's', "plain đã \xE2\x80\xA8 text"},
        {true, Json(""), 's', ""},
        {false, Json("Command x not found"), 'x', "Command x not found"},
        {true, value, 'j', ""},
        {false, value, 'e', ""},
        {true, Json(nullptr), 'j', "null"},
        {true, Json(42), 'j', "42"},
        // A NUL or an invalid byte cannot travel raw: JSON, with the byte replaced.
        {true, Json(std::string("a\0b", 3)), 'j', "\"a\\u0000b\""},
        {true, Json(std::string("a\xff" "b")), 'j', "\"a\xEF\xBF\xBD" "b\""},
        {false, Json(std::string("\xC0\x80")), 'e', "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        auto parts = split_reply(reply_text(77, c.ok, c.value));
        EXPECT_EQ(parts.id, 77u);
        EXPECT_EQ(parts.kind, c.kind) << c.value.dump();
        // An empty expected body means the reply is parsed and compared as a value, except for
        // kind s, where the empty string is itself the body and Json::parse would throw on it.
        if (!c.body.empty() || c.kind == 's') EXPECT_EQ(parts.body, c.body);
        else EXPECT_EQ(Json::parse(parts.body), c.value);
    }
}

TEST(Bridge, event_batches_keep_their_order_and_payloads) {
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        Json payload = Json::object();
        payload["seq"] = i;
        payload["text"] = "chunk \"" + std::to_string(i) + "\"\n";
        // The middle event has another name, so an order that changed would show in the names as
        // well as in seq.
        texts.push_back(event_text(i == 1 ? "window://drag_drop" : "agent://chunk", payload));
    }
    // The views point into texts, which must outlive them and not grow while they are used.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    Json batch = Json::parse(event_batch(views));
    ASSERT_EQ(batch.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(batch[i]["payload"]["seq"], i);
        EXPECT_EQ(batch[i]["payload"]["text"], "chunk \"" + std::to_string(i) + "\"\n");
    }
    EXPECT_EQ(batch[1]["event"], "window://drag_drop");
    // With no events the result is still a JSON array the page can parse.
    EXPECT_EQ(event_batch({}), "[]");
}

TEST(Bridge, a_batch_carries_what_fits_and_at_least_one_event) {
    // Members of 100 bytes: a batch of n is 1 + 101 n bytes.
    const std::string member(100, 'x');
    struct Case {
        std::size_t waiting;
        std::size_t max_bytes;
        std::size_t count;
    };
    // The 1 is the opening bracket, and each member adds its 100 bytes plus a comma or the closing
    // bracket. With 909 bytes a ninth member would need 910, so the count drops to 8, which takes
    // 809.
    const Case cases[] = {
        {0, 1000, 0},    // nothing waits
        {3, 1000, 3},    // all fit
        {20, 1000, 9},   // 1 + 9 * 101 = 910 fits, 10 do not
        {20, 910, 9},    // exactly full
        {20, 909, 8},
        {5, 10, 1},      // one larger than a batch still goes, alone
    };
    for (const auto& c : cases) {
        std::vector<std::string> waiting(c.waiting, member);
        EXPECT_EQ(event_batch_count(waiting, c.max_bytes), c.count) << c.waiting << " " << c.max_bytes;
        std::vector<std::string_view> views(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(c.count));
        // A lone event is left out of the size check because it may exceed the limit: in the last
        // row it makes 102 bytes where 10 are allowed.
        if (c.count > 1) EXPECT_LE(event_batch(views).size(), c.max_bytes);
    }
    // A flood's backlog: 8 MiB of terminal output waiting goes in batches the
    // page parses within a frame.
    std::vector<std::string> flood(128, std::string(64 * 1024, 'y'));
    std::size_t n = event_batch_count(flood, event_batch_max_bytes);
    std::vector<std::string_view> views(flood.begin(), flood.begin() + static_cast<std::ptrdiff_t>(n));
    // A count of 0 would pass the size check below with an empty batch and leave the backlog
    // waiting for good.
    EXPECT_GT(n, 0u);
    EXPECT_LE(event_batch(views).size(), event_batch_max_bytes);
    // Bounds the constant itself, so raising it past 1 MiB fails here even though the batches
    // still respect it.
    EXPECT_LE(event_batch_max_bytes, 1024u * 1024u);
}

// The ASCII runs put the deciding bytes well past the start: after sixteen plain letters a lone
// continuation byte must still be refused.
TEST(Bridge, utf8_check) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string(1000, 'a') + "đã", true},
        {"\xF0\x9F\x98\x80 emoji", true},
        {"\xE2\x80", false},           // cut short
        {"\xC0\xAF", false},           // overlong
        {"\xED\xA0\x80", false},       // a surrogate
        {"\xF4\x90\x80\x80", false},   // past U+10FFFF
        {std::string(16, 'b') + "\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// The prefix is compared with its case, so "Plugin:" is an ordinary command name.
TEST(Bridge, facility_names) {
    EXPECT_TRUE(is_facility_call("plugin:dialog|open"));
    EXPECT_FALSE(is_facility_call("list_ssh_hosts"));
    EXPECT_FALSE(is_facility_call("Plugin:dialog|open"));
}

}  // namespace
}  // namespace kd::shell
