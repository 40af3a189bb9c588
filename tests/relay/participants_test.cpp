// Remote participants as the front end reports them: their records and tool
// modes, the folder tree they browse and the files they upload, the last two
// on the workspace's own target (this computer and the loopback SSH host).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "commands_fs/workspace.h"
#include "platform/base64.h"
#include "relay/relay.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

namespace {

Result<Json> call(const std::shared_ptr<RecordingApp>& app, const std::string& name, Json args) {
    return invoke_and_wait(name, args, app);
}

Json joined(const std::string& id, const std::string& path, bool edits) {
    return Json{{"clientId", id}, {"workspacePath", path}, {"workspaceName", "ws"}, {"allowRemoteEdits", edits}};
}

Json payloads(const RecordingApp& app, std::string_view name) {
    Json out = Json::array();
    for (const auto& e : app.events_named(name)) out.push_back(e.payload);
    return out;
}

const Json all_modes = Json::array({"read-only", "approve", "trust-all"});
const Json only_read = Json::array({"read-only"});

}  // namespace

TEST(Participants, a_participant_chooses_only_within_what_the_host_granted) {
    auto app = std::make_shared<RecordingApp>();
    ASSERT_EQ(outcome(call(app, "relay_client_joined", joined("c1", "/w", true))), "ok:null");
    EXPECT_EQ(payloads(*app, "relay://client_joined"),
              Json::array({Json{{"clientId", "c1"}, {"workspaceName", "ws"}, {"allowRemoteEdits", true}}}));

    const Json up_to_approve = Json::array({"read-only", "approve"});
    auto event = [](std::string mode, Json allowed, bool edits, std::string rejected = "", std::string reason = "") {
        Json e{{"clientId", "c1"}, {"mode", mode}, {"allowedModes", allowed}, {"allowRemoteEdits", edits}};
        if (!rejected.empty()) e["rejected"] = Json{{"mode", rejected}, {"reason", reason}};
        return e;
    };
    struct Case {
        std::string command;  // "mode" (relay_set_tool_mode) or "grant" (relay_set_client_grant)
        std::string mode;     // the mode asked for or granted
        bool edits;           // the host's switch passed along
        std::string result;
        Json event;           // null: none
        std::string stored;   // relay_get_client_mode afterwards
    };
    const Case cases[] = {
        // Before the host names a grant, its switch alone bounds the choice.
        {"mode", "approve", true, "ok:null", event("approve", all_modes, true), "approve"},
        {"grant", "approve", true, "ok:null", nullptr, "approve"},
        {"mode", "trust-all", true, "ok:null", event("approve", up_to_approve, true, "trust-all", "not_granted"), "approve"},
        {"grant", "trust-all", true, "ok:null", nullptr, "approve"},
        {"mode", "trust-all", true, "ok:null", event("trust-all", all_modes, true), "trust-all"},
        // The host's switch off: the record comes down to what the event says.
        {"mode", "trust-all", false, "ok:null", event("read-only", only_read, false, "trust-all", "remote_edits_disabled"), "read-only"},
        {"mode", "read-only", false, "ok:null", event("read-only", only_read, false), "read-only"},
        {"mode", "trust-all", true, "ok:null", event("trust-all", all_modes, true), "trust-all"},
        // A grant taken back takes the mode down with it.
        {"grant", "approve", true, "ok:null", event("approve", up_to_approve, true), "approve"},
        {"grant", "read-only", false, "ok:null", event("read-only", only_read, false), "read-only"},
        {"mode", "approve", true, "ok:null", event("read-only", only_read, true, "approve", "not_granted"), "read-only"},
        {"mode", "Read-Only", true, "err:Invalid tool mode: Read-Only", nullptr, "read-only"},
        {"mode", " approve", true, "err:Invalid tool mode:  approve", nullptr, "read-only"},
        {"mode", "", true, "err:Invalid tool mode: ", nullptr, "read-only"},
        {"grant", "Trust-All", true, "err:Invalid tool mode: Trust-All", nullptr, "read-only"},
    };
    for (const auto& c : cases) {
        app->clear();
        Result<Json> r = c.command == "mode"
            ? call(app, "relay_set_tool_mode", {{"clientId", "c1"}, {"mode", c.mode}, {"allowRemoteEdits", c.edits}})
            : call(app, "relay_set_client_grant", {{"clientId", "c1"}, {"grant", c.mode}, {"allowRemoteEdits", c.edits}});
        EXPECT_EQ(outcome(r), c.result) << c.command << " " << c.mode;
        EXPECT_EQ(payloads(*app, "relay://tool_mode"), c.event.is_null() ? Json::array() : Json::array({c.event})) << c.command << " " << c.mode;
        EXPECT_EQ(outcome(call(app, "relay_get_client_mode", {{"clientId", "c1"}})), "ok:\"" + c.stored + "\"") << c.command << " " << c.mode;
    }

    // A second join starts over: read-only, and no grant named yet.
    ASSERT_TRUE(call(app, "relay_client_joined", joined("c1", "/w", true)).ok());
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", {{"clientId", "c1"}})), "ok:\"read-only\"");
    app->clear();
    ASSERT_TRUE(call(app, "relay_set_tool_mode", {{"clientId", "c1"}, {"mode", "trust-all"}, {"allowRemoteEdits", true}}).ok());
    EXPECT_EQ(payloads(*app, "relay://tool_mode"), Json::array({event("trust-all", all_modes, true)}));

    // Unknown participants: no error where the front end fires and forgets, no event.
    app->clear();
    EXPECT_EQ(outcome(call(app, "relay_set_tool_mode", {{"clientId", "c9"}, {"mode", "approve"}, {"allowRemoteEdits", true}})), "ok:null");
    EXPECT_EQ(outcome(call(app, "relay_client_left", {{"clientId", "c9"}})), "ok:null");
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", {{"clientId", "c9"}})), "err:Client not found");
    EXPECT_EQ(outcome(call(app, "relay_set_client_grant", {{"clientId", "c9"}, {"grant", "approve"}, {"allowRemoteEdits", true}})), "err:Client not found");
    EXPECT_TRUE(app->events().empty());

    EXPECT_EQ(outcome(call(app, "relay_client_left", {{"clientId", "c1"}})), "ok:null");
    EXPECT_EQ(payloads(*app, "relay://client_left"), Json::array({Json{{"clientId", "c1"}}}));
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", {{"clientId", "c1"}})), "err:Client not found");
}

