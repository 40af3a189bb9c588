// The MCP commands through the dispatcher, each scenario on the local target
// and on the loopback SSH host. The SSH host's files are this machine's files,
// so they are set up and inspected directly; its home is not the local one,
// which shows that the enabled map always stays on this machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "commands_fs/workspace.h"
#include "dunvikai_services/dunvikai_services.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

namespace {

// The survey gives these ten as its first rows in this order, and the tests index into it: row 3
// is dunvikai-generate-stt, row 4 is dunvikai-ocr, and rows from the mcp.json file start at 10.
// Adding or moving an id shifts those numbers.
const std::vector<std::string> k_hosted = {
    "dunvikai-website-hosting", "dunvikai-generate-image", "dunvikai-generate-tts", "dunvikai-generate-stt",
    "dunvikai-ocr",             "dunvikai-research",       "dunvikai-reminder",    "dunvikai-slides",
    "dunvikai-fileconversion",  "dunvikai-mediasearch"};

// Gives the paths in dir whose file name starts with prefix. A folder that does not exist sets ec
// and yields no entries, so it counts as holding none. The order is whatever the directory gives,
// so callers that compare several files have to sort.
std::vector<std::string> files_named(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

// Each test gets a new fixture with a temporary home and a workspace on the target named by the
// parameter. Tests write files directly with put, run a command through call, then read the files
// back with get.
class Mcp : public ::testing::TestWithParam<Where> {
protected:
    // The hosted domain is set for the length of the test, so that entries with a URL under it
    // count as hosted services. The remote settings are cleared at both ends, so that what one
    // test leaves does not reach the next.
    void SetUp() override {
        ASSERT_TRUE(ws.ok()) << ws.why();
        ::setenv("KELVRA_DUNVIK_HOSTED_DOMAIN", "dunvikai.localhost", 1);
        clear_remote_settings();
    }
    void TearDown() override {
        wait_for_prewarm_idle();
        clear_remote_settings();
        ::unsetenv("KELVRA_DUNVIK_HOSTED_DOMAIN");
    }
    // A local target needs no clearing, as its settings lie in the fixture's own temporary home.
    // The error code keeps a failed removal from throwing.
    void clear_remote_settings() {
        if (!ws.is_ssh()) return;
        std::error_code ec;
        stdfs::remove_all(ws.home() + "/.kiro/settings", ec);
    }
    // The target's global settings folder and the workspace's.
    std::string global_dir() const { return (ws.is_ssh() ? ws.home() : home.path()) + "/.kiro/settings"; }
    std::string ws_dir() const { return ws / "w/.kiro/settings"; }
    std::string wsp() const { return ws / "w"; }
    std::string local_services() const { return home / ".kiro/settings/dunvikai-services.json"; }

    Result<Json> call(const std::string& name, Json args) { return ws.call(name, std::move(args)); }

    // Members are built in this order and destroyed in reverse: scoped takes its path from home,
    // and ws is built once both exist.
    TempDir home;
    ScopedHome scoped{home.path()};
    Workspace ws{GetParam()};
};

std::vector<std::string> names(const Json& survey) {
    std::vector<std::string> out;
    for (const auto& s : survey["servers"]) out.push_back(s["name"].get<std::string>());
    return out;
}

}  // namespace

TEST_P(Mcp, survey_lists_hosted_services_first_then_the_file_by_name) {
    // Two entries must give no row: hosted, whose URL is a hosted service's, and broken, whose
    // value is not an object. The comments in the text check that the reader accepts them.
    put(global_dir() + "/mcp.json", R"({
  // hand-made
  "mcpServers": {
    "zeta": {"command": "z"},
    "Alpha": {"url": "http://127.0.0.1:9/mcp", "disabled": true},
    "hosted": {"url": "https://ocr.dunvikai.localhost/mcp"}, /* gone */
    "dunvikai-ocr": {"command": "ocr-local"},
    "broken": 5
  }
})");
    stdfs::create_directories(wsp());
    // Without a workspace and with one that has no file yet, the global file is in effect, so the
    // rows must be the same; only workspacePath differs.
    for (const auto& w : {Json(nullptr), Json(wsp())}) {
        Json args = Json::object();
        if (!w.is_null()) args["workspace"] = w;
        auto r = call("mcp_survey", args);
        ASSERT_TRUE(r.ok()) << r.error().text;
        std::vector<std::string> want = k_hosted;
        // The local dunvikai-ocr entry has a command, not a hosted URL, so it keeps a row beside
        // the hosted one of the same name. It comes ahead of Alpha; the rest follow by name.
        for (auto n : {"dunvikai-ocr", "Alpha", "zeta"}) want.push_back(n);
        EXPECT_EQ(names(*r), want);
        // Ten hosted rows take 0 to 9 and the local dunvikai-ocr takes 10, so Alpha is 11.
        const Json& alpha = (*r)["servers"][11];
        EXPECT_EQ(alpha.dump(), R"({"name":"Alpha","canonical":false,"url":"http://127.0.0.1:9/mcp","disabled":true,"label":"Alpha","description":"http://127.0.0.1:9/mcp","foreign":true})");
        const Json& ocr = (*r)["servers"][4];
        EXPECT_EQ(ocr["url"], "https://ocr.dunvikai.localhost/mcp");
        EXPECT_EQ(ocr["label"], "Nhận diện ký tự (OCR)");
        EXPECT_EQ(ocr["canonical"], true);
        EXPECT_EQ(ocr["foreign"], false);
        EXPECT_EQ((*r)["fileExists"], true);
        EXPECT_EQ((*r)["workspaceFileExists"], false);
        EXPECT_EQ((*r)["globalPath"], ws.is_ssh() ? "~/.kiro/settings/mcp.json" : global_dir() + "/mcp.json");
        EXPECT_EQ((*r)["workspacePath"], w.is_null() ? Json(nullptr) : Json(wsp() + "/.kiro/settings/mcp.json"));
    }
    // A workspace file, even an empty one, replaces the global file's rows.
    put(ws_dir() + "/mcp.json", "{\"mcpServers\": {\"own\": {\"command\": \"o\"}}}");
    auto r = call("mcp_survey", {{"workspace", wsp()}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(names(*r).back(), "own");
    EXPECT_EQ((*r)["servers"].size(), 11u);
    EXPECT_EQ((*r)["workspaceFileExists"], true);
    EXPECT_EQ((*r)["fileDamage"], nullptr);
}

// The file in effect that cannot be read gives no rows and is said: its text
// is kept as a backup first (one, however often it is surveyed), and the file
// itself is left as it is.
TEST_P(Mcp, a_file_that_cannot_be_read_is_said_with_its_backup_and_left_as_it_is) {
    struct Case {
        const char* name;
        std::string text;
        // Tells whether the text is expected to count as unreadable. A blank file and a
        // well-formed array are merely without servers, so they give no damage and no backup.
        bool damaged;
    };
    const Case cases[] = {
        {"not JSON", "{nope", true},
        {"a trailing comma", "{\"mcpServers\": {\"a\": {\"command\": \"x\"},}}\n", true},
        // Read as empty locally; over SSH the bytes arrive replaced and parse.
        {"not UTF-8", "{\"mcpServers\": {\"caf\xe9\": {\"command\": \"x\"}}}", !ws.is_ssh()},
        {"blank", " \n", false},
        {"comments around JSON", "// mine\n{\"mcpServers\": {\"a\": {\"command\": \"x\"}}}", false},
        {"not an object", "[1]", false},
    };
    stdfs::create_directories(wsp());
    for (bool in_workspace : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (in_workspace ? ", workspace file" : ", global file"));
            const std::string dir = in_workspace ? ws_dir() : global_dir();
            std::error_code ec;
            stdfs::remove_all(dir, ec);
            put(dir + "/mcp.json", c.text);
            // The workspace is passed in both rounds; in the first it has no file, so the global
            // one is in effect.
            Json args = {{"workspace", wsp()}};
            std::string first_backup;
            // The second survey finds the same text and has to name the backup made by the first
            // instead of making another.
            for (int survey = 0; survey < 2; ++survey) {
                auto r = call("mcp_survey", args);
                ASSERT_TRUE(r.ok()) << r.error().text;
                const Json& damage = (*r)["fileDamage"];
                if (!c.damaged) {
                    EXPECT_EQ(damage, nullptr);
                    continue;
                }
                EXPECT_EQ((*r)["servers"].size(), 10u);
                ASSERT_TRUE(damage.is_object()) << r->dump();
                ASSERT_TRUE(damage["backupPath"].is_string()) << damage.dump();
                std::string backup = damage["backupPath"];
                if (survey == 0) first_backup = backup;
                EXPECT_EQ(backup, first_backup);
                EXPECT_EQ(stdfs::path(backup).parent_path().string(), dir);
                EXPECT_EQ(get(backup), c.text);
            }
            EXPECT_EQ(files_named(dir, "mcp.json.bak.").size(), c.damaged ? 1u : 0u);
            EXPECT_EQ(get(dir + "/mcp.json"), c.text);
        }
        // The global file stays out of the workspace cases.
        std::error_code ec;
        stdfs::remove_all(global_dir(), ec);
    }
}

// The reply is the entry's new state, true or false, or null when no entry was found to change.
// With a workspace that has no file, the global file is copied into it as a seed, but only if it
// parses and holds the named entry; otherwise no workspace file appears.
TEST_P(Mcp, toggling_file_entries) {
    // The closing comment is a marker: a rewrite prints the document anew and drops it, while a
    // file left alone keeps it. That lets "<same>" tell an untouched file from one printed again.
    const std::string global = R"({"mcpServers": {"a": {"command": "x", "disabled": false, "env": {}}, "b": {"url": "http://127.0.0.1:9/mcp"}}} // keep
)";
    struct Case {
        const char* what;
        std::string global_text;              // "" = no global file
        std::optional<std::string> ws_text;   // the workspace file, when there is one
        bool use_ws;
        std::string name;
        bool enabled;
        std::string want;                     // outcome
        std::string want_file;                // "<missing>", "<same>" or the text expected
        std::size_t want_backups;
    } cases[] = {
        {"unknown name, no workspace", global, std::nullopt, false, "nobody", false, "ok:null", "<same>", 0},
        {"disable in the global file", global, std::nullopt, false, "b", false, "ok:false",
         "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\",\n      \"disabled\": false,\n      \"env\": {}\n    },\n    \"b\": {\n      \"url\": \"http://127.0.0.1:9/mcp\",\n      \"disabled\": true\n    }\n  }\n}\n", 0},
        {"enable moves the last member into the gap", global, std::nullopt, false, "a", true, "ok:true",
         "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\",\n      \"env\": {}\n    },\n    \"b\": {\n      \"url\": \"http://127.0.0.1:9/mcp\"\n    }\n  }\n}\n", 0},
        {"enabling an enabled entry writes nothing", global, std::nullopt, false, "b", true, "ok:true", "<same>", 0},
        {"seeded from the global file", global, std::nullopt, true, "b", false, "ok:false",
         "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\",\n      \"disabled\": false,\n      \"env\": {}\n    },\n    \"b\": {\n      \"url\": \"http://127.0.0.1:9/mcp\",\n      \"disabled\": true\n    }\n  }\n}\n", 0},
        {"no seed when the global file lacks the entry", global, std::nullopt, true, "zz", false, "ok:null", "<missing>", 0},
        {"no seed from a missing global file", "", std::nullopt, true, "a", false, "ok:null", "<missing>", 0},
        {"no seed from a global file that does not parse", "{\"mcpServers\": {\"a\": {},}}", std::nullopt, true, "a",
         false, "ok:null", "<missing>", 0},
        {"an unparsable workspace file is backed up, not rewritten", global, std::string("{bad"), true, "a", false,
         "ok:null", "<same>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are emptied for each row, since a file or backup from the row before would
        // change the outcome and the count.
        std::error_code ec;
        stdfs::remove_all(global_dir(), ec);
        stdfs::remove_all(ws / "w", ec);
        stdfs::create_directories(wsp());
        if (!c.global_text.empty()) put(global_dir() + "/mcp.json", c.global_text);
        if (c.ws_text) put(ws_dir() + "/mcp.json", *c.ws_text);
        Json args = {{"name", c.name}, {"enabled", c.enabled}};
        if (c.use_ws) args["workspace"] = wsp();
        auto r = call("mcp_set_server_enabled", args);
        EXPECT_EQ(outcome(r), c.want);
        const std::string file = (c.use_ws ? ws_dir() : global_dir()) + "/mcp.json";
        // For a workspace without a file the text before is "<missing>", the same word get gives
        // for a file that is not there.
        std::string before = c.use_ws ? (c.ws_text ? *c.ws_text : "<missing>") : c.global_text;
        EXPECT_EQ(get(file), c.want_file == "<same>" ? before : c.want_file);
        EXPECT_EQ(files_named(c.use_ws ? ws_dir() : global_dir(), "mcp.json.bak.").size(), c.want_backups);
        // Seeding copies from the global file and must leave it as it was.
        if (c.use_ws && !c.global_text.empty()) EXPECT_EQ(get(global_dir() + "/mcp.json"), c.global_text);
        EXPECT_TRUE(files_named(c.use_ws ? ws_dir() : global_dir(), ".kd-tmp-").empty());
    }
}

TEST_P(Mcp, hosted_toggles_use_this_machines_maps) {
    stdfs::create_directories(wsp());
    auto r = call("mcp_set_server_enabled", {{"workspace", wsp()}, {"name", "dunvikai-ocr"}, {"enabled", false}});
    ASSERT_EQ(outcome(r), "ok:false");
    // Locally with a workspace the workspace's map; on SSH the global map here.
    const std::string map_file = ws.is_ssh() ? local_services() : wsp() + "/.kiro/settings/dunvikai-services.json";
    // Only the service that was switched is listed; the others count as enabled by their absence.
    EXPECT_EQ(get(map_file), "{\n  \"enabled\": {\n    \"dunvikai-ocr\": false\n  }\n}\n");
    if (ws.is_ssh()) {
        EXPECT_FALSE(exists(ws.home() + "/.kiro/settings/dunvikai-services.json"));
        EXPECT_FALSE(exists(ws_dir() + "/dunvikai-services.json"));
    }
    auto survey = call("mcp_survey", {{"workspace", wsp()}});
    ASSERT_TRUE(survey.ok());
    EXPECT_EQ((*survey)["servers"][4]["disabled"], true);
    EXPECT_EQ((*survey)["servers"][3]["disabled"], false);

    auto all = call("mcp_set_all_servers_enabled", {{"workspace", wsp()}, {"enabled", false}});
    ASSERT_TRUE(all.ok()) << all.error().text;
    std::vector<std::string> want;
    // The reply lists the services whose state changed. dunvikai-ocr was off already, so nine are
    // named; a second call names none, and switching all on names all ten.
    for (const auto& id : k_hosted)
        if (id != "dunvikai-ocr") want.push_back(id);
    EXPECT_EQ(all->get<std::vector<std::string>>(), want);
    all = call("mcp_set_all_servers_enabled", {{"workspace", wsp()}, {"enabled", false}});
    EXPECT_EQ(outcome(all), "ok:[]");
    all = call("mcp_set_all_servers_enabled", {{"workspace", wsp()}, {"enabled", true}});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 10u);
}

