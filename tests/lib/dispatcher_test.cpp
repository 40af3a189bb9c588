#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "lib/dispatcher.h"
#include "support/support.h"

using namespace kd;

TEST(CommandTable, names_are_unique_and_match_exactly) {
    std::set<std::string_view> seen;
    for (const auto& c : command_table()) {
        EXPECT_TRUE(seen.insert(c.name).second) << "duplicate " << c.name;
        EXPECT_NE(c.handler, nullptr) << c.name;
        EXPECT_EQ(find_command(c.name), &c);
    }
    EXPECT_NE(find_command("list_ssh_hosts"), nullptr);
}

std::string source_text(const std::string& rel) {
    const char* root = std::getenv("KD_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + rel);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& re) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

// The table and the front end's wrappers are two halves of one list: a name
// only the page knows fails at run time with "not found", and a name only the
// table knows is a door nobody uses. A wrapper may run ahead of the native
// side only for a command the table lists as not built yet (a commented row).
TEST(CommandTable, holds_exactly_the_commands_the_front_end_sends) {
    if (!std::getenv("KD_SOURCE_DIR")) GTEST_SKIP() << "KD_SOURCE_DIR not set";
    const auto sent = matches(source_text("web/src/models/commands.ts"),
                              std::regex(R"(\bcall(?:<[^(]*>)?\(\s*'([a-z0-9_]+)')"));
    ASSERT_GT(sent.size(), 10u) << "the wrapper pattern no longer matches web/src/models/commands.ts";
    const auto unbuilt = matches(source_text("src/lib/command_table.cpp"), std::regex(R"re(//\s*\{"([a-z0-9_]+)")re"));

    // No wrapper calls these: nothing in the page opens extra windows yet, and
    // the workspace name is the relay's question, not the page's.
    const std::set<std::string> native_only = {"new_window", "relay_get_workspace_name"};
    std::set<std::string> unsent, unknown;
    for (const auto& c : command_table()) {
        std::string name(c.name);
        if (!sent.count(name) && !native_only.count(name)) unsent.insert(name);
        EXPECT_FALSE(unbuilt.count(name)) << name << " is both built and listed as not built";
    }
    for (const auto& name : sent)
        if (!find_command(name) && !unbuilt.count(name)) unknown.insert(name);
    EXPECT_EQ(unsent, std::set<std::string>{}) << "in the table, sent by no wrapper";
    EXPECT_EQ(unknown, std::set<std::string>{}) << "sent by a wrapper, neither in the table nor listed as not built";
}

TEST(Dispatcher, unknown_names_are_not_found_with_the_name_as_called) {
    auto app = std::make_shared<test::RecordingApp>();
    for (std::string name : {"List_ssh_hosts", "list_ssh_hosts ", "nope", ""}) {
        auto r = invoke_and_wait(name, Json::object(), app);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().text, "Command " + name + " not found");
    }
}

TEST(Dispatcher, every_call_is_answered_exactly_once) {
    int answers = 0;
    {
        Call call{"nope", Json::object(), false, std::make_shared<test::RecordingApp>(),
                  Reply([&](bool, const Json&) { ++answers; })};
        EXPECT_FALSE(invoke_handler(call));
        EXPECT_EQ(answers, 0);  // the caller of invoke_handler answers the unknown name
    }
    EXPECT_EQ(answers, 1);  // ...or the dropped reply does
    Reply r([&](bool ok, const Json& v) {
        ++answers;
        EXPECT_TRUE(ok);
    });
    r.resolve(Json(1));
    r.reject("late");
    EXPECT_EQ(answers, 2);
}

TEST(Dispatcher, list_ssh_hosts_ignores_extra_members_and_reads_the_config) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    test::sh("mkdir -p '" + home.path() + "/.ssh' && printf 'Host *\\nHost web web2\\n  HostName 10.0.0.7\\nHost bare\\n' > '" +
             home.path() + "/.ssh/config'");
    auto app = std::make_shared<test::RecordingApp>();
    auto r = invoke_and_wait("list_ssh_hosts", Json::parse(R"({"junk":1})"), app);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->dump(), R"([{"name":"web","hostname":"10.0.0.7"},{"name":"bare","hostname":null}])");
}

TEST(TargetStep, the_command_target_wins_over_the_session_and_task_failures_are_worded) {
    auto app = std::make_shared<test::RecordingApp>();
    app->session_state().set_session(Target::ssh("session-host"), std::string("k"), std::nullopt);
    auto echo = [](const Target& t) -> Result<Json> { return Json(target_id(t)); };
    auto own = resolve_target(*app, Target::local(), echo);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->get<std::string>(), "local");
    auto session = resolve_target(*app, std::nullopt, echo);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->get<std::string>(), "ssh:session-host");
    auto failing = resolve_target(*app, std::nullopt, [](const Target&) -> Result<Json> { throw std::runtime_error("x"); });
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().text, "target task failed: task panicked: x");
    auto body_error = resolve_target(*app, std::nullopt, [](const Target&) -> Result<Json> { return Error("not a directory: /x"); });
    EXPECT_EQ(body_error.error().text, "not a directory: /x");
}
