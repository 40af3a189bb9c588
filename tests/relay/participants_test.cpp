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

// Runs one command by name and hands back its Result. The command's events stay recorded in `app`,
// so a test checks the reply first and then the events.
Result<Json> call(const std::shared_ptr<RecordingApp>& app, const std::string& name, Json args) {
    return invoke_and_wait(name, args, app);
}

// The key that events are expected to carry back in workspaceKey. The fixture further down uses
// this same key on both of its targets, so it names a room and says nothing about where the files
// are.
const std::string room = "local::/w";

// The workspace name is always "ws", which the expected client_joined payload relies on. `edits`
// is the host's switch as it stands at the join.
Json joined(const std::string& id, const std::string& path, bool edits, const std::string& workspace = room) {
    return Json{{"workspaceKey", workspace}, {"clientId", id},       {"workspacePath", path},
                {"workspaceName", "ws"},     {"allowRemoteEdits", edits}};
}

// A participant is found by the pair of room and client id. Passing another `workspace` with the
// same id must reach a different record, or none.
Json who(const std::string& id, const std::string& workspace = room) {
    return Json{{"workspaceKey", workspace}, {"clientId", id}};
}

// Copies `base` and lays `extra` over it, so a key present in both takes the value from `extra`
// and the caller's object stays as it was. An empty object adds nothing.
Json with(Json base, const Json& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    return base;
}

// Keeps the order in which the events were recorded. With no such event the result is an empty
// array, not null, so it can be compared directly with Json::array().
Json payloads(const RecordingApp& app, std::string_view name) {
    Json out = Json::array();
    for (const auto& e : app.events_named(name)) out.push_back(e.payload);
    return out;
}

// JSON arrays compare element by element, so this order from least to most right is part of what
// the tests demand.
const Json all_modes = Json::array({"read-only", "approve", "trust-all"});
const Json only_read = Json::array({"read-only"});

}  // namespace

