// What is on disk is not always what the editor read, nor always a file: saves
// judged by what the disk holds, FIFOs and devices, sparse copies, names past
// the limit, and commands still running when the program quits. Each on the
// local target and on the loopback SSH host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "commands/fs/fs.h"
#include "commands_fs/workspace.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/user_file.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

namespace {

class OddFiles : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override { ASSERT_TRUE(ws.ok()) << ws.why(); }
    bool ssh() const { return ws.is_ssh(); }

    // What the disk holds at a path, as the tree's poll asks it.
    std::string identity(const std::string& path) {
        auto r = ws.call("list_dirs", {{"paths", Json::array()}, {"files", {path}}});
        if (!r.ok()) return "err:" + r.error().text;
        const Json& one = r->at(0);
        EXPECT_EQ(one["file"], path);
        return one.contains("identity") ? one["identity"].get<std::string>() : "err:" + one["error"].get<std::string>();
    }
    Result<Json> save(const std::string& path, const std::string& contents, const std::string& expect) {
        return ws.call("write_text_file", {{"path", path}, {"contents", contents}, {"expect", expect}});
    }

    TempDir home;
    ScopedHome scoped{home.path()};
    Workspace ws{GetParam()};
};

// The identity an opened file was read with: the last field of the range's head line.
std::string read_identity(const Result<Json>& range) {
    if (!range.ok()) return "err:" + range.error().text;
    const std::string text = range->get<std::string>();
    auto head = text.substr(0, text.find('\n'));
    return head.substr(head.rfind(' ') + 1);
}

std::uint64_t allocated(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512u : 0;
}

// A 1 GiB file holding a few bytes at its start and its end, the rest a hole.
void put_sparse(const std::string& path) {
    put(path, "head");
    stdfs::resize_file(path, 1ull << 30);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (1ll << 30) - 4), 4);
    ::close(fd);
}

