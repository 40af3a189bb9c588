#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace kd::shell {
namespace {

// The JSON a delivery script carries (the JS string literal is JSON too).
Json delivered(const std::string& script) {
    auto open = script.rfind("__kd_deliver(");
    auto lit = script.substr(open + 13, script.size() - open - 13 - 2);
    return Json::parse(Json::parse(lit).get<std::string>());
}

TEST(Bridge, repeated_members_reach_the_argument_readers) {
    auto r = parse_bridge_message(
        R"({"id":9,"cmd":"list_dir","args":{"path":"/w","target":{"kind":"ssh","host":"a","host":"b"}}})");
    auto* inv = std::get_if<BridgeInvoke>(std::get_if<BridgeMessage>(&r));
    ASSERT_NE(inv, nullptr);
    const Json& target = inv->args["target"];
    std::size_t hosts = 0;
    for (auto it = target.begin(); it != target.end(); ++it) hosts += it.key() == "host";
    EXPECT_EQ(hosts, 2u) << target.dump();
}

TEST(Bridge, parses_invocations_and_listener_counts) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t error_id;  // the id an error is answered to, 0 for none
    } cases[] = {
        {R"({"id":1,"cmd":"list_ssh_hosts","args":{}})", true, 0},
        {R"({"id":2,"cmd":"get_session"})", true, 0},
        {R"({"id":3,"cmd":"get_session","args":null})", true, 0},
        {R"({"closeListeners":2})", true, 0},
        {R"({"id":4,"cmd":"x","args":[1]})", false, 4},
        {R"({"id":5,"cmd":7})", false, 5},
        {R"({"id":0,"cmd":"x"})", false, 0},
        {R"({"id":-1,"cmd":"x"})", false, 0},
        {R"({"cmd":"x"})", false, 0},
        {R"({"closeListeners":-1})", false, 0},
        {R"([1,2])", false, 0},
        {"not json", false, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_bridge_message(c.text);
        auto* err = std::get_if<BridgeParseError>(&r);
        EXPECT_EQ(err == nullptr, c.ok) << c.text;
        if (err) {
            EXPECT_EQ(err->id, c.error_id) << c.text;
        }
    }
    auto r = parse_bridge_message(R"({"id":9,"cmd":"agent_start","args":{"cwd":"/w","mcpServers":[]}})");
    auto& inv = std::get<BridgeInvoke>(std::get<BridgeMessage>(r));
    EXPECT_EQ(inv.id, 9u);
    EXPECT_EQ(inv.command, "agent_start");
    EXPECT_EQ(inv.args["cwd"], "/w");
    auto bare = parse_bridge_message(R"({"id":2,"cmd":"get_session"})");
    EXPECT_TRUE(std::get<BridgeInvoke>(std::get<BridgeMessage>(bare)).args.is_object());
    auto close = parse_bridge_message(R"({"closeListeners":3})");
    EXPECT_EQ(std::get<BridgeCloseListeners>(std::get<BridgeMessage>(close)).count, 3);
}

TEST(Bridge, delivery_scripts_carry_replies_and_events_intact) {
    Json value = Json::object();
    value["text"] = "quote \" backslash \\ line\n</script> \xE2\x80\xA8 đã";
    Json r = delivered(reply_script(7, false, value));
    EXPECT_EQ(r["id"], 7);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["value"], value);

    Json e = delivered(event_script("window://drag_drop", Json::parse(R"({"paths":["/tmp/a b"],"position":{"x":1,"y":2}})")));
    EXPECT_EQ(e["event"], "window://drag_drop");
    EXPECT_EQ(e["payload"]["paths"][0], "/tmp/a b");

    // One invalid byte in a result must not lose the reply.
    Json bad = delivered(reply_script(8, true, Json(std::string("a\xff" "b"))));
    EXPECT_EQ(bad["id"], 8);
    EXPECT_TRUE(bad["value"].is_string());
}

TEST(Bridge, facility_names) {
    EXPECT_TRUE(is_facility_call("plugin:dialog|open"));
    EXPECT_FALSE(is_facility_call("list_ssh_hosts"));
    EXPECT_FALSE(is_facility_call("Plugin:dialog|open"));
}

}  // namespace
}  // namespace kd::shell