// The first part walks one device through a table of changes; the rest covers joining again,
// unknown devices and leaving. All of it shares one app, so each step depends on the ones before
// it.
TEST(Participants, one_rule_decides_what_a_device_may_choose) {
    auto app = std::make_shared<RecordingApp>();
    const Json up_to_approve = Json::array({"read-only", "approve"});
    // Builds the reply to a join. It is compared as serialized text, so a missing or additional
    // field fails the test just as a wrong value does.
    auto rights = [](std::string mode, Json allowed, bool edits) {
        return Json{{"mode", mode}, {"allowedModes", allowed}, {"allowRemoteEdits", edits}};
    };
    // A device the host has not granted anything has the least right.
    ASSERT_EQ(outcome(call(app, "relay_client_joined", joined("c1", "/w", true))),
              "ok:" + rights("read-only", only_read, true).dump());
    // Comparing the whole array also proves that the join sent this event once. The payload holds
    // neither the mode nor the workspace path.
    EXPECT_EQ(payloads(*app, "relay://client_joined"),
              Json::array({Json{{"clientId", "c1"}, {"workspaceName", "ws"}, {"allowRemoteEdits", true}, {"workspaceKey", room}}}));

    // Here `mode` is the mode in force after the command, not the one asked for. The "rejected"
    // key is added only when a refused mode is named, so an accepted change must not carry the key
    // at all, not even as null.
    auto event = [&](std::string mode, Json allowed, bool edits, std::string rejected = "", std::string reason = "") {
        Json e{{"clientId", "c1"}, {"mode", mode}, {"allowedModes", allowed}, {"allowRemoteEdits", edits}, {"workspaceKey", room}};
        if (!rejected.empty()) e["rejected"] = Json{{"mode", rejected}, {"reason", reason}};
        return e;
    };
    // One row is one command together with all that can be seen of it: the reply, the event and
    // the mode read back.
    struct Case {
        std::string command;  // "mode" (the device's request), "grant" or "edits" (the host's changes)
        std::string value;    // the mode asked for or granted; "on"/"off" for the switch
        std::string result;
        Json event;           // null: none
        std::string stored;   // relay_get_client_mode afterwards
    };
    // The rows are one sequence on device c1 and cannot be reordered. For example, "approve" is
    // first refused as not_granted, then granted, and only then accepted. After the switch goes
    // off and on again the choices are all three modes, because the trust-all grant outlived the
    // switch, while the mode stays read-only until the device asks again. A refused request still
    // replies "ok:null"; the refusal is told only in the event. A misspelt mode is an error and
    // sends no event.
    const Case cases[] = {
        {"mode", "approve", "ok:null", event("read-only", only_read, true, "approve", "not_granted"), "read-only"},
        // A wider grant changes no mode by itself, but the device hears its choices.
        {"grant", "approve", "ok:null", event("read-only", up_to_approve, true), "read-only"},
        {"mode", "approve", "ok:null", event("approve", up_to_approve, true), "approve"},
        {"mode", "trust-all", "ok:null", event("approve", up_to_approve, true, "trust-all", "not_granted"), "approve"},
        {"grant", "trust-all", "ok:null", event("approve", all_modes, true), "approve"},
        {"mode", "trust-all", "ok:null", event("trust-all", all_modes, true), "trust-all"},
        // The host's switch off takes every mode down, not only later requests.
        {"edits", "off", "ok:null", event("read-only", only_read, false), "read-only"},
        {"mode", "trust-all", "ok:null", event("read-only", only_read, false, "trust-all", "remote_edits_disabled"), "read-only"},
        {"mode", "read-only", "ok:null", event("read-only", only_read, false), "read-only"},
        // Back on: the choices open again, the mode stays where it came down to.
        {"edits", "on", "ok:null", event("read-only", all_modes, true), "read-only"},
        {"mode", "trust-all", "ok:null", event("trust-all", all_modes, true), "trust-all"},
        // A grant taken back takes the mode down with it.
        {"grant", "approve", "ok:null", event("approve", up_to_approve, true), "approve"},
        {"grant", "read-only", "ok:null", event("read-only", only_read, true), "read-only"},
        {"mode", "approve", "ok:null", event("read-only", only_read, true, "approve", "not_granted"), "read-only"},
        {"mode", "Read-Only", "err:Invalid tool mode: Read-Only", nullptr, "read-only"},
        {"mode", " approve", "err:Invalid tool mode:  approve", nullptr, "read-only"},
        {"mode", "", "err:Invalid tool mode: ", nullptr, "read-only"},
        {"grant", "Trust-All", "err:Invalid tool mode: Trust-All", nullptr, "read-only"},
    };
    for (const auto& c : cases) {
        // Drops the events of the row before, so that the check below counts only what this
        // command sent.
        app->clear();
        // Anything other than "mode" or "grant" falls through to the host's switch. That command
        // names a room and no client, yet the device in the room is expected to get its event.
        Result<Json> r = c.command == "mode"    ? call(app, "relay_set_tool_mode", with(who("c1"), {{"mode", c.value}}))
                         : c.command == "grant" ? call(app, "relay_set_client_grant", with(who("c1"), {{"grant", c.value}}))
                                                : call(app, "relay_set_remote_edits",
                                                       {{"workspaceKey", room}, {"allowRemoteEdits", c.value == "on"}});
        EXPECT_EQ(outcome(r), c.result) << c.command << " " << c.value;
        // A null event becomes an empty array, so the rows with errors also prove that nothing was
        // sent.
        EXPECT_EQ(payloads(*app, "relay://tool_mode"), c.event.is_null() ? Json::array() : Json::array({c.event})) << c.command << " " << c.value;
        // Reads the stored mode after every row, so an event that announces one mode while the
        // record holds another is caught.
        EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("c1"))), "ok:\"" + c.stored + "\"") << c.command << " " << c.value;
    }

    // A re-join starts over in read-only but keeps the grant: it is told the
    // choices the host left it, never more.
    ASSERT_TRUE(call(app, "relay_set_client_grant", with(who("c1"), {{"grant", "approve"}})).ok());
    // Raises the mode first; without this the read-only answer after the second join would prove
    // nothing.
    ASSERT_TRUE(call(app, "relay_set_tool_mode", with(who("c1"), {{"mode", "approve"}})).ok());
    EXPECT_EQ(outcome(call(app, "relay_client_joined", joined("c1", "/w", true))),
              "ok:" + rights("read-only", up_to_approve, true).dump());
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("c1"))), "ok:\"read-only\"");
    // The grant and the mode request above sent tool_mode events of their own, which must not
    // count in the next comparison.
    app->clear();
    ASSERT_TRUE(call(app, "relay_set_tool_mode", with(who("c1"), {{"mode", "trust-all"}})).ok());
    EXPECT_EQ(payloads(*app, "relay://tool_mode"), Json::array({event("read-only", up_to_approve, true, "trust-all", "not_granted")}));

    // Unknown participants: no error where the front end fires and forgets, no event.
    app->clear();
    EXPECT_EQ(outcome(call(app, "relay_set_tool_mode", with(who("c9"), {{"mode", "approve"}}))), "ok:null");
    EXPECT_EQ(outcome(call(app, "relay_client_left", who("c9"))), "ok:null");
    // Reading a mode and granting one need an answer about a real device, so unlike the two calls
    // above they report the unknown id as an error.
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("c9"))), "err:Client not found");
    EXPECT_EQ(outcome(call(app, "relay_set_client_grant", with(who("c9"), {{"grant", "approve"}}))), "err:Client not found");
    // Looks at events of every name, not only tool_mode, since the clear before these four calls.
    EXPECT_TRUE(app->events().empty());

    // Leaving removes the record: the mode query that follows gets the same error as for an id
    // that never joined.
    EXPECT_EQ(outcome(call(app, "relay_client_left", who("c1"))), "ok:null");
    EXPECT_EQ(payloads(*app, "relay://client_left"), Json::array({Json{{"clientId", "c1"}, {"workspaceKey", room}}}));
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("c1"))), "err:Client not found");
}