std::string bytes_at(const std::string& path, off_t at, std::size_t n) {
    std::string out(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    auto got = ::pread(fd, out.data(), n, at);
    ::close(fd);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

// The page words a name past the limit alike from the system's text and from
// a remote tool's line (web/src/models/fileErrors.ts).
bool reads_as_name_too_long(const std::string& text) {
    auto ends = [&](std::string_view e) { return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0; };
    return ends("(os error 36)") || ends(": File name too long");
}

}  // namespace

TEST_P(OddFiles, a_save_goes_through_only_while_the_disk_holds_what_was_read) {
    const std::string path = ws / "notes.md";
    put(path, "one");
    const std::string opened = read_identity(ws.call("read_text_range", {{"path", path}, {"offset", 0}, {"length", 1024}}));
    ASSERT_EQ(opened.rfind("f:", 0), 0u) << opened;
    EXPECT_EQ(identity(path), opened);
    // Several at once, as the poll asks them (over SSH one stat for all).
    put(ws / "other.md", "x");
    auto many = ws.call("list_dirs", {{"paths", Json::array()}, {"files", {path, ws / "missing.md", ws.root(), ws / "other.md"}}});
    ASSERT_TRUE(many.ok()) << many.error().text;
    ASSERT_EQ(many->size(), 4u);
    EXPECT_EQ((*many)[0].value("identity", ""), opened);
    EXPECT_EQ((*many)[1].value("identity", ""), std::string(absent_identity));
    EXPECT_TRUE((*many)[2].contains("error"));
    EXPECT_EQ((*many)[3].value("identity", ""), identity(ws / "other.md"));
    EXPECT_NE((*many)[3].value("identity", ""), opened);

    auto saved = save(path, "two", opened);
    ASSERT_TRUE(saved.ok()) << saved.error().text;
    EXPECT_EQ(get(path), "two");
    const std::string mine = saved->get<std::string>();
    EXPECT_NE(mine, opened);
    EXPECT_EQ(identity(path), mine);
    // What was read first is not on disk any more: our own save is.
    EXPECT_EQ(outcome(save(path, "three", opened)), "err:" + std::string(file_changed_text));

    // Whatever another program wrote, text or not, large or not, the same
    // bytes again: the save is refused and the disk keeps what it holds.
    struct Case {
        std::string name;
        std::function<void()> write;
        std::string holds;
    };
    const std::string not_utf8("\x41\x47\xe9\x0a", 4);
    const std::vector<Case> cases = {
        {"not UTF-8", [&] { put(path, not_utf8); }, not_utf8},
        {"the same bytes, another file", [&] { put(path + ".new", not_utf8); stdfs::rename(path + ".new", path); }, not_utf8},
        {"over 64 MB", [&] { stdfs::resize_file(path, 70ull << 20); }, ""},
    };
    std::string expect = identity(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        EXPECT_EQ(outcome(save(path, "mine", expect)), "err:" + std::string(file_changed_text));
        if (!c.holds.empty()) EXPECT_EQ(get(path), c.holds);
        else EXPECT_EQ(stdfs::file_size(path), 70ull << 20);
        expect = identity(path);
    }
    // An identity nobody could tell matches nothing; once the user chose to
    // replace whatever is there, anything does.
    EXPECT_EQ(outcome(save(path, "mine", "?")), "err:" + std::string(file_changed_text));
    ASSERT_TRUE(save(path, "chosen", std::string(any_identity)).ok());
    EXPECT_EQ(get(path), "chosen");
    expect = identity(path);

    // Gone: refused against what was read, saved again against "nothing there".
    std::remove(path.c_str());
    EXPECT_EQ(identity(path), std::string(absent_identity));
    EXPECT_EQ(outcome(save(path, "again", expect)), "err:" + std::string(file_changed_text));
    EXPECT_TRUE(save(path, "again", std::string(absent_identity)).ok());
    EXPECT_EQ(get(path), "again");

    // Through a link: the file it names is judged and written, the link stays.
    put(ws / "real.md", "real");
    stdfs::create_symlink("real.md", ws / "link.md");
    const std::string linked = identity(ws / "link.md");
    EXPECT_EQ(linked, identity(ws / "real.md"));
    EXPECT_TRUE(save(ws / "link.md", "through", linked).ok());
    EXPECT_TRUE(stdfs::is_symlink(ws / "link.md"));
    EXPECT_EQ(get(ws / "real.md"), "through");
}

TEST_P(OddFiles, a_save_never_makes_again_the_folder_renamed_under_an_open_file) {
    const std::string file = ws / "docs/a.md";
    put(file, "old");
    const std::string opened = identity(file);
    stdfs::rename(ws / "docs", ws / "papers");
    EXPECT_EQ(outcome(save(file, "new", opened)), "err:" + std::string(folder_missing_text));
    EXPECT_FALSE(exists(ws / "docs"));
    EXPECT_EQ(get(ws / "papers/a.md"), "old");
    // A new file written by a command still gets its folders.
    EXPECT_EQ(outcome(ws.call("write_text_file", {{"path", ws / "docs/new/b.md"}, {"contents", "b"}})), "ok:null");
    EXPECT_EQ(get(ws / "docs/new/b.md"), "b");
}

TEST_P(OddFiles, fifos_and_devices_are_refused_at_once_by_every_command_on_their_contents) {
    const std::string fifo = ws / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    stdfs::create_symlink("pipe", ws / "to-pipe");
    stdfs::create_symlink("/dev/zero", ws / "zero");
    stdfs::create_symlink("/dev/null", ws / "null");
    TempDir here;  // a FIFO on this computer, for copy-in
    ASSERT_EQ(::mkfifo((here / "pipe").c_str(), 0644), 0);
    const std::string refused = "err:" + std::string(not_regular_file_text);
    const std::string b64 = base64_encode("x");

    for (const std::string name : {"pipe", "to-pipe", "zero", "null"}) {
        const std::string p = ws / name;
        const std::vector<std::pair<std::string, Json>> calls = {
            {"read_text_file", {{"path", p}}},
            {"read_file_base64", {{"path", p}}},
            {"read_text_range", {{"path", p}, {"offset", 0}, {"length", 16}}},
            {"write_text_file", {{"path", p}, {"contents", "x"}}},
            {"write_text_file", {{"path", p}, {"contents", "x"}, {"expect", std::string(absent_identity)}}},
            {"write_file_base64", {{"path", p}, {"contentsB64", b64}}},
            {"copy_path", {{"src", p}, {"dest", ws / (name + " copy")}}},
        };
        for (const auto& [command, args] : calls) {
            SCOPED_TRACE(name + " " + command + " " + args.dump());
            auto call = std::async(std::launch::async, [&, command = command, args = args] { return ws.call(command, args); });
            if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                // A reader waiting for a writer: be one, so the test can end.
                int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                ADD_FAILURE() << "still waiting after 30 s";
            }
            EXPECT_EQ(outcome(call.get()), refused);
        }
        EXPECT_EQ(identity(p), "err:" + std::string(not_regular_file_text));
        EXPECT_FALSE(exists(ws / (name + " copy")));
    }
    EXPECT_EQ(outcome(ws.call("copy_in", {{"src", here / "pipe"}, {"destDir", ws.root()}, {"destName", "in"}})), refused);
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_P(OddFiles, copies_keep_holes) {
    const std::string src = ws / "disk.img";
    put_sparse(src);
    ASSERT_LT(allocated(src), 16u << 20) << "this file system keeps no holes";
    stdfs::create_directories(ws / "folder");
    put_sparse(ws / "folder/inner.img");
    EXPECT_EQ(outcome(ws.call("copy_path", {{"src", src}, {"dest", ws / "disk copy.img"}})), "ok:null");
    EXPECT_EQ(outcome(ws.call("copy_path", {{"src", ws / "folder"}, {"dest", ws / "folder copy"}})), "ok:null");
    for (const auto& copy : {ws / "disk copy.img", ws / "folder copy/inner.img"}) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(stdfs::file_size(copy), 1ull << 30);
        EXPECT_EQ(bytes_at(copy, 0, 4), "head");
        EXPECT_EQ(bytes_at(copy, (1ll << 30) - 4, 4), "tail");
        EXPECT_LT(allocated(copy), 16u << 20) << "the holes were written";
    }
    if (ssh()) return;  // an upload sends whole files of at most 64 MiB
    EXPECT_EQ(outcome(ws.call("copy_in", {{"src", src}, {"destDir", ws / "in"}})), "ok:null");
    EXPECT_LT(allocated(ws / "in/disk.img"), 16u << 20);
}

