// Skills: the SKILL.md reader, and the three commands through the dispatcher
// on this machine and on the loopback SSH host (the session's target).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "chat/skills/skills.h"
#include "commands_fs/workspace.h"
#include "session/session.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

// The cases fix the reader's rules: keys match in any letter case, quotes and carriage returns go,
// ">" joins its lines with a space and "|" keeps line breaks, blank ones included. An empty value
// counts as absent, the last of two equal keys wins, and a header that is never closed leaves the
// whole text as the body. Bodies come back trimmed.
TEST(Skills, skill_md_front_matter) {
    struct Case {
        std::string text;
        std::optional<std::string> name, description;
        std::string body;
    } cases[] = {
        {"---\r\nName: Foo\r\nDESCRIPTION: 'Bar'\r\n---\r\nDo it.\r\n", "Foo", "Bar", "Do it."},
        {"---\nname: x\ndescription: >\n  one\n  two\nother: y\n---\nB", "x", "one two", "B"},
        {"---\ndescription: |\n  one\n\n  two\n---\nB", std::nullopt, "one\n\ntwo", "B"},
        {"---\nname: \"\"\ndescription:\n---\nB", std::nullopt, std::nullopt, "B"},
        {"  plain text\n", std::nullopt, std::nullopt, "plain text"},
        {"---\nname: open\nno end", std::nullopt, std::nullopt, "---\nname: open\nno end"},
        {"---\nname: a\nname: b\n---\n", "b", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto fm = parse_skill_md(c.text);
        EXPECT_EQ(fm.name, c.name) << c.text;
        EXPECT_EQ(fm.description, c.description) << c.text;
        EXPECT_EQ(fm.body, c.body) << c.text;
    }
    // What each carried text must walk the agent through.
    const std::vector<std::vector<std::string_view>> steps = {
        {"Node.js 22", "FFmpeg", "headless Chrome", "assets/", "preview"},
        {"hyperframes.json", "which one to open", "preview", "what to edit"},
    };
    // Row i of steps belongs to file i of the bundle, so a file added to the bundle needs a row
    // here at the same position. A fatal check, because the loop indexes both lists.
    ASSERT_EQ(builtin_skill_bundle().files.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& f = builtin_skill_bundle().files[i];
        auto fm = parse_skill_md(f.text);
        // Each bundled text must carry a name, and that name must equal its folder in the bundle.
        EXPECT_EQ(*fm.name + "/SKILL.md", f.path);
        EXPECT_FALSE(fm.description.value_or("").empty());
        // A plain, case-sensitive search, so rewording a bundled text can fail here.
        for (auto words : steps[i]) EXPECT_NE(fm.body.find(words), std::string::npos) << f.path << ": " << words;
    }
}

namespace {

// The parameter says which machine the workspace lives on; the tests below run unchanged for both.
class SkillCommands : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ws.ok()) << ws.why();
        // The user-scope folder lies in the home of the workspace's machine, not in the temporary
        // home member below. It is emptied before and after each test so that skills of one test
        // do not show up in the next.
        user = ws.home() + "/.kiro/skills";
        std::error_code ec;
        stdfs::remove_all(user, ec);
        ws.app()->session_state().set_session(ws.target(), "", std::nullopt);
    }
    // Runs even when SetUp stopped at its assertion; user is then still empty and nothing is
    // removed.
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(user, ec);
    }
    Result<Json> call(const std::string& name, Json args) { return invoke_and_wait(name, args, ws.app()); }

    // The order of these members matters: scoped needs the path of home, and ws is built once the
    // home is switched and destroyed before it is switched back.
    TempDir home;
    ScopedHome scoped{home.path()};
    Workspace ws{GetParam()};
    std::string user;
};

}  // namespace