// The first room's device is raised to trust-all, so any leak from the second room would show as a
// lowered mode.
TEST(Participants, two_rooms_that_reuse_an_id_keep_their_own_records) {
    auto app = std::make_shared<RecordingApp>();
    // The path is the same "/w" as in the first room; only the part before it differs. A record
    // found by path or by client id alone would mix the two rooms up.
    const std::string other = "ssh:box::/w";
    ASSERT_TRUE(call(app, "relay_client_joined", joined("client-1", "/w", true)).ok());
    ASSERT_TRUE(call(app, "relay_set_client_grant", with(who("client-1"), {{"grant", "trust-all"}})).ok());
    ASSERT_TRUE(call(app, "relay_set_tool_mode", with(who("client-1"), {{"mode", "trust-all"}})).ok());

    // The other room's device of the same id joins, with edits off there.
    app->clear();
    // What a newcomer gets when the switch is off in its room, even though a device with its id
    // holds trust-all elsewhere.
    const Json least = {{"mode", "read-only"}, {"allowedModes", only_read}, {"allowRemoteEdits", false}};
    ASSERT_EQ(outcome(call(app, "relay_client_joined", joined("client-1", "/w", false, other))), "ok:" + least.dump());
    EXPECT_TRUE(payloads(*app, "relay://tool_mode").empty()) << "the first room's device is not touched";
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("client-1"))), "ok:\"trust-all\"");
    // Both modes are read after the second join, which shows two records side by side rather than
    // one overwritten.
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("client-1", other))), "ok:\"read-only\"");

    // Leaving and switching edits off in one room leave the other alone.
    ASSERT_TRUE(call(app, "relay_set_remote_edits", {{"workspaceKey", other}, {"allowRemoteEdits", false}}).ok());
    // Done after the switch call, because the record must still exist for both commands to have
    // something to act on.
    ASSERT_TRUE(call(app, "relay_client_left", who("client-1", other)).ok());
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("client-1"))), "ok:\"trust-all\"");
    EXPECT_EQ(outcome(call(app, "relay_get_client_mode", who("client-1", other))), "err:Client not found");
}

// A remote target is named after its host and the path plays no part: build-box with /srv/x gives
// "build-box (remote)". A local one takes the last part of the path, ignoring a trailing slash.
// Where no such part exists, as with "/" or no path at all, the name falls back to "Workspace".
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
    // The wanted name goes through Json as well, so it gets the same quotes and escapes as the
    // reply.
    for (const auto& c : cases) EXPECT_EQ(outcome(call(app, "relay_get_workspace_name", c.args)), "ok:" + Json(c.want).dump()) << c.args;
}