// Copying a file into the folder it is in names the file itself: it is
// refused, never emptied.
TEST_P(OddFiles, a_file_copied_in_onto_itself_is_left_whole) {
    if (ssh()) GTEST_SKIP() << "a copy in sends a file of this machine to the host";
    put(ws / "a.txt", "the user's text");
    auto r = ws.call("copy_in", {{"src", ws / "a.txt"}, {"destDir", ws.root()}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("File exists"), std::string::npos) << r.error().text;
    EXPECT_EQ(get(ws / "a.txt"), "the user's text");
}

TEST_P(OddFiles, names_past_the_limit_fail_alike_on_every_target) {
    const std::string name(256, 'n');
    const std::string p = ws / name;
    put(ws / "a.txt", "a");
    const std::vector<std::pair<std::string, Json>> calls = {
        {"create_file", {{"path", p}}},
        {"create_dir", {{"path", p}}},
        {"write_text_file", {{"path", p}, {"contents", "x"}}},
        {"write_text_file", {{"path", p}, {"contents", "x"}, {"expect", std::string(absent_identity)}}},
        {"write_file_base64", {{"path", p}, {"contentsB64", base64_encode("x")}}},
        {"read_text_file", {{"path", p}}},
        {"read_file_base64", {{"path", p}}},
        {"rename_path", {{"from", ws / "a.txt"}, {"to", p}}},
        {"copy_path", {{"src", ws / "a.txt"}, {"dest", p}}},
    };
    for (const auto& [command, args] : calls) {
        auto r = ws.call(command, args);
        ASSERT_FALSE(r.ok()) << command;
        EXPECT_TRUE(reads_as_name_too_long(r.error().text)) << command << ": " << r.error().text;
    }
    EXPECT_EQ(get(ws / "a.txt"), "a");
}

INSTANTIATE_TEST_SUITE_P(Targets, OddFiles, ::testing::Values(Where::local, Where::ssh),
                         [](const auto& info) { return info.param == Where::local ? "local" : "ssh"; });

TEST(OddFilesRemote, a_copy_that_cannot_fit_is_refused_before_anything_is_written) {
    TempDir home;
    ScopedHome scoped(home.path());
    Workspace ws(Where::ssh);
    ASSERT_TRUE(ws.ok()) << ws.why();
    put(ws / "big.bin", std::string(2 << 20, 'b'));
    // The host's df says one kilobyte is left.
    RemoteTool df(ws.home(), "df",
                  "#!/bin/sh\necho 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                  "echo 'fake 4096 4095 1 99% /'\n");
    EXPECT_EQ(outcome(ws.call("copy_path", {{"src", ws / "big.bin"}, {"dest", ws / "big copy.bin"}})),
              "err:" + std::string(no_room_text));
    EXPECT_FALSE(exists(ws / "big copy.bin"));
}

TEST(OddFilesLocal, a_copy_that_cannot_fit_is_refused_before_anything_is_written) {
    // A small file system of its own, in a mount namespace of the test's.
    TempDir dir;
    const std::string small = dir / "small";
    stdfs::create_directories(small);
    put(dir / "big.bin", std::string(3 << 20, 'b'));
    stdfs::create_directories(dir / "tree/sub");
    put(dir / "tree/sub/big.bin", std::string(3 << 20, 'b'));
    const std::string helper = binary_dir() + "/tests/commands_fs/fs_helper";
    int status = 0;
    std::string probe = sh("unshare --mount --propagation private true 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "no mount namespace here: " << probe;
    auto in_small = [&](const std::string& what) {
        return trim(sh("unshare --mount --propagation private sh -c \"mount -t tmpfs -o size=2m kd-small '" + small +
                       "' && '" + helper + "' copy '" + dir / what + "' '" + small + "/copy' && ls -A '" + small + "'\" 2>&1"));
    };
    // Refused, and nothing of the copy is left: the listing after it is empty.
    EXPECT_EQ(in_small("big.bin"), std::string(no_room_text));
    EXPECT_EQ(in_small("tree"), std::string(no_room_text));
}

TEST(ProgramExit, commands_still_running_on_any_target_end_with_the_program) {
    auto& ssh = SshFixture::shared();
    KD_NEED_SSHD(ssh);
    const std::string marker = "kd-quit-" + std::to_string(::getpid());
    ProcessCommand cmd;
    cmd.program = binary_dir() + "/tests/commands_fs/fs_helper";
    cmd.args = {"quit", marker, ssh.alias()};
    cmd.out = Stdio::null;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().text;
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->success()) << "the helper never saw its commands run";

    // The local shell, the ssh client and, once its connection is gone, the
    // host's side: none outlives the program for more than a few seconds.
    auto marked = [&] {
        std::vector<int> pids;
        DIR* d = ::opendir("/proc");
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0 || pid == ::getpid()) continue;
            std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
            std::string line((std::istreambuf_iterator<char>(f)), {});
            if (line.find(marker) != std::string::npos) pids.push_back(pid);
        }
        if (d) ::closedir(d);
        return pids;
    };
    std::vector<int> left;
    for (int waited = 0; waited < 10000; waited += 100) {
        left = marked();
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the program";
    for (int pid : left) ::kill(pid, SIGKILL);  // never left behind by a failed run
}