TEST_P(Mcp, reconcile_removes_hosted_entries_after_keeping_a_backup) {
    // h1 and h2 are hosted, h2 with its domain in capitals, which shows that the host is compared
    // without regard to case. fourth has a URL too, but on another host, so it stays.
    const std::string text = R"({"mcpServers": {
  "h1": {"url": "https://ocr.dunvikai.localhost/mcp", "headers": {"Authorization": "Bearer k-1"}},
  "h2": {"url": "https://slides.DUNVIKAI.localhost/mcp"},
  "third": {"command": "t"},
  "fourth": {"url": "http://127.0.0.1:9/mcp"}
}})";
    put(global_dir() + "/mcp.json", text);
    ASSERT_EQ(outcome(call("mcp_reconcile", Json::object())), "ok:null");
    auto doc = Json::parse(get(global_dir() + "/mcp.json"));
    std::vector<std::string> order;
    for (auto it = doc["mcpServers"].begin(); it != doc["mcpServers"].end(); ++it) order.push_back(it.key());
    // A removed member's place is taken by the last one. Taking out h1 gives fourth, h2, third;
    // taking out h2 then gives fourth, third.
    EXPECT_EQ(order, (std::vector<std::string>{"fourth", "third"}));
    auto b = files_named(global_dir(), "mcp.json.bak.");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(get(b[0]), text);

    // Nothing hosted, a missing file, a workspace without its own file: untouched.
    const std::string plain = get(global_dir() + "/mcp.json");
    ASSERT_EQ(outcome(call("mcp_reconcile", Json::object())), "ok:null");
    stdfs::create_directories(wsp());
    ASSERT_EQ(outcome(call("mcp_reconcile", {{"workspace", wsp()}})), "ok:null");
    EXPECT_EQ(get(global_dir() + "/mcp.json"), plain);
    EXPECT_EQ(files_named(global_dir(), "mcp.json.bak.").size(), 1u);
    EXPECT_FALSE(exists(ws_dir()));
}