// Calls the planner directly, without app, participant or target, so these rules hold before a
// file system is involved.
TEST(Participants, upload_names_and_folders_are_checked_before_anything_else) {
    // Folder parts are judged from left to right and the first bad one decides: "docs/../.git"
    // fails on "..", while "docs/.git/.." fails on ".git". Empty and "." parts are dropped, so
    // "docs//sub/./" becomes the two folders docs and sub.
    struct Case {
        // Names with a NUL inside are built with an explicit length, since a plain literal would
        // end at the NUL and test a shorter string.
        std::string name;
        // nullopt stands for a request that names no folder; "." must lead to the same plan.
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
        // No control character anywhere; the error shows them escaped.
        {std::string("a\0b", 3), std::nullopt, "err:invalid upload file name: a\\x00b"},
        {"report\n.txt", std::nullopt, "err:invalid upload file name: report\\x0a.txt"},
        {"a\rb.txt", std::nullopt, "err:invalid upload file name: a\\x0db.txt"},
        {"\x1b[31mred.txt", std::nullopt, "err:invalid upload file name: \\x1b[31mred.txt"},
        {"tab\there", std::nullopt, "err:invalid upload file name: tab\\x09here"},
        {"del\x7f", std::nullopt, "err:invalid upload file name: del\\x7f"},
        {"a.txt", "docs\nsub", "err:upload target path may not contain control characters"},
        {"a.txt", std::string("docs\0", 5), "err:upload target path may not contain control characters"},
        {"a.txt", "x\x1b]0;title\x07", "err:upload target path may not contain control characters"},
    };
    for (const auto& c : cases) {
        auto plan = relay::plan_upload(c.name, c.folder);
        // Folds success and failure into one string so that a single column can hold either
        // outcome.
        std::string got = "err:";
        if (plan) {
            got = "ok:";
            // Each folder is followed by "/" and the name by nothing, with "|" between them. An
            // upload to the root therefore reads "ok:|a.txt", and a slash left in the wrong half
            // would show.
            for (const auto& f : plan->folders) got += f + "/";
            got += "|" + plan->name;
        } else {
            got += plan.error().text;
        }
        EXPECT_EQ(got, c.want) << c.name << " in " << c.folder.value_or("<none>");
    }
}

namespace {

// Runs each test once per target. Files are prepared and checked directly on this computer's disk
// while the commands go through the workspace's target, which works because the SSH host is the
// same machine.
class OnTarget : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        // The SSH host is required only for the remote parameter, so the local run does not depend
        // on it.
        if (GetParam() != Where::local) KD_NEED_SSHD(SshFixture::shared());
        ASSERT_TRUE(ws.ok()) << ws.why();
        // A name with a space and non-ASCII letters sends every path in these tests through
        // quoting and encoding. Being a subfolder of the workspace directory, it also leaves room
        // for a folder outside the root.
        root = ws / "Dự án";
        stdfs::create_directories(root);
    }
    // The participant joins with the workspace's own target.
    void join(const std::string& id, bool edits, const std::string& path = "") {
        // An empty `path` means the root. A failed ASSERT inside a helper like this ends only the
        // helper, and the test that called it goes on.
        ASSERT_TRUE(ws.call("relay_client_joined", joined(id, path.empty() ? root : path, edits)).ok());
    }
    void grant(const std::string& id, const std::string& mode) {
        ASSERT_TRUE(ws.call("relay_set_client_grant", with(who(id), {{"grant", mode}})).ok());
    }
    // Acts on the whole room, so every device joined in it is affected, not just one.
    void edits(bool on) {
        ASSERT_TRUE(ws.call("relay_set_remote_edits", {{"workspaceKey", room}, {"allowRemoteEdits", on}}).ok());
    }
    // Always asks as "p", so a test must join "p" first. `extra` carries the limits, and with none
    // given the defaults apply.
    Result<Json> tree(Json extra = Json::object()) { return ws.call("relay_get_folder_tree", with(who("p"), extra)); }
    // `data` is passed on exactly as given, even when it is not an object, which lets a test send
    // malformed requests.
    Result<Json> upload(Json data, const std::string& id = "p") {
        return ws.call("relay_handle_upload", with(who(id), {{"data", std::move(data)}}));
    }

    // Members are built in this order and destroyed in reverse. The directory must exist before
    // the home setting points to it and must outlast it, and the workspace is created with that
    // home already in place.
    TempDir home;
    ScopedHome scoped{home.path()};
    Workspace ws{GetParam()};
    std::string root;
};

