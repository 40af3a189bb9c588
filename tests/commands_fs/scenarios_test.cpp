// The file commands as the front end calls them, each scenario run once on the
// local target and once on the loopback SSH host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <regex>
#include <sys/stat.h>

#include "commands/fs/fs.h"
#include "commands_fs/workspace.h"
#include "platform/base64.h"
#include "session/session.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

namespace {

class Files : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ws.ok()) << ws.why();
    }
    bool ssh() const { return ws.is_ssh(); }
    // The outcome this target should give.
    const std::string& pick(const std::string& local, const std::string& remote) const { return ssh() ? remote : local; }

    TempDir home;
    ScopedHome scoped{home.path()};
    Workspace ws{GetParam()};
};

Json entry(const std::string& root, const std::string& name, bool dir) {
    return Json{{"name", name}, {"path", root + "/" + name}, {"is_dir", dir}};
}

}  // namespace

TEST_P(Files, listing_orders_filters_and_keeps_every_name_exact) {
    const std::string r = ws / "ws";
    for (auto d : {"z", "Node_modules", "node_modules", "out", "dist", "target", ".git"}) stdfs::create_directories(r + "/" + d);
    for (auto f : {"a.txt", "B.txt", "targets", ".env", "  lead", "cr\r", "two\r\r"}) put(r + "/" + f, "x");
    put(r + "/" + awkward, "x");
    stdfs::create_directory_symlink("z", r + "/ln-dir");

    std::vector<Json> plain = {entry(r, "Node_modules", true), entry(r, "z", true),
                               entry(r, "  lead", false),      entry(r, "a.txt", false),
                               entry(r, "B.txt", false),       entry(r, "cr\r", false),
                               entry(r, awkward, false),       entry(r, "ln-dir", false),
                               entry(r, "targets", false),     entry(r, "two\r\r", false)};
    std::vector<Json> hidden = plain;
    hidden.insert(hidden.begin(), entry(r, ".git", true));
    hidden.insert(hidden.begin() + 4, entry(r, ".env", false));

    struct Case {
        Json args;
        Json want;
    };
    const Case cases[] = {
        {{{"path", r}}, Json(plain)},
        {{{"path", r}, {"includeHidden", nullptr}}, Json(plain)},
        {{{"path", r}, {"includeHidden", false}}, Json(plain)},
        {{{"path", r}, {"includeHidden", true}}, Json(hidden)},
        {{{"path", r + "/"}}, Json(plain)},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(ws.call("list_dir", c.args)), "ok:" + c.want.dump()) << c.args.dump();

    stdfs::create_directories(ws / "empty");
    EXPECT_EQ(outcome(ws.call("list_dir", {{"path", ws / "empty"}})), "ok:[]");
    stdfs::create_directories(ws / awkward);
    put(ws / awkward + "/" + awkward, "");
    EXPECT_EQ(outcome(ws.call("list_dir", {{"path", ws / awkward}})),
              "ok:" + Json::array({entry(ws / awkward, awkward, false)}).dump());

    // A file is not listed as if it were a folder, on either target.
    EXPECT_EQ(outcome(ws.call("list_dir", {{"path", r + "/a.txt"}})), "err:not a directory: " + r + "/a.txt");
    auto missing = ws.call("list_dir", {{"path", ws / "nope"}});
    ASSERT_FALSE(missing.ok());
    if (ssh()) {
        EXPECT_EQ(missing.error().text.rfind("ls: ", 0), 0u) << missing.error().text;
    } else {
        EXPECT_EQ(missing.error().text, "not a directory: " + ws / "nope");
    }
}