// Gives the permission bits with setuid, setgid and sticky. A failed stat gives 0xFFFF, which lies
// above the highest mode, 07777, and so matches no expected value.
static unsigned mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0xFFFFu;
}

TEST_P(Mcp, rewrites_keep_mode_and_link_and_copies_of_keys_stay_private) {
    // The global file holds a key, lives elsewhere and is reached through a link.
    const std::string text = R"({"mcpServers": {
  "h1": {"url": "https://ocr.dunvikai.localhost/mcp", "headers": {"Authorization": "Bearer k-1"}},
  "third": {"command": "t", "env": {"TOKEN": "s-1"}}
}})";
    const std::string real = (ws.is_ssh() ? ws.home() : home.path()) + "/dotfiles/mcp.json";
    struct Case {
        unsigned file_mode;  // of the global file
        // The owner's read and write share of file_mode: 0640 & 0600 is 0600 and 0400 & 0600 is
        // 0400. Group and others get no access, since the copy holds the same keys.
        unsigned want_copy;  // of its backup and of a workspace seeded from it
    } cases[] = {{0600, 0600}, {0640, 0600}, {0644, 0600}, {0400, 0400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_mode);
        std::error_code ec;
        // Removes the link but not the file it points to, as remove_all does not follow links.
        stdfs::remove_all(global_dir(), ec);
        stdfs::remove_all(ws / "w", ec);
        put(real, text);
        ::chmod(real.c_str(), c.file_mode | 0200);  // writable to stage; the mode under test comes next
        stdfs::create_directories(global_dir());
        stdfs::create_symlink(real, global_dir() + "/mcp.json");
        ::chmod(real.c_str(), c.file_mode);

        ASSERT_EQ(outcome(call("mcp_reconcile", Json::object())), "ok:null");
        EXPECT_TRUE(stdfs::is_symlink(global_dir() + "/mcp.json")) << "the link became a file";
        EXPECT_EQ(get(real).find("h1"), std::string::npos) << "the rewrite did not reach the link's file";
        // Holds for 0400 as well, where the owner has no write permission and the file must still
        // be rewritten and end up read-only.
        EXPECT_EQ(mode_of(real), c.file_mode);
        auto b = files_named(global_dir(), "mcp.json.bak.");
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(get(b[0]), text);
        EXPECT_EQ(mode_of(b[0]), c.want_copy);

        stdfs::create_directories(wsp());
        // The workspace has no file, so it is seeded from the global one, TOKEN included, and that
        // copy needs the narrow mode too.
        ASSERT_EQ(outcome(call("mcp_set_server_enabled", {{"workspace", wsp()}, {"name", "third"}, {"enabled", false}})),
                  "ok:false");
        EXPECT_EQ(mode_of(ws_dir() + "/mcp.json"), c.want_copy);
        EXPECT_TRUE(files_named(global_dir(), ".kd-tmp-").empty());
        EXPECT_TRUE(files_named(ws_dir(), ".kd-tmp-").empty());
    }
    // A new file follows the umask (the host's own for SSH): not tested for
    // its bits here, only that it is a plain file.
}