// Files carry no "children" key, whereas folders always do.
Json file(const std::string& name) { return Json{{"name", name}, {"type", "file"}}; }
// An empty list of children is also how a folder looks when the depth or item limit stopped the
// walk before its contents.
Json folder(const std::string& name, Json children = Json::array()) {
    return Json{{"name", name}, {"type", "folder"}, {"children", std::move(children)}};
}

}  // namespace

// The names come in pairs that differ only in case: "build" and "node_modules" are skipped,
// "Build" and "Node_Modules" are listed. This and the separate entries "A" and "a" need a file
// system that tells case apart.
TEST_P(OnTarget, the_folder_tree_skips_sorts_and_stops_at_its_limits) {
    for (auto f : {"z/deep/deeper/deepest/bottom/x.txt", "Build/o.txt", "Node_Modules/m.js", "b.txt", "A", "a", "B",
                   "build/skip.txt", "node_modules/skip.js", ".env", "target/skip", "notes.md/ok"})
        put(root + "/" + f, "x");
    // A link to a folder must be listed as a plain file and not entered; otherwise the contents of
    // z would appear twice.
    stdfs::create_directory_symlink(root + "/z", root + "/link-to-z");
    // Joined with edits off, since browsing does not need that right.
    join("p", false);

    auto full = tree();
    ASSERT_TRUE(full.ok()) << full.error().text;
    EXPECT_EQ((*full)["rootName"], "Dự án");
    // Folders come before files, and within each group capitals sort before small letters. By
    // default four levels of folders show: "deepest" is listed with no children although it holds
    // "bottom".
    const Json want = Json::array({
        folder("Build", Json::array({file("o.txt")})),
        folder("Node_Modules", Json::array({file("m.js")})),
        folder("notes.md", Json::array({file("ok")})),
        folder("z", Json::array({folder("deep", Json::array({folder("deeper", Json::array({folder("deepest")}))}))})),
        file("A"), file("B"), file("a"), file("b.txt"), file("link-to-z"),
    });
    EXPECT_EQ((*full)["tree"], want);

    // The root has nine entries, four folders and five files. With maxItems 10 they use nine, and
    // the one left goes to o.txt in Build, so the other folders show empty. With maxItems 3 only
    // the first three in sort order remain.
    struct Case {
        Json args;
        // Null marks the row whose full tree is not spelled out; only its deepest part is checked.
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
            // Index 3 is z in the sorted list, and the steps then go through deep, deeper and
            // deepest. "bottom" must appear here, one level below where the default depth stops.
            EXPECT_EQ((*r)["tree"][3]["children"][0]["children"][0]["children"][0]["children"],
                      Json::array({folder("bottom", Json::array({file("x.txt")}))}));
        } else {
            EXPECT_EQ((*r)["tree"], c.want) << c.args;
        }
    }

    // A root that does not exist gives an empty tree and still takes its name from the path. Only
    // a participant that never joined is an error.
    join("gone", false, root + "/missing");
    auto missing = ws.call("relay_get_folder_tree", who("gone"));
    EXPECT_EQ(outcome(missing), "ok:" + Json({{"tree", Json::array()}, {"rootName", "missing"}}).dump());
    EXPECT_EQ(outcome(ws.call("relay_get_folder_tree", who("nobody"))), "err:No relay session for client nobody");
    // Another room's device of the same id is not this one.
    EXPECT_EQ(outcome(ws.call("relay_get_folder_tree", who("p", "ssh:elsewhere::/w"))), "err:No relay session for client p");
}