TEST(Participants, the_workspace_name_comes_from_the_workspace) {
    auto app = std::make_shared<RecordingApp>();
    struct Case {
        Json args;
        std::string want;
    } cases[] = {
        {{{"target", target_to_json(Target::ssh("build-box"))}, {"workspacePath", "/srv/x"}}, "build-box (remote)"},
        {{{"target", target_to_json(Target::local())}, {"workspacePath", "/home/u/Báo cáo/"}}, "Báo cáo"},
        {{{"target", target_to_json(Target::local())}, {"workspacePath", "/"}}, "Workspace"},
        {{{"target", target_to_json(Target::local())}}, "Workspace"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(call(app, "relay_get_workspace_name", c.args)), "ok:" + Json(c.want).dump()) << c.args;
}

TEST(Participants, upload_names_and_folders_are_checked_before_anything_else) {
    struct Case {
        std::string name;
        std::optional<std::string> folder;
        std::string want;  // "ok:<folders>|<name>" or "err:<text>"
    } cases[] = {
        {"a.txt", std::nullopt, "ok:|a.txt"},
        {"a.txt/", "docs//sub/./", "ok:docs/sub/|a.txt"},
        {"a.txt", ".", "ok:|a.txt"},
        {"docs/a.txt", std::nullopt, "err:invalid upload file name: docs/a.txt"},
        {"/a.txt", std::nullopt, "err:invalid upload file name: /a.txt"},
        {"C:a.txt", std::nullopt, "err:invalid upload file name: C:a.txt"},
        {"..", std::nullopt, "err:invalid upload file name: .."},
        {"", std::nullopt, "err:invalid upload file name: "},
        {".env", std::nullopt, "err:uploads may not go into or create hidden entries: .env"},
        {"mcp.json", ".kiro/settings", "err:uploads may not go into or create hidden entries: .kiro"},
        {"a.txt", "/etc", "err:upload target path must be relative to the workspace"},
        {"a.txt", "\\\\server\\share", "err:upload target path must be relative to the workspace"},
        {"a.txt", "D:\\x", "err:upload target path must be relative to the workspace"},
        {"a.txt", "docs/../..", "err:upload target path may not contain '..'"},
        {"a.txt", "docs/../.git", "err:upload target path may not contain '..'"},
        {"a.txt", "docs/.git/..", "err:uploads may not go into or create hidden entries: .git"},
        // The name is judged first.
        {"x/y", "/etc", "err:invalid upload file name: x/y"},
    };
    for (const auto& c : cases) {
        auto plan = relay::plan_upload(c.name, c.folder);
        std::string got = "err:";
        if (plan) {
            got = "ok:";
            for (const auto& f : plan->folders) got += f + "/";
            got += "|" + plan->name;
        } else {
            got += plan.error().text;
        }
        EXPECT_EQ(got, c.want) << c.name << " in " << c.folder.value_or("<none>");
    }
}

namespace {

class OnTarget : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        if (GetParam() != Where::local) KD_NEED_SSHD(SshFixture::shared());
        ASSERT_TRUE(ws.ok()) << ws.why();
        root = ws / "Dự án";
        stdfs::create_directories(root);
    }
    // The participant joins with the workspace's own target.
    void join(const std::string& id, bool edits, const std::string& path = "") {
        ASSERT_TRUE(ws.call("relay_client_joined", joined(id, path.empty() ? root : path, edits)).ok());
    }
    Result<Json> tree(Json extra = Json::object()) {
        extra["clientId"] = "p";
        return ws.call("relay_get_folder_tree", extra);
    }
    Result<Json> upload(Json data, const std::string& id = "p") {
        return ws.call("relay_handle_upload", {{"clientId", id}, {"data", std::move(data)}});
    }

    TempDir home;
    ScopedHome scoped{home.path()};
    Workspace ws{GetParam()};
    std::string root;
};