TEST_P(Mcp, a_broken_file_is_backed_up_once_per_distinct_content) {
    const std::string file = global_dir() + "/mcp.json";
    put(file, "{\"mcpServers\": {\"a\": {},}}");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(call("mcp_reconcile", Json::object())), "ok:null");
    EXPECT_EQ(files_named(global_dir(), "mcp.json.bak.").size(), 1u);
    // Another broken text is another backup; the first one's text again is not.
    put(file, "{\"mcpServers\": {\"b\": {},}}\n\n");
    ASSERT_EQ(outcome(call("mcp_reconcile", Json::object())), "ok:null");
    // The first text comes back after another has been in place, so a check against the latest
    // backup alone would make a third one.
    put(file, "{\"mcpServers\": {\"a\": {},}}");
    ASSERT_EQ(outcome(call("mcp_reconcile", Json::object())), "ok:null");
    auto b = files_named(global_dir(), "mcp.json.bak.");
    ASSERT_EQ(b.size(), 2u);
    std::vector<std::string> texts{get(b[0]), get(b[1])};
    // Directory order is not fixed, so the texts are sorted before they are compared.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"{\"mcpServers\": {\"a\": {},}}", "{\"mcpServers\": {\"b\": {},}}\n\n"}));
}

TEST_P(Mcp, a_workspace_path_holding_a_quote_is_one_word) {
    // An apostrophe, double quotes, spaces and a dollar sign: pasted unquoted into a shell command
    // line, the path would be split, cut or expanded.
    const std::string w = ws / "it's \"w\" $HOME";
    stdfs::create_directories(w);
    put(global_dir() + "/mcp.json", R"({"mcpServers": {"a": {"command": "x"}}})");
    auto r = call("mcp_set_server_enabled", {{"workspace", w}, {"name", "a"}, {"enabled", false}});
    ASSERT_EQ(outcome(r), "ok:false");
    EXPECT_NE(get(w + "/.kiro/settings/mcp.json").find("\"disabled\": true"), std::string::npos);
    auto s = call("mcp_survey", {{"workspace", w}});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)["workspacePath"], w + "/.kiro/settings/mcp.json");
    EXPECT_EQ((*s)["workspaceFileExists"], true);
    // The ten hosted rows come first, so a, the file's only entry, is row 10.
    EXPECT_EQ((*s)["servers"][10]["disabled"], true);
}

// Runs the whole suite once per target; the parameter's name ends the test name, as in
// Targets/Mcp.toggling_file_entries/ssh.
INSTANTIATE_TEST_SUITE_P(Targets, Mcp, ::testing::Values(Where::local, Where::ssh),
                         [](const auto& info) { return info.param == Where::local ? "local" : "ssh"; });