// Goes from accepted uploads to refused ones and then to rights that change between uploads. Files
// made early on stay and shape the names expected later.
TEST_P(OnTarget, uploads_stay_inside_and_never_replace_a_file) {
    join("p", true);
    grant("p", "approve");
    const std::string b64 = base64_encode("hello");

    // New folders are made; an existing name gets the next free number.
    put(root + "/docs/report.txt", "old");
    // Two uploads of the same name: report.txt exists, so the first becomes "report (1).txt" and
    // the second "report (2).txt".
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(outcome(upload({{"fileName", "report.txt"}, {"content", b64}, {"targetPath", "docs"}})), "ok:null");
    EXPECT_EQ(get(root + "/docs/report.txt"), "old");
    EXPECT_EQ(get(root + "/docs/report (1).txt"), "hello");
    EXPECT_EQ(get(root + "/docs/report (2).txt"), "hello");
    // Empty content is a valid upload that makes a file of zero bytes, unlike absent content,
    // which is refused below. Both missing folder levels are created on the way.
    EXPECT_EQ(outcome(upload({{"fileName", "empty"}, {"content", ""}, {"targetPath", "new/deep"}})), "ok:null");
    EXPECT_EQ(get(root + "/new/deep/empty"), "");
    auto events = ws.app()->events_named("relay://file_uploaded");
    ASSERT_EQ(events.size(), 3u);
    // The second event keeps the name the device sent in fileName, while path shows the numbered
    // name really used.
    EXPECT_EQ(events[1].payload, Json({{"clientId", "p"}, {"fileName", "report.txt"}, {"path", root + "/docs/report (2).txt"}, {"workspaceKey", room}}));

    // A link inside the workspace leading out of it is never followed.
    const std::string outside = ws / "outside";
    // Lies beside the root, not under it, so anything written through the link would show up here.
    stdfs::create_directories(outside);
    stdfs::create_directory_symlink(outside, root + "/escape");
    // `want` is only the start of the error, because some messages end in text from the decoder or
    // the system. The unpadded base64 has seven characters, not a multiple of four, and must be
    // refused. Naming an existing file as the folder fails when the folder is to be made.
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
    // An error text alone does not show that nothing was written, so the disk is checked as well.
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_FALSE(exists(root + "/.kiro"));
    EXPECT_FALSE(exists(root + "/x.txt"));

    // Nothing temporary is left behind, whatever failed.
    for (const auto& e : stdfs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().rfind(".kd-upload-", 0), std::string::npos) << e.path();

    // Uploads need the host's switch on and a grant above read-only, as the
    // host has them now; the device's own mode request counts for nothing.
    const std::string refused = "err:This device paired with remote edits disabled, so it cannot upload files.";
    const Json y = {{"fileName", "y.txt"}, {"content", b64}};
    join("viewer", true);
    // The request itself replies ok although the mode is not granted, so the refusal that follows
    // comes from the missing grant.
    ASSERT_TRUE(ws.call("relay_set_tool_mode", with(who("viewer"), {{"mode", "trust-all"}})).ok());
    EXPECT_EQ(outcome(upload(y, "viewer")), refused) << "no grant named";
    grant("viewer", "approve");
    EXPECT_EQ(outcome(upload(y, "viewer")), "ok:null");
    EXPECT_EQ(get(root + "/y.txt"), "hello");
    // Takes no grant away: once the switch is on again the same device uploads without being
    // granted anew.
    edits(false);
    EXPECT_EQ(outcome(upload(y, "viewer")), refused) << "edits switched off after the grant";
    // y.txt already exists, so this is the name the refused upload would have taken.
    EXPECT_FALSE(exists(root + "/y (1).txt"));
    edits(true);
    EXPECT_EQ(outcome(upload(y, "viewer")), "ok:null");
    // "p" uploaded freely at the start, so lowering its grant must take effect on the very next
    // upload.
    grant("p", "read-only");
    EXPECT_EQ(outcome(upload({{"fileName", "z.txt"}, {"content", b64}})), refused);
    EXPECT_EQ(outcome(upload(y, "nobody")), "err:No relay session for client nobody");
}

TEST(Participants, an_upload_over_the_size_cap_is_refused_before_decoding) {
    auto app = std::make_shared<RecordingApp>();
    TempDir dir;
    ASSERT_TRUE(call(app, "relay_client_joined", joined("p", dir.path(), true)).ok());
    ASSERT_TRUE(call(app, "relay_set_client_grant", with(who("p"), {{"grant", "approve"}})).ok());
    // One base64 group of four characters more than 64 MiB needs. The letters are valid base64, so
    // the refusal can only come from the size.
    std::string content(base64_encoded_len(64u << 20) + 4, 'A');
    EXPECT_EQ(outcome(call(app, "relay_handle_upload", with(who("p"), {{"data", {{"fileName", "big.bin"}, {"content", content}}}}))),
              "err:file is too large to upload (>64 MB)");
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

// The suffix becomes part of each test's name, so a failure tells which target it happened on.
INSTANTIATE_TEST_SUITE_P(Targets, OnTarget, ::testing::Values(Where::local, Where::ssh),
                         [](const auto& info) { return info.param == Where::local ? "local" : "ssh"; });