// Counts the connections the code under test opens: an `ssh` first on PATH
// that notes each run and hands it to the real one.
class SshRuns {
public:
    explicit SshRuns(const std::string& dir) : m_log(dir + "/runs") {
        std::string real = sh("command -v ssh | tr -d '\\n'");
        put(dir + "/ssh", "#!/bin/sh\necho run >> '" + m_log + "'\nexec '" + real + "' \"$@\"\n");
        ::chmod((dir + "/ssh").c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_old = path ? path : "";
        ::setenv("PATH", (dir + ":" + m_old).c_str(), 1);
    }
    ~SshRuns() { ::setenv("PATH", m_old.c_str(), 1); }
    std::size_t count() const {
        std::string log = exists(m_log) ? get(m_log) : "";
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

private:
    std::string m_log, m_old;
};

// The tree's poll lists the root and every open folder in one call: each
// answer is what list_dir gives for that folder alone, and on SSH the whole
// call is one connection.
TEST_P(Files, several_folders_list_in_one_call_as_each_alone_and_over_one_connection) {
    const std::string r = ws / "ws";
    stdfs::create_directories(r + "/sub/deeper");
    stdfs::create_directories(r + "/empty");
    stdfs::create_directories(r + "/" + awkward);
    for (auto f : {"a.txt", ".env", "sub/b.md", "sub/deeper/c.md"}) put(r + "/" + f, "x");
    put(r + "/" + awkward + "/" + awkward, "x");
    const std::vector<std::string> paths = {r,           r + "/sub",     r + "/sub/deeper", r + "/empty", r + "/" + awkward,
                                            r + "/a.txt", r + "/missing", r + "/sub/",       r};
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "plain");
        TempDir bin;
        SshRuns runs(bin.path());
        auto all = ws.call("list_dirs", {{"paths", paths}, {"includeHidden", hidden}});
        ASSERT_TRUE(all.ok()) << all.error().text;
        if (ssh()) EXPECT_EQ(runs.count(), 1u);
        ASSERT_EQ(all->size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const Json& one = (*all)[i];
            EXPECT_EQ(one["path"], paths[i]);
            auto alone = ws.call("list_dir", {{"path", paths[i]}, {"includeHidden", hidden}});
            if (alone.ok()) EXPECT_EQ(one.value("entries", Json()), *alone) << paths[i];
            else EXPECT_EQ(one.value("error", Json()), alone.error().text) << paths[i];
        }
        EXPECT_TRUE((*all)[6].contains("error"));  // the missing one
    }
}

