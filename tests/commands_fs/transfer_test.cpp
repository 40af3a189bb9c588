// Transfers to and from the SSH host that can only be watched from its side:
// what reaches the remote tools, and what a dropped connection leaves behind.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "commands/fs/fs.h"
#include "commands_fs/workspace.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

namespace {

std::string real_tool(const std::string& name) { return trim(sh("command -v " + name)); }

// Our own ssh client children (the write in flight), by pid.
std::vector<pid_t> ssh_children() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (comm == "ssh" && ppid == ::getpid()) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

std::vector<std::string> temp_files_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.path().filename().string().find(".kd-tmp-") != std::string::npos) out.push_back(e.path().string());
    return out;
}

}  // namespace

TEST(SshTransfer, an_oversized_file_is_refused_before_any_of_it_is_sent) {
    TempDir home;
    ScopedHome scoped(home.path());
    Workspace ws(Where::ssh);
    ASSERT_TRUE(ws.ok()) << ws.why();
    const std::string at = ws / "at.bin", over = ws / "over.bin", log = ws.home() + "/head.log";
    put(at, "");
    put(over, "");
    stdfs::resize_file(at, max_file_bytes);
    stdfs::resize_file(over, max_file_bytes + 1);
    std::remove(log.c_str());
    RemoteTool head(ws.home(), "head", "#!/bin/sh\necho \"$@\" >> \"$HOME/head.log\"\nexec " + real_tool("head") + " \"$@\"\n");

    for (auto read : {read_text_on_target, read_base64_on_target}) {
        auto r = read(ws.target(), over);
        ASSERT_FALSE(r.ok());
    }
    EXPECT_EQ(get(log), "<missing>") << "the contents were asked for";
    ASSERT_TRUE(read_base64_on_target(ws.target(), at).ok());
    EXPECT_NE(get(log), "<missing>");

    // When the size question gets a wrong answer, the read itself still stops
    // one byte past the bound.
    RemoteTool wc(ws.home(), "wc", "#!/bin/sh\n" + real_tool("cat") + " >/dev/null; echo 0\n");
    EXPECT_EQ(read_text_on_target(ws.target(), over).error().text, too_large_for_editor);
    EXPECT_EQ(read_base64_on_target(ws.target(), over).error().text, too_large_to_preview);
    std::remove(log.c_str());
}

TEST(SshTransfer, a_save_cut_off_mid_transfer_leaves_the_old_file_whole) {
    TempDir home;
    ScopedHome scoped(home.path());
    Workspace ws(Where::ssh);
    ASSERT_TRUE(ws.ok()) << ws.why();
    const std::string path = ws / awkward;
    put(path, "old contents");
    // A slow remote cat keeps the transfer in flight long enough to cut it.
    RemoteTool cat(ws.home(), "cat", "#!/bin/sh\nsleep 1\nexec " + real_tool("cat") + " \"$@\"\n");

    const std::string payload(8 << 20, 'n');
    Result<void> res;
    std::thread writer([&] { res = write_bytes_on_target(ws.target(), path, payload); });
    std::vector<pid_t> pids;
    for (int i = 0; i < 200 && (pids.empty() || temp_files_in(ws.root()).empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pids = ssh_children();
    }
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_FALSE(temp_files_in(ws.root()).empty());
    ::kill(pids.front(), SIGKILL);
    writer.join();
    ASSERT_FALSE(res.ok());
    // Named by its kind, never an empty text.
    EXPECT_EQ(res.error().text, std::string(ssh_connection_lost));

    // The remote side goes on after the cut; wait until it is done with the
    // temporary file (renamed or removed) before judging.
    for (int i = 0; i < 200 && !temp_files_in(ws.root()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string now = get(path);
    EXPECT_TRUE(now == "old contents") << "the file now holds " << now.size() << " bytes";
    EXPECT_TRUE(temp_files_in(ws.root()).empty());

    // The connection back, the same save goes through whole.
    ASSERT_TRUE(write_bytes_on_target(ws.target(), path, "new contents").ok());
    EXPECT_EQ(get(path), "new contents");
}

TEST(SshTransfer, the_ssh_clients_own_failures_are_named_by_kind) {
    TempDir home;
    ScopedHome scoped(home.path());
    Workspace ws(Where::ssh);
    ASSERT_TRUE(ws.ok()) << ws.why();
    const std::string file = ws / "a.txt";
    put(file, "a");
    auto starts = [](const Result<std::string>& r, std::string_view kind) {
        return !r.ok() && r.error().text.rfind(std::string(kind), 0) == 0;
    };
    // Nothing listens on port 1 of this machine.
    auto unreachable = read_text_on_target(Target::ssh("ssh://127.0.0.1:1"), file);
    EXPECT_TRUE(starts(unreachable, ssh_unreachable)) << unreachable.error().text;
    auto refused = read_text_on_target(Target::ssh("kd-nobody@" + ws.target().host), file);
    EXPECT_TRUE(starts(refused, ssh_login_refused)) << refused.error().text;
    {
        // The host's side of the connection goes away mid-command.
        RemoteTool head(ws.home(), "head",
                        "#!/bin/sh\np=$$\nwhile [ \"$p\" -gt 1 ]; do\n"
                        "  case $(cat /proc/$p/comm) in sshd*) kill -9 $p; sleep 5;; esac\n"
                        "  p=$(cut -d' ' -f4 /proc/$p/stat)\ndone\n");
        auto lost = read_text_on_target(ws.target(), file);
        EXPECT_TRUE(starts(lost, ssh_connection_lost)) << lost.error().text;
    }
    // The remote command's own failure keeps its own words.
    auto missing = read_text_on_target(ws.target(), ws / "missing.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos) << missing.error().text;
}