TEST_P(SkillCommands, listing_prefers_the_workspace_and_orders_by_name) {
    // The quote and the space in the folder name check that paths reach the target machine intact.
    const std::string w = ws / "it's w";
    // Of the user skills only beta is to be listed. The copy of shared loses to the workspace,
    // front-only has no instructions, .hidden and node_modules are skipped by folder name, and
    // no-file has no SKILL.md.
    put(user + "/beta/SKILL.md", "---\nname: beta\n---\nuser beta");
    put(user + "/shared/SKILL.md", "user copy");
    put(user + "/front-only/SKILL.md", "---\nname: x\n---\n");
    put(user + "/.hidden/SKILL.md", "hidden");
    put(user + "/node_modules/SKILL.md", "hidden");
    put(user + "/no-file/readme.md", "x");
    put(w + "/.kiro/skills/shared/SKILL.md", "---\nname: Alpha\ndescription: d\n---\nworkspace copy");
    auto r = call("list_skills", {{"workspace", w}});
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(r->size(), 2u) << r->dump();
    // The id is the folder and the name comes from the header. Sorting goes by name: "Alpha"
    // precedes "beta", although the id "shared" would come after it. Comparing whole dumps makes
    // an extra field fail too.
    EXPECT_EQ((*r)[0].dump(), Json({{"id", "shared"}, {"name", "Alpha"}, {"description", "d"},
                                    {"instructions", "workspace copy"}, {"origin", "workspace"},
                                    {"path", w + "/.kiro/skills/shared/SKILL.md"}, {"canonical", false}})
                                  .dump());
    EXPECT_EQ((*r)[1]["id"], "beta");
    EXPECT_EQ((*r)[1]["origin"], "user");
}

TEST_P(SkillCommands, the_bundle_installs_and_goes_per_scope) {
    const std::string w = ws / "w";
    stdfs::create_directories(w);
    // Asks again at each call, so a check sees the state left by the command just before it.
    auto survey = [&] { return (*call("survey_canonical_skills", {{"workspace", w}}))[0]; };
    EXPECT_EQ(survey()["installed"], false);
    EXPECT_EQ(survey()["label"], "Tạo video HyperFrames");
    // Without a scope the switch acts on the workspace, as the two flags below show. One bundle
    // name stands for two skill folders, ending in -start and -resume.
    ASSERT_EQ(outcome(call("set_skill_enabled", {{"workspace", w}, {"name", "dunvikai-hyperframes"}, {"enabled", true}})),
              "ok:null");
    auto s = survey();
    EXPECT_EQ(s["workspaceInstalled"], true);
    EXPECT_EQ(s["globalInstalled"], false);
    EXPECT_EQ(get(w + "/.kiro/skills/dunvikai-hyperframes-start/SKILL.md"), builtin_skill_bundle().files[0].text);
    auto listed = call("list_skills", {{"workspace", w}});
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["canonical"], true);

    // The global scope needs no workspace, so an empty one is accepted here; the first error case
    // below shows the opposite for the default scope.
    ASSERT_EQ(outcome(call("set_skill_enabled",
                           {{"workspace", ""}, {"name", "dunvikai-hyperframes"}, {"enabled", true}, {"scope", "global"}})),
              "ok:null");
    EXPECT_EQ(survey()["globalInstalled"], true);
    EXPECT_TRUE(exists(user + "/dunvikai-hyperframes-resume/SKILL.md"));
    ASSERT_EQ(outcome(call("set_skill_enabled", {{"workspace", w}, {"name", "dunvikai-hyperframes"}, {"enabled", false}})),
              "ok:null");
    EXPECT_FALSE(exists(w + "/.kiro/skills/dunvikai-hyperframes-start"));
    // Still installed, because the global copy remains: either scope is enough for this flag.
    EXPECT_EQ(survey()["installed"], true);
    // Removing what is not there is fine.
    EXPECT_EQ(outcome(call("set_skill_enabled", {{"workspace", w}, {"name", "dunvikai-hyperframes"}, {"enabled", false}})),
              "ok:null");

    // In order: the default scope with no workspace open, a name that is no bundle, and a scope in
    // the wrong letter case, which is refused instead of falling back to the workspace.
    struct Case {
        Json args;
        std::string want;
    } errors[] = {
        {{{"workspace", ""}, {"name", "dunvikai-hyperframes"}, {"enabled", true}},
         "err:No workspace open for workspace-scoped skill toggle"},
        {{{"workspace", w}, {"name", "other"}, {"enabled", true}, {"scope", "global"}}, "err:Unknown skill: other"},
        {{{"workspace", w}, {"name", "dunvikai-hyperframes"}, {"enabled", true}, {"scope", "Global"}},
         "err:Invalid skill scope (expected 'global' or 'workspace')"},
    };
    for (const auto& c : errors) EXPECT_EQ(outcome(call("set_skill_enabled", c.args)), c.want);
}

// The label becomes part of the test name and must be unique. Anything but local is labelled
// "ssh", so a third target needs its own label here.
INSTANTIATE_TEST_SUITE_P(Targets, SkillCommands, ::testing::Values(Where::local, Where::ssh),
                         [](const auto& info) { return info.param == Where::local ? "local" : "ssh"; });