TEST_P(Files, text_and_base64_round_trip_and_saves_replace_whole) {
    const std::string deep = ws / ("new dir/" + awkward + "/" + awkward);
    const std::string text = "héllo\r\nworld\n";
    EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", deep}, {"contents", text}})), "ok:null");
    EXPECT_EQ(get(deep), text);
    EXPECT_EQ(outcome(ws.call("read_text_file", {{"path", deep}})), "ok:" + Json(text).dump());
    EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", deep}, {"contents", ""}})), "ok:null");
    EXPECT_EQ(get(deep), "");

    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    const std::string bin = ws / ("bin " + awkward);
    EXPECT_EQ(outcome(ws.call("write_file_base64", {{"path", bin}, {"contentsB64", base64_encode(bytes)}})), "ok:null");
    EXPECT_TRUE(get(bin) == bytes);
    EXPECT_EQ(outcome(ws.call("read_file_base64", {{"path", bin}})), "ok:" + Json(base64_encode(bytes)).dump());
    put(ws / "empty.bin", "");
    EXPECT_EQ(outcome(ws.call("read_file_base64", {{"path", ws / "empty.bin"}})), "ok:\"\"");

    // Invalid UTF-8 is refused as text on both targets (a save of replacement
    // characters would destroy the file's own bytes); as base64 it stays whole.
    put(ws / "latin1.txt", "caf\xe9");
    EXPECT_EQ(outcome(ws.call("read_text_file", {{"path", ws / "latin1.txt"}})), "err:stream did not contain valid UTF-8");
    EXPECT_EQ(outcome(ws.call("read_file_base64", {{"path", ws / "latin1.txt"}})),
              "ok:" + Json(base64_encode("caf\xe9")).dump());

    // Reading what is not there (or not a file) fails on both targets, as text and as base64.
    for (const auto& cmd : {"read_text_file", "read_file_base64"}) {
        EXPECT_FALSE(ws.call(cmd, {{"path", ws / "missing.txt"}}).ok()) << cmd;
        EXPECT_FALSE(ws.call(cmd, {{"path", ws / "new dir"}}).ok()) << cmd;
    }

    // A folder is not replaced by a save, nor does the save land inside it.
    EXPECT_FALSE(ws.call("write_text_file", {{"path", ws / "new dir"}, {"contents", "x"}}).ok());
    EXPECT_EQ(std::distance(stdfs::directory_iterator(ws / "new dir"), stdfs::directory_iterator()), 1);

    put(ws / "keep.txt", "old");
    // A write refused at once (its folder cannot be made) reports the refusal,
    // even with most of a large payload still unsent.
    auto refused = ws.call("write_text_file", {{"path", ws / "keep.txt/sub/f.txt"}, {"contents", std::string(8 << 20, 'x')}});
    EXPECT_FALSE(refused.ok());

    // A failed write leaves the old contents in place.
    auto bad = ws.call("write_file_base64", {{"path", ws / "keep.txt"}, {"contentsB64", "QQ"}});
    ASSERT_FALSE(bad.ok());
    if (!ssh()) {
        EXPECT_EQ(bad.error().text, "Invalid padding");
    }
    EXPECT_EQ(get(ws / "keep.txt"), "old");
    // Line breaks are refused by the local decoder; the host's base64 skips them.
    auto bad_line = ws.call("write_file_base64", {{"path", ws / "keep.txt"}, {"contentsB64", "QUJD\nREVG"}});
    EXPECT_EQ(outcome(bad_line), pick("err:Invalid symbol 10, offset 4.", "ok:null"));
    EXPECT_EQ(get(ws / "keep.txt"), pick("old", "ABCDEF"));

    // The replacement keeps the file's permissions, and a save through a link
    // updates the linked file and keeps the link.
    put(ws / "run.sh", "#!/bin/sh\n");
    ::chmod((ws / "run.sh").c_str(), 0750);
    EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", ws / "run.sh"}, {"contents", "#!/bin/sh\necho hi\n"}})), "ok:null");
    struct stat st{};
    ASSERT_EQ(::stat((ws / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    stdfs::create_symlink("run.sh", ws / "link.sh");
    EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", ws / "link.sh"}, {"contents", "via link"}})), "ok:null");
    EXPECT_TRUE(stdfs::is_symlink(ws / "link.sh"));
    EXPECT_EQ(get(ws / "run.sh"), "via link");
    // A link to a file not made yet: the save makes that file and keeps the link.
    stdfs::create_symlink("made-later.txt", ws / "ahead.txt");
    EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", ws / "ahead.txt"}, {"contents", "ahead"}})), "ok:null");
    EXPECT_TRUE(stdfs::is_symlink(ws / "ahead.txt"));
    EXPECT_EQ(get(ws / "made-later.txt"), "ahead");
    // A file of another owner keeps its owner (only a privileged writer can).
    if (::geteuid() == 0) {
        put(ws / "theirs.txt", "x");
        ASSERT_EQ(::chown((ws / "theirs.txt").c_str(), 4321, 4321), 0);
        EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", ws / "theirs.txt"}, {"contents", "y"}})), "ok:null");
        ASSERT_EQ(::stat((ws / "theirs.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4321u);
    }

    // No temporary file is left beside a saved one.
    for (const auto& e : stdfs::directory_iterator(ws.root()))
        EXPECT_EQ(e.path().filename().string().find(".kd-tmp-"), std::string::npos) << e.path();
}

TEST_P(Files, names_at_the_length_limit_save_and_new_files_follow_the_umask) {
    // 255 bytes, the most a name may hold: the save's temporary file needs a
    // name of its own, not this one plus a suffix.
    const std::string longest = std::string(251, 'n') + ".txt";
    const std::string saved = ws / longest;
    EXPECT_EQ(outcome(ws.call("create_file", {{"path", saved}})), "ok:null");
    EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", saved}, {"contents", "saved"}})), "ok:null");
    EXPECT_EQ(get(saved), "saved");
    const std::string fresh = ws / ("b" + longest.substr(1));
    EXPECT_EQ(outcome(ws.call("write_file_base64", {{"path", fresh}, {"contentsB64", base64_encode("new")}})), "ok:null");
    EXPECT_EQ(get(fresh), "new");
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(ws.root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b" + longest.substr(1), longest}));

    if (ssh()) return;  // the host's files follow its own umask
    // A new file gets what the umask allows; an existing one keeps its mode.
    const mode_t old_mask = ::umask(027);
    auto made = ws.call("write_text_file", {{"path", ws / "new.txt"}, {"contents", "x"}});
    put(ws / "open.txt", "x");
    ::chmod((ws / "open.txt").c_str(), 0666);
    auto kept = ws.call("write_text_file", {{"path", ws / "open.txt"}, {"contents", "y"}});
    ::umask(old_mask);
    EXPECT_EQ(outcome(made), "ok:null");
    EXPECT_EQ(outcome(kept), "ok:null");
    struct stat st{};
    ASSERT_EQ(::stat((ws / "new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((ws / "open.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_P(Files, the_64_mib_bound_allows_exactly_the_limit) {
    constexpr std::uint64_t limit = 67108864;
    const std::string at = ws / ("at " + awkward), over = ws / ("over " + awkward);
    put(at, "");
    put(over, "");
    stdfs::resize_file(at, limit);
    stdfs::resize_file(over, limit + 1);

    auto text = ws.call("read_text_file", {{"path", at}});
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(text->get_ref<const std::string&>().size(), limit);
    auto b64 = ws.call("read_file_base64", {{"path", at}});
    ASSERT_TRUE(b64.ok()) << b64.error().text;
    EXPECT_EQ(b64->get_ref<const std::string&>().size(), base64_encoded_len(limit));
    EXPECT_EQ(outcome(ws.call("read_text_file", {{"path", over}})), "err:file is too large to open in the editor (>64 MB)");
    EXPECT_EQ(outcome(ws.call("read_file_base64", {{"path", over}})), "err:file is too large to preview (>64 MB)");

    // Writes: locally the decoded size is bounded; over SSH the text is (its
    // bound lies just under the encoding of a whole 64 MiB file).
    struct Case {
        std::uint64_t bytes;  // decoded size
        std::string local, remote;
    };
    const Case cases[] = {
        {limit, "ok:null", "err:file is too large to import (>64 MB)"},
        {limit - 1, "ok:null", "ok:null"},  // 89478484 characters: sent
        {limit + 1, "err:file is too large to import (>64 MB)", "err:file is too large to import (>64 MB)"},
    };
    for (const auto& c : cases) {
        // The encoding of that many zero bytes.
        std::string payload(c.bytes / 3 * 4, 'A');
        if (c.bytes % 3 == 1) payload += "AA==";
        if (c.bytes % 3 == 2) payload += "AAA=";
        const std::string dest = ws / ("w " + std::to_string(c.bytes));
        auto r = ws.call("write_file_base64", {{"path", dest}, {"contentsB64", std::move(payload)}});
        EXPECT_EQ(outcome(r), pick(c.local, c.remote)) << c.bytes;
        if (r.ok()) {
            EXPECT_EQ(stdfs::file_size(dest), c.bytes);
        } else {
            EXPECT_FALSE(exists(dest)) << c.bytes;
        }
    }
}

TEST_P(Files, create_rename_and_copy_refuse_an_existing_destination) {
    const std::string exists_text = pick("err:File exists (os error 17)", "err:already exists");
    const std::string dest_exists = pick("err:destination already exists", "err:already exists");
    const std::string f = ws / awkward;
    EXPECT_EQ(outcome(ws.call("create_file", {{"path", f}})), "ok:null");
    EXPECT_EQ(get(f), "");
    put(f, "mine");
    EXPECT_EQ(outcome(ws.call("create_file", {{"path", f}})), exists_text);
    EXPECT_EQ(get(f), "mine");

    EXPECT_EQ(outcome(ws.call("create_dir", {{"path", ws / ("d " + awkward)}})), "ok:null");
    EXPECT_TRUE(stdfs::is_directory(ws / ("d " + awkward)));
    EXPECT_FALSE(ws.call("create_dir", {{"path", ws / ("d " + awkward)}}).ok());
    EXPECT_FALSE(ws.call("create_dir", {{"path", ws / "no/such"}}).ok());
    EXPECT_FALSE(exists(ws / "no"));

    put(ws / "taken.txt", "taken");
    EXPECT_EQ(outcome(ws.call("rename_path", {{"from", f}, {"to", ws / "taken.txt"}})), dest_exists);
    EXPECT_EQ(get(f), "mine");
    EXPECT_EQ(get(ws / "taken.txt"), "taken");
    const std::string moved = ws / ("d " + awkward + "/" + awkward + " moved");
    EXPECT_EQ(outcome(ws.call("rename_path", {{"from", f}, {"to", moved}})), "ok:null");
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(get(moved), "mine");

    const std::string tree = ws / ("tree " + awkward);
    put(tree + "/" + awkward, "one");
    put(tree + "/sub/x.bin", std::string("\0\1", 2));
    const std::string copy = ws / ("copy " + awkward);
    EXPECT_EQ(outcome(ws.call("copy_path", {{"src", tree}, {"dest", copy}})), "ok:null");
    EXPECT_EQ(get(copy + "/" + awkward), "one");
    EXPECT_EQ(get(copy + "/sub/x.bin"), std::string("\0\1", 2));
    EXPECT_FALSE(exists(copy + "/" + stdfs::path(tree).filename().string()));  // no nesting
    EXPECT_EQ(outcome(ws.call("copy_path", {{"src", tree}, {"dest", copy}})), dest_exists);
    EXPECT_EQ(outcome(ws.call("copy_path", {{"src", moved}, {"dest", ws / "taken.txt"}})), dest_exists);
    EXPECT_EQ(get(ws / "taken.txt"), "taken");
    EXPECT_EQ(outcome(ws.call("copy_path", {{"src", moved}, {"dest", ws / "copied.txt"}})), "ok:null");
    EXPECT_EQ(get(ws / "copied.txt"), "mine");

    // A folder copied into itself is refused instead of recursing.
    EXPECT_FALSE(ws.call("copy_path", {{"src", tree}, {"dest", tree + "/inner"}}).ok());
    EXPECT_FALSE(exists(tree + "/inner/inner"));
}

TEST_P(Files, remove_takes_files_trees_and_links_but_never_what_a_link_names) {
    put(ws / ("f " + awkward), "x");
    put(ws / ("tree " + awkward + "/a/b/c.txt"), "x");
    put(ws / "kept/inside.txt", "kept");
    stdfs::create_directory_symlink("kept", ws / "link");
    for (const auto& p : {ws / ("f " + awkward), ws / ("tree " + awkward), ws / "link"}) {
        EXPECT_EQ(outcome(ws.call("remove_path", {{"path", p}})), "ok:null") << p;
        EXPECT_FALSE(exists(p)) << p;
    }
    EXPECT_EQ(get(ws / "kept/inside.txt"), "kept");
    // rm -rf is content with a missing path; the local removal is not.
    EXPECT_EQ(ws.call("remove_path", {{"path", ws / "gone"}}).ok(), ssh());
}

TEST_P(Files, copy_in_brings_a_small_tree_of_this_computer) {
    TempDir src_root;
    const std::string src = src_root / ("src " + awkward);
    put(src + "/a.txt", "a");
    put(src + "/" + awkward, "odd");
    put(src + "/sub/b.bin", std::string("\0b", 2));
    stdfs::create_directories(src + "/e");
    stdfs::create_symlink("a.txt", src + "/to-a");
    stdfs::create_directory_symlink("..", src + "/sub/loop");  // back to src: a cycle

    const std::string dest_dir = ws / "dest dir";
    EXPECT_EQ(outcome(ws.call("copy_in", {{"src", src}, {"destDir", dest_dir}})), "ok:null");
    const std::string got = dest_dir + "/" + stdfs::path(src).filename().string();
    EXPECT_EQ(get(got + "/a.txt"), "a");
    EXPECT_EQ(get(got + "/" + awkward), "odd");
    EXPECT_EQ(get(got + "/sub/b.bin"), std::string("\0b", 2));
    EXPECT_TRUE(stdfs::is_directory(got + "/e"));
    EXPECT_FALSE(exists(got + "/sub/loop"));
    // Locally links are left out; an upload follows them (but never round a cycle).
    EXPECT_EQ(get(got + "/to-a"), pick("<missing>", "a"));
    EXPECT_FALSE(stdfs::is_symlink(got + "/to-a"));

    // A given name; an existing file is replaced; an empty name is no name.
    put(src_root / "note.txt", "new");
    put(dest_dir + "/" + awkward, "old");
    EXPECT_EQ(outcome(ws.call("copy_in", {{"src", src_root / "note.txt"}, {"destDir", dest_dir}, {"destName", awkward}})), "ok:null");
    EXPECT_EQ(get(dest_dir + "/" + awkward), "new");
    EXPECT_EQ(outcome(ws.call("copy_in", {{"src", src_root / "note.txt"}, {"destDir", dest_dir}, {"destName", ""}})), "ok:null");
    EXPECT_EQ(get(dest_dir + "/note.txt"), "new");

    struct Case {
        Json args;
        std::string want;
    };
    const Case refused[] = {
        {{{"src", src_root / "note.txt"}, {"destDir", dest_dir}, {"destName", "../escaped.txt"}}, "err:destination name must be a single path component: ../escaped.txt"},
        {{{"src", src_root / "note.txt"}, {"destDir", dest_dir}, {"destName", ".."}}, "err:destination name must be a single path component: .."},
        {{{"src", "/"}, {"destDir", dest_dir}}, "err:source has no file name"},
        {{{"src", src + "/.."}, {"destDir", dest_dir}}, "err:source has no file name"},
    };
    for (const auto& c : refused) EXPECT_EQ(outcome(ws.call("copy_in", c.args)), c.want) << c.args.dump();
    EXPECT_FALSE(exists(ws / "escaped.txt"));
}

TEST_P(Files, attachments_land_in_a_stamp_folder_with_their_ignore_file_and_guide) {
    ::setenv("KIRO_API_BASE_URL", "https://portal.example.test", 1);
    const std::string workspace = ws / "proj";
    const std::string name = "C:\\Users\\me\\" + awkward;
    auto first = ws.call("import_attachment", {{"workspace", workspace + "/"}, {"name", name}, {"contentsB64", base64_encode("data")}});
    auto second = ws.call("import_attachment", {{"workspace", workspace}, {"name", name}, {"contentsB64", base64_encode("more")}});
    ::unsetenv("KIRO_API_BASE_URL");
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_TRUE(second.ok()) << second.error().text;

    const std::string clean = "it's anaïve Ωmega é.txt";
    const std::regex shape(R"(\.kelvra-dunvik/attachments/[0-9a-f]+-[0-9a-f]+/(.*))");
    for (const auto& r : {*first, *second}) {
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(r.begin().key(), "path");
        EXPECT_EQ(r["name"], clean);
        std::smatch m;
        const std::string path = r["path"];
        ASSERT_TRUE(std::regex_match(path, m, shape)) << path;
        EXPECT_EQ(m[1].str(), clean);
    }
    EXPECT_NE((*first)["path"], (*second)["path"]);
    EXPECT_EQ(get(workspace + "/" + (*first)["path"].get<std::string>()), "data");
    EXPECT_EQ(get(workspace + "/" + (*second)["path"].get<std::string>()), "more");
    EXPECT_EQ(get(workspace + "/.kelvra-dunvik/.gitignore"), "*\n");
    EXPECT_EQ(get(workspace + "/.kelvra-dunvik/attachments/AGENTS.md"), attachment_guide("https://portal.example.test"));

    // An attachment over the bound stores nothing, not even the ignore file.
    const std::string other = ws / "other";
    auto big = ws.call("import_attachment", {{"workspace", other}, {"name", "big.bin"}, {"contentsB64", std::string(89478488, 'A')}});
    EXPECT_EQ(outcome(big), "err:file is too large to import (>64 MB)");
    EXPECT_FALSE(exists(other + "/.kelvra-dunvik/.gitignore"));
}

namespace {

// A read_text_range reply, "{start} {end} {size}\n{text}", as {text, start, end, size}.
Result<Json> text_range(const Workspace& ws, const std::string& path, std::uint64_t offset, std::uint64_t length) {
    auto r = ws.call("read_text_range", {{"path", path}, {"offset", offset}, {"length", length}});
    if (!r) return r;
    const std::string& reply = r->get_ref<const std::string&>();
    auto nl = reply.find('\n');
    std::uint64_t start = 0, end = 0, size = 0;
    if (nl == std::string::npos || std::sscanf(reply.substr(0, nl).c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64, &start, &end, &size) != 3)
        return Error("malformed reply: " + reply.substr(0, 40));
    return Json{{"text", reply.substr(nl + 1)}, {"start", start}, {"end", end}, {"size", size}};
}

}  // namespace

// The light view reads a large file in ranges: asked each from the last one's
// end, they give the file's text back whole, whatever the range length, with
// no letter split between two replies.
TEST_P(Files, text_ranges_tile_the_file_and_keep_letters_whole) {
    const std::string path = ws / ("log " + awkward);
    const std::string text = "héllo wörld\r\n€ 🙂 中文\nend";
    put(path, text);
    for (std::uint64_t length : {2, 7, 64}) {
        std::string joined;
        std::uint64_t offset = 0;
        for (int guard = 0; guard < 100 && offset < text.size(); ++guard) {
            auto r = text_range(ws, path, offset, length);
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ((*r)["start"], offset) << length;
            EXPECT_EQ((*r)["size"], text.size());
            const std::string part = (*r)["text"];
            EXPECT_GE(part.size(), std::min<std::uint64_t>(1, text.size() - offset)) << "no progress at " << offset;
            EXPECT_LE(part.size(), length + 3);
            EXPECT_EQ((*r)["end"], offset + part.size());
            joined += part;
            offset = (*r)["end"];
        }
        EXPECT_EQ(joined, text) << "ranges of " << length;
    }

    struct Case {
        std::uint64_t offset, length;
        std::string want;  // {text, start, end} or the error
    };
    // "héllo": é is bytes 1 and 2; 🙂 is bytes 19 to 22.
    const Case cases[] = {
        {0, 2, R"({"text":"hé","start":0,"end":3})"},       // a letter begun in the range comes whole
        {2, 3, R"({"text":"ll","start":3,"end":5})"},       // one begun before it is the range before's
        {19, 1, R"({"text":"🙂","start":19,"end":23})"},
        {20, 1, R"({"text":"","start":23,"end":23})"},      // inside 🙂: no letter begins there
        {0, 0, R"({"text":"","start":0,"end":0})"},
        {1000, 10, R"({"text":"","start":34,"end":34})"},   // past the end
    };
    for (const auto& c : cases) {
        auto r = text_range(ws, path, c.offset, c.length);
        ASSERT_TRUE(r.ok()) << r.error().text;
        Json got = {{"text", (*r)["text"]}, {"start", (*r)["start"]}, {"end", (*r)["end"]}};
        EXPECT_EQ(got.dump(), Json::parse(c.want).dump()) << c.offset << "+" << c.length;
    }

    // Bytes that are not UTF-8 refuse the range that holds them, not another one.
    put(ws / "latin1.txt", "plain start\ncaf\xe9\n");
    auto clean = text_range(ws, ws / "latin1.txt", 0, 12);
    ASSERT_TRUE(clean.ok()) << clean.error().text;
    EXPECT_EQ((*clean)["text"], "plain start\n");
    EXPECT_EQ(outcome(text_range(ws, ws / "latin1.txt", 12, 12)),
              "err:stream did not contain valid UTF-8");

    // The whole read's bound holds for every range of the file.
    const std::string over = ws / "over.log";
    put(over, "");
    stdfs::resize_file(over, 67108865);
    EXPECT_EQ(outcome(text_range(ws, over, 0, 10)),
              "err:file is too large to open in the editor (>64 MB)");
    EXPECT_FALSE(text_range(ws, ws / "missing.txt", 0, 10).ok());
    stdfs::create_directories(ws / "a dir");
    EXPECT_FALSE(text_range(ws, ws / "a dir", 0, 10).ok());
}

INSTANTIATE_TEST_SUITE_P(Targets, Files, ::testing::Values(Where::local, Where::ssh, Where::ssh_zsh),
                         [](const auto& info) {
                             return info.param == Where::local ? "local" : info.param == Where::ssh ? "ssh" : "ssh_zsh";
                         });

TEST(FileCommands, a_folder_that_may_be_read_but_not_searched_lists_alike_on_both_targets) {
    auto& ssh = SshFixture::shared();
    ASSERT_TRUE(ssh.available()) << ssh.reason();
    // In the unprivileged user's home; this process's own user may search anything.
    const std::string dir = ssh.plain_home() + "/closed";
    stdfs::remove_all(dir);
    stdfs::create_directories(dir + "/sub");
    put(dir + "/a.txt", "x");
    put(dir + "/" + awkward, "x");
    put(dir + "/.hidden", "x");
    stdfs::create_directory_symlink("sub", dir + "/ln");
    ::chmod(dir.c_str(), 0444);
    const Json want = Json::array({entry(dir, "sub", true), entry(dir, "a.txt", false), entry(dir, awkward, false),
                                   entry(dir, "ln", false)});
    auto app = std::make_shared<RecordingApp>();
    for (const auto& t : {Target::local(), Target::ssh(ssh.plain_alias())}) {
        auto r = invoke_and_wait("list_dir", {{"path", dir}, {"target", target_to_json(t)}}, app);
        EXPECT_EQ(outcome(r), "ok:" + want.dump()) << target_id(t);
    }
    // An empty one is empty, not a listing of the glob pattern.
    ::chmod(dir.c_str(), 0755);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    ::chmod(dir.c_str(), 0444);
    EXPECT_EQ(outcome(invoke_and_wait("list_dir", {{"path", dir}, {"target", target_to_json(Target::ssh(ssh.plain_alias()))}}, app)),
              "ok:[]");
    ::chmod(dir.c_str(), 0755);
    stdfs::remove_all(dir);
}

TEST(FileCommands, without_a_target_the_sessions_current_one_is_used) {
    TempDir home;
    ScopedHome scoped(home.path());
    Workspace ws(Where::ssh);
    ASSERT_TRUE(ws.ok()) << ws.why();
    ws.app()->session_state().set_session(ws.target(), std::nullopt, std::nullopt);
    // Only the SSH listing reports a missing folder in the words of ls.
    auto r = invoke_and_wait("list_dir", {{"path", ws / "nope"}}, ws.app());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("ls: ", 0), 0u) << r.error().text;
    auto w = invoke_and_wait("write_text_file", {{"path", ws / "s.txt"}, {"contents", "s"}, {"target", nullptr}}, ws.app());
    EXPECT_EQ(outcome(w), "ok:null");
    EXPECT_EQ(get(ws / "s.txt"), "s");
}