Json file(const std::string& name) { return Json{{"name", name}, {"type", "file"}}; }
Json folder(const std::string& name, Json children = Json::array()) {
    return Json{{"name", name}, {"type", "folder"}, {"children", std::move(children)}};
}

}  // namespace

TEST_P(OnTarget, the_folder_tree_skips_sorts_and_stops_at_its_limits) {
    for (auto f : {"z/deep/deeper/deepest/bottom/x.txt", "Build/o.txt", "Node_Modules/m.js", "b.txt", "A", "a", "B",
                   "build/skip.txt", "node_modules/skip.js", ".env", "target/skip", "notes.md/ok"})
        put(root + "/" + f, "x");
    stdfs::create_directory_symlink(root + "/z", root + "/link-to-z");
    join("p", false);

    auto full = tree();
    ASSERT_TRUE(full.ok()) << full.error().text;
    EXPECT_EQ((*full)["rootName"], "Dự án");
    const Json want = Json::array({
        folder("Build", Json::array({file("o.txt")})),
        folder("Node_Modules", Json::array({file("m.js")})),
        folder("notes.md", Json::array({file("ok")})),
        folder("z", Json::array({folder("deep", Json::array({folder("deeper", Json::array({folder("deepest")}))}))})),
        file("A"), file("B"), file("a"), file("b.txt"), file("link-to-z"),
    });
    EXPECT_EQ((*full)["tree"], want);

    struct Case {
        Json args;
        Json want;
    } cases[] = {
        {{{"maxItems", 0}}, Json::array()},
        {{{"maxDepth", 0}, {"maxItems", 3}}, Json::array({folder("Build"), folder("Node_Modules"), folder("notes.md")})},
        // The root's own entries take the budget first.
        {{{"maxItems", 10}},
         Json::array({folder("Build", Json::array({file("o.txt")})), folder("Node_Modules"), folder("notes.md"),
                      folder("z"), file("A"), file("B"), file("a"), file("b.txt"), file("link-to-z")})},
        // Asking for a huge depth is held to the cap, not refused.
        {{{"maxDepth", 1000000}, {"maxItems", 1000000}}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = tree(c.args);
        ASSERT_TRUE(r.ok()) << c.args;
        if (c.want.is_null()) {
            EXPECT_EQ((*r)["tree"][3]["children"][0]["children"][0]["children"][0]["children"],
                      Json::array({folder("bottom", Json::array({file("x.txt")}))}));
        } else {
            EXPECT_EQ((*r)["tree"], c.want) << c.args;
        }
    }

    join("gone", false, root + "/missing");
    auto missing = ws.call("relay_get_folder_tree", {{"clientId", "gone"}});
    EXPECT_EQ(outcome(missing), "ok:" + Json({{"tree", Json::array()}, {"rootName", "missing"}}).dump());
    EXPECT_EQ(outcome(ws.call("relay_get_folder_tree", {{"clientId", "nobody"}})), "err:No relay session for client nobody");
}

TEST_P(OnTarget, uploads_stay_inside_and_never_replace_a_file) {
    join("p", true);
    const std::string b64 = base64_encode("hello");

    // New folders are made; an existing name gets the next free number.
    put(root + "/docs/report.txt", "old");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(outcome(upload({{"fileName", "report.txt"}, {"content", b64}, {"targetPath", "docs"}})), "ok:null");
    EXPECT_EQ(get(root + "/docs/report.txt"), "old");
    EXPECT_EQ(get(root + "/docs/report (1).txt"), "hello");
    EXPECT_EQ(get(root + "/docs/report (2).txt"), "hello");
    EXPECT_EQ(outcome(upload({{"fileName", "empty"}, {"content", ""}, {"targetPath", "new/deep"}})), "ok:null");
    EXPECT_EQ(get(root + "/new/deep/empty"), "");
    auto events = ws.app()->events_named("relay://file_uploaded");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].payload, Json({{"clientId", "p"}, {"fileName", "report.txt"}, {"path", root + "/docs/report (2).txt"}}));

    // A link inside the workspace leading out of it is never followed.
    const std::string outside = ws / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directory_symlink(outside, root + "/escape");
    struct Case {
        Json data;
        std::string want;
    } cases[] = {
        {{{"fileName", "x.txt"}, {"content", b64}, {"targetPath", "escape"}}, "err:upload path leads through a link: escape"},
        {{{"fileName", "x.txt"}, {"content", b64}, {"targetPath", "escape/sub"}}, "err:upload path leads through a link: escape"},
        {{{"fileName", "mcp.json"}, {"content", b64}, {"targetPath", ".kiro/settings"}}, "err:uploads may not go into or create hidden entries: .kiro"},
        {{{"fileName", ".kiro/settings/mcp.json"}, {"content", b64}}, "err:invalid upload file name: .kiro/settings/mcp.json"},
        {{{"fileName", "x.txt"}, {"content", "aGVsbG8"}}, "err:Failed to decode base64: "},
        {{{"fileName", "x.txt"}, {"content", b64}, {"targetPath", "docs/report.txt"}}, "err:Failed to create dir: "},
        {Json::array({{"fileName", "x"}}), "err:Missing fileName"},
        {{{"fileName", "x.txt"}}, "err:Missing content"},
    };
    for (const auto& c : cases) {
        auto r = upload(c.data);
        EXPECT_EQ(outcome(r).substr(0, c.want.size()), c.want) << c.data;
    }
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_FALSE(exists(root + "/.kiro"));
    EXPECT_FALSE(exists(root + "/x.txt"));

    // Nothing temporary is left behind, whatever failed.
    for (const auto& e : stdfs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().rfind(".kd-upload-", 0), std::string::npos) << e.path();

    // Uploads need edits: the host's switch at the join until the host names
    // a grant, then that grant; the participant's own mode request counts for nothing.
    const std::string refused = "err:This device paired with remote edits disabled, so it cannot upload files.";
    join("viewer", false);
    ASSERT_TRUE(ws.call("relay_set_tool_mode", {{"clientId", "viewer"}, {"mode", "trust-all"}, {"allowRemoteEdits", true}}).ok());
    EXPECT_EQ(outcome(upload({{"fileName", "y.txt"}, {"content", b64}}, "viewer")), refused);
    ASSERT_TRUE(ws.call("relay_set_client_grant", {{"clientId", "viewer"}, {"grant", "approve"}, {"allowRemoteEdits", true}}).ok());
    EXPECT_EQ(outcome(upload({{"fileName", "y.txt"}, {"content", b64}}, "viewer")), "ok:null");
    EXPECT_EQ(get(root + "/y.txt"), "hello");
    ASSERT_TRUE(ws.call("relay_set_client_grant", {{"clientId", "p"}, {"grant", "read-only"}, {"allowRemoteEdits", true}}).ok());
    EXPECT_EQ(outcome(upload({{"fileName", "z.txt"}, {"content", b64}})), refused);
    EXPECT_EQ(outcome(upload({{"fileName", "y.txt"}, {"content", b64}}, "nobody")), "err:No relay session for client nobody");
}

TEST(Participants, an_upload_over_the_size_cap_is_refused_before_decoding) {
    auto app = std::make_shared<RecordingApp>();
    TempDir dir;
    ASSERT_TRUE(call(app, "relay_client_joined", joined("p", dir.path(), true)).ok());
    std::string content(base64_encoded_len(64u << 20) + 4, 'A');
    EXPECT_EQ(outcome(call(app, "relay_handle_upload", {{"clientId", "p"}, {"data", {{"fileName", "big.bin"}, {"content", content}}}})),
              "err:file is too large to upload (>64 MB)");
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Targets, OnTarget, ::testing::Values(Where::local, Where::ssh),
                         [](const auto& info) { return info.param == Where::local ? "local" : "ssh"; });
