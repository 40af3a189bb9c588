#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <linux/sched.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "lib/startup.h"
#include "platform/paths.h"
#include "pty/pty.h"
#include "pty/terminal_io.h"
#include "pty/terminal_state.h"
#include "support/support.h"

using namespace kd;
using namespace std::chrono;

namespace {

// A headless app under a throw-away HOME whose shell is /bin/sh, so that the
// output does not depend on the user's shell set-up.
struct TermFixture {
    test::TempDir dir;
    test::ScopedHome home{dir.path()};
    std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
    std::string saved_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    TermFixture() { ::setenv("SHELL", "/bin/sh", 1); }
    ~TermFixture() {
        for (auto& t : app->terminal_state().take_all())
            if (t) end_terminal(*t);
        if (saved_shell.empty()) ::unsetenv("SHELL");
        else ::setenv("SHELL", saved_shell.c_str(), 1);
    }

    static std::string output_of(const std::vector<test::RecordedEvent>& events, std::uint64_t id) {
        std::string out;
        for (const auto& e : events)
            if (e.name == "term://data" && e.payload["id"] == id) out += e.payload["data"].get<std::string>();
        return out;
    }
    std::string output(std::uint64_t id) const { return output_of(app->events(), id); }
    // The predicate runs under the recorder's lock: it reads only what it is given.
    bool wait_output(std::uint64_t id, const std::string& needle, int ms = 15000) const {
        return app->wait_for(
            [&](const std::vector<test::RecordedEvent>& evs) {
                return output_of(evs, id).find(needle) != std::string::npos;
            },
            ms);
    }
    bool wait_exit(std::uint64_t id, int ms = 15000) const {
        return app->wait_for(
            [&](const std::vector<test::RecordedEvent>& evs) {
                for (const auto& e : evs)
                    if (e.name == "term://exit" && e.payload["id"] == id) return true;
                return false;
            },
            ms);
    }
    std::uint64_t open(std::optional<Target> t = Target::local(), std::uint16_t rows = 24, std::uint16_t cols = 80) {
        auto id = open_terminal(app, std::move(t), dir.path(), rows, cols);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().text);
        return id.ok() ? *id : 0;
    }
    void type(std::uint64_t id, const std::string& text) {
        auto r = write_terminal(app->terminal_state(), id, text);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    }
};

}  // namespace

TEST(TerminalLaunch, lines_for_each_target) {
    auto local = terminal_launch(Target::local(), "/home/u/w", std::string_view("/shim"), std::string_view("/usr/bin:/bin"),
                                 std::string_view("/bin/bash"));
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->program, "/bin/bash");
    EXPECT_TRUE(local->args.empty());
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(local->env, (Env{{"TERM", "xterm-256color"}, {"PATH", "/shim:/usr/bin:/bin"}}));
    EXPECT_EQ(local->cwd, "/home/u/w");

    auto bare = terminal_launch(Target::local(), "/w", std::nullopt, std::nullopt, std::string_view(""));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->program, "/bin/sh");  // no usable $SHELL
    EXPECT_EQ(bare->env, (Env{{"TERM", "xterm-256color"}}));

    auto empty_path = terminal_launch(Target::local(), "", std::string_view("/shim"), std::string_view(""),
                                      std::string_view("/bin/sh"));
    ASSERT_TRUE(empty_path.ok());
    EXPECT_EQ(empty_path->env.back().second, "/shim");
    EXPECT_FALSE(empty_path->cwd.has_value());

    auto ssh = terminal_launch(Target::ssh("box"), "/srv/my app", std::string_view("$HOME/.kiro/dunvik-shim"));
    ASSERT_TRUE(ssh.ok());
    EXPECT_EQ(ssh->program, "ssh");
    std::vector<std::string> want = {"-tt", "-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=accept-new",
                                     "-o", "ControlMaster=no", "-o", "ControlPath=none", "box"};
    ASSERT_EQ(ssh->args.size(), want.size() + 1);
    EXPECT_EQ(std::vector<std::string>(ssh->args.begin(), ssh->args.end() - 1), want);
    // The PATH exports, the session's watcher (run by sh, given the session's
    // number), then the folder and the login shell.
    const std::string& line = ssh->args.back();
    std::string head = std::string(REMOTE_PATH_EXPORT) + "export PATH=\"$HOME/.kiro/dunvik-shim:$PATH\"; /bin/sh -c '";
    std::string watch = "' kd-terminal-watch $$ </dev/null >/dev/null 2>&1 & ";
    std::string tail = "cd '/srv/my app' 2>/dev/null; exec ${SHELL:-/bin/bash} -l";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    EXPECT_EQ(line.substr(line.size() - watch.size() - tail.size()), watch + tail) << line;
    EXPECT_FALSE(ssh->cwd.has_value());

    // A host that ssh would read as an option never reaches a command line.
    EXPECT_FALSE(terminal_launch(Target::ssh("-oProxyCommand=touch /tmp/x"), "/", std::nullopt).ok());
}

TEST(TerminalLauncher, is_key_free_executable_and_rewritten_each_time) {
    test::TempDir dir;
    test::ScopedHome home(dir.path());
    auto shim = kiro_shim_dir();
    ASSERT_TRUE(shim.has_value());
    ASSERT_TRUE(create_dirs(*shim).ok());
    ASSERT_TRUE(write_file_atomic(*shim + "/kiro-cli", "stale").ok());

    auto written = write_local_launcher();
    ASSERT_TRUE(written.ok()) << written.error().text;
    EXPECT_EQ(*written, *shim);
    auto text = read_file(*shim + "/kiro-cli");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, local_launcher_script(*current_exe()));
    EXPECT_NE(text->find("kiro-shim -- \"$@\""), std::string::npos);
    EXPECT_EQ(text->find("KIRO_API_KEY"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((*shim + "/kiro-cli").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Terminal, size_input_output_and_resize_in_a_real_pty) {
    TermFixture f;
    auto id = f.open(Target::local(), 24, 80);
    ASSERT_EQ(id, 1u);
    f.type(id, "stty size | sed 's/^/SZ=/'\n");
    EXPECT_TRUE(f.wait_output(id, "SZ=24 80")) << f.output(id);

    ASSERT_TRUE(resize_terminal(f.app->terminal_state(), id, 30, 100).ok());
    f.type(id, "stty size | sed 's/^/SZ=/'\n");
    EXPECT_TRUE(f.wait_output(id, "SZ=30 100")) << f.output(id);

    // Vietnamese typed in and printed back, and a long output that crosses many
    // read boundaries, arrive without a single replacement character.
    f.type(id, "echo \"R=$((40+2)) ĐƯỢC\"\n");
    EXPECT_TRUE(f.wait_output(id, "R=42 ĐƯỢC"));
    f.type(id, "i=0; while [ $i -lt 3000 ]; do printf 'Được '; i=$((i+1)); done; echo END-$((6*7))\n");
    EXPECT_TRUE(f.wait_output(id, "END-42")) << f.output(id).size();
    EXPECT_EQ(f.output(id).find("\xEF\xBF\xBD"), std::string::npos);

    // The environment: TERM, and the launcher folder first on PATH.
    f.type(id, "echo \"T=$TERM\"; echo \"P=${PATH%%:*}\"; echo \"K=${KIRO_API_KEY:-none}\"\n");
    EXPECT_TRUE(f.wait_output(id, "T=xterm-256color"));
    EXPECT_TRUE(f.wait_output(id, "P=" + *kiro_shim_dir())) << f.output(id);
    EXPECT_TRUE(f.wait_output(id, "K=none"));

    f.type(id, "exit\n");
    EXPECT_TRUE(f.wait_exit(id));
    close_terminal(f.app->terminal_state(), id);
    EXPECT_EQ(f.app->terminal_state().size(), 0u);
}

TEST(Terminal, numbers_grow_and_unknown_numbers_answer_as_documented) {
    TermFixture f;
    auto first = f.open();
    close_terminal(f.app->terminal_state(), first);
    auto second = f.open();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    for (std::uint64_t id : {first, std::uint64_t{99}}) {
        auto w = write_terminal(f.app->terminal_state(), id, "x");
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().text, no_such_terminal);
        auto r = resize_terminal(f.app->terminal_state(), id, 10, 10);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, no_such_terminal);
        close_terminal(f.app->terminal_state(), id);  // no error, nothing happens
    }
    EXPECT_EQ(f.app->terminal_state().size(), 1u);

    // A folder that does not exist fails the opening and takes no number.
    auto bad = open_terminal(f.app, Target::local(), f.dir / "missing", 24, 80);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(f.open(), 3u);
}

TEST(Terminal, a_child_that_stops_reading_never_blocks_writes_or_close) {
    TermFixture f;
    auto id = f.open();
    // No echo and no line editing: the input stays queued in the terminal
    // (a line discipline that echoes may drop what a full line cannot hold).
    f.type(id, "stty -icanon -echo; sleep 60; echo never\n");
    std::this_thread::sleep_for(milliseconds(300));
    std::string chunk(64 * 1024, 'a');
    auto start = steady_clock::now();
    // Far more than the terminal's input buffer: each call only queues.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(write_terminal(f.app->terminal_state(), id, chunk).ok());
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    // The queue has a bound, reported as a plain error.
    std::string huge(max_pending_input, 'b');
    auto full = write_terminal(f.app->terminal_state(), id, huge);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().text, terminal_input_full);

    start = steady_clock::now();
    close_terminal(f.app->terminal_state(), id);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(Terminal, ssh_terminal_on_the_loopback_host_runs_commands) {
    auto& ssh = test::SshFixture::shared();
    if (!ssh.available()) GTEST_FAIL() << ssh.reason();
    TermFixture f;
    auto id = f.open(Target::ssh(ssh.alias()));
    f.type(id, "echo \"H=$(hostname) W=$(pwd | wc -c)\"\n");
    std::string want = "H=" + test::sh("hostname | tr -d '\\n'");
    EXPECT_TRUE(f.wait_output(id, want, 30000)) << f.output(id);
    f.type(id, "exit\n");
    EXPECT_TRUE(f.wait_exit(id, 20000));
    close_terminal(f.app->terminal_state(), id);
}

namespace {

// The page's side of a terminal: it draws (and acknowledges) output only
// when the test lets it, and keeps the tail of what it was sent.
struct Page {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t sent = 0, acked = 0, max_undrawn = 0, bytes = 0, events = 0, short_events = 0;
    std::string tail;
    bool exited = false;

    std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>([this](std::string_view name, const Json& p) {
        std::lock_guard l(m);
        if (name == "term://data") {
            auto text = p["data"].get<std::string>();
            sent += utf16_units(text);
            bytes += text.size();
            ++events;
            if (text.size() < 1024 && text.back() != '\n') ++short_events;
            max_undrawn = std::max(max_undrawn, sent - acked);
            tail = (tail + text).substr(tail.size() + text.size() > 4096 ? tail.size() + text.size() - 4096 : 0);
        } else if (name == "term://exit") {
            exited = true;
        }
        cv.notify_all();
    });

    // Draws everything sent so far, as the emulator's write callbacks would.
    void draw(TerminalState& state, std::uint64_t id) {
        std::uint64_t n;
        {
            std::lock_guard l(m);
            n = sent - acked;
            acked = sent;
        }
        if (n) acknowledge_terminal(state, id, n);
    }
    // Draws as output comes until `marker` is shown or `limit` passes.
    bool draw_until(TerminalState& state, std::uint64_t id, const std::string& marker, std::chrono::milliseconds limit) {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            draw(state, id);
            if (wait([&] { return tail.find(marker) != std::string::npos; }, std::chrono::milliseconds(1))) return true;
        }
        return false;
    }
    template <typename P>
    bool wait(P pred, std::chrono::milliseconds limit) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return pred(); });
    }
};

// Processes whose session is `sid` (what a terminal leaves behind).
int session_members(int sid) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line) || line.rfind(')') == std::string::npos) continue;
        char state;
        int ppid, pgrp, session;
        if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 &&
            state != 'Z' && (session == sid || pgrp == sid))
            ++n;
    }
    if (d) ::closedir(d);
    return n;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) out.insert(e->d_name);
    if (d) ::closedir(d);
    return out;
}

// This process's threads, descriptors and children (zombies included).
struct Footprint {
    std::set<std::string> threads;
    std::size_t fds, children;
    static Footprint now() {
        std::size_t kids = 0;
        const std::string me = std::to_string(::getpid());
        DIR* d = ::opendir("/proc");
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(f, line) || line.rfind(')') == std::string::npos) continue;
            char state;
            int ppid;
            if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &ppid) == 2 &&
                std::to_string(ppid) == me)
                ++kids;
        }
        if (d) ::closedir(d);
        return {entries("/proc/self/task"), entries("/proc/self/fd").size(), kids};
    }
    // What this footprint holds beyond `before`: threads started since, more
    // descriptors, more children. A thread of `before` may be gone: the
    // runtime's pools retire the idle workers that earlier tests started.
    Footprint beyond(const Footprint& before) const {
        Footprint out{{}, fds - std::min(fds, before.fds), children - std::min(children, before.children)};
        for (const auto& t : threads)
            if (!before.threads.count(t)) out.threads.insert(t);
        return out;
    }
    bool none() const { return threads.empty() && fds == 0 && children == 0; }
};

std::ostream& operator<<(std::ostream& o, const Footprint& f) {
    return o << f.threads.size() << " threads, " << f.fds << " descriptors, " << f.children << " children";
}

std::uint64_t open_in(const std::shared_ptr<HeadlessApp>& app, const std::string& cwd) {
    auto id = open_terminal(app, Target::local(), cwd, 24, 80);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().text);
    return id.ok() ? *id : 0;
}

int shell_pid_of(TerminalState& state, std::uint64_t id) {
    int pid = -1;
    state.with(id, [&](Terminal& t) {
        if (t.io) pid = t.io->shell_pid();
    });
    return pid;
}

// `lines` lines of "y" with the echo off, then a last line the page must see, "FLOOD-END-42".
std::string flood_of(std::uint64_t lines) {
    return "stty -echo; yes | head -n " + std::to_string(lines) + "; echo FLOOD-END-$((6*7))\n";
}

}  // namespace

TEST(TerminalFlow, a_flood_waits_for_the_page_loses_nothing_and_stops_on_ctrl_c) {
    TermFixture f;
    Page page;
    auto& state = page.app->terminal_state();
    auto id = open_in(page.app, f.dir.path());
    // 20 MB of output.
    const std::uint64_t lines = 10'000'000;
    ASSERT_TRUE(write_terminal(state, id, flood_of(lines)).ok());

    // A page that never draws holds the flood back after one window.
    ASSERT_TRUE(page.wait([&] { return page.sent >= terminal_output_window; }, seconds(15)));
    std::this_thread::sleep_for(milliseconds(300));
    {
        std::lock_guard l(page.m);
        EXPECT_LT(page.sent, terminal_output_window + 2 * terminal_read_bytes);
    }
    // Drawing lets it through, to the last line, with every byte there.
    ASSERT_TRUE(page.draw_until(state, id, "FLOOD-END-42", seconds(120)));
    {
        std::lock_guard l(page.m);
        EXPECT_LE(page.max_undrawn, terminal_output_window + 2 * terminal_read_bytes);
        // Each "y\r\n" (the terminal adds the carriage return), plus the command's own lines.
        EXPECT_GE(page.bytes, lines * 3);
        EXPECT_LT(page.bytes, lines * 3 + 4096);
    }

    // An endless flood: Ctrl+C ends it at once, though the page is behind.
    ASSERT_TRUE(write_terminal(state, id, "yes\n").ok());
    ASSERT_TRUE(page.wait([&] { return page.sent - page.acked >= terminal_output_window; }, seconds(15)));
    ASSERT_TRUE(write_terminal(state, id, "\x03").ok());
    ASSERT_TRUE(write_terminal(state, id, "echo STOPPED-$((6*7))\n").ok());
    auto start = steady_clock::now();
    EXPECT_TRUE(page.draw_until(state, id, "STOPPED-42", seconds(10)));
    EXPECT_LT(steady_clock::now() - start, seconds(3));
    close_terminal(state, id);
}

TEST(TerminalFlow, a_stream_of_short_lines_goes_in_few_events) {
    TermFixture f;
    Page page;
    auto& state = page.app->terminal_state();
    auto id = open_in(page.app, f.dir.path());
    // A line at a time: the terminal runs dry after each of them.
    const std::uint64_t lines = 1'000'000;
    ASSERT_TRUE(write_terminal(state, id, flood_of(lines)).ok());
    EXPECT_TRUE(page.draw_until(state, id, "FLOOD-END-42", seconds(60)));
    {
        std::lock_guard l(page.m);
        EXPECT_GE(page.bytes, lines * 3);
        EXPECT_GT(page.bytes / page.events, 2048u) << page.events << " events";
        // A short piece ending inside a line is what the page takes for a
        // prompt, at once and out of a flood's pace.
        EXPECT_LT(page.short_events, 5u) << page.events << " events";
    }
    close_terminal(state, id);
}

TEST(TerminalSession, background_jobs_end_with_the_terminal_and_with_the_program) {
    struct Case {
        const char* name;
        bool at_exit;  // the program's exit instead of closing the terminal
    } cases[] = {{"close", false}, {"program exit", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TermFixture f;
        auto& state = f.app->terminal_state();
        auto id = f.open();
        // A job re-parented away from the shell (no parent link leads to it)
        // and a plain background job (in a process group of its own).
        f.type(id, "(sleep 300 &); sleep 301 & echo JOBS-$((6*7))\n");
        ASSERT_TRUE(f.wait_output(id, "JOBS-42"));
        int sid = shell_pid_of(state, id);
        ASSERT_GT(sid, 0);
        ASSERT_TRUE(f.app->wait_for([&](const auto&) { return session_members(sid) >= 3; }, 5000))
            << session_members(sid);
        if (c.at_exit) {
            shell::RunEvent exit{shell::RunEventKind::exit_requested};
            handle_run_event(*f.app, exit);
        } else {
            close_terminal(state, id);
        }
        EXPECT_EQ(state.size(), 0u);
        EXPECT_TRUE(f.app->wait_for([&](const auto&) { return session_members(sid) == 0; }, 5000))
            << session_members(sid) << " left";
    }
}

namespace {

// Processes on this machine (the loopback host's too) whose arguments are
// exactly `args`.
int processes_running(const std::vector<std::string>& args) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
        std::vector<std::string> got;
        for (std::string a; std::getline(f, a, '\0');) got.push_back(a);
        if (got == args) ++n;
    }
    if (d) ::closedir(d);
    return n;
}

// Polls: what is waited for here comes with no event of the terminal's.
bool eventually(const std::function<bool()>& done, milliseconds limit) {
    for (auto until = steady_clock::now() + limit; !done();) {
        if (steady_clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

}  // namespace

// On an SSH host the remote shell's session ends whole: a job re-parented
// away from the shell outlives the connection unless the session is ended.
TEST(TerminalSession, an_ssh_terminal_ends_its_whole_remote_session_on_close_and_at_exit) {
    auto& ssh = test::SshFixture::shared();
    KD_NEED_SSHD(ssh);
    struct Case {
        const char* name;
        std::string host;
        bool at_exit;
    } cases[] = {{"bash, close", ssh.alias(), false},
                 {"bash, program exit", ssh.alias(), true},
                 {"zsh, close", ssh.zsh_alias(), false}};
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TermFixture f;
        auto& state = f.app->terminal_state();
        auto id = f.open(Target::ssh(c.host));
        // Numbers of this run's own, so another run's sleeps are not counted.
        std::string base = std::to_string(700000 + (::getpid() % 10000) * 10 + n++);
        std::vector<std::string> detached = {"sleep", base + "7"}, job = {"sleep", base + "8"};
        f.type(id, "(sleep " + detached[1] + " &); sleep " + job[1] + " & echo JOBS-$((6*7))\n");
        ASSERT_TRUE(f.wait_output(id, "JOBS-42", 30000)) << f.output(id);
        ASSERT_TRUE(eventually([&] { return processes_running(detached) == 1 && processes_running(job) == 1; },
                               seconds(10)));
        if (c.at_exit) {
            shell::RunEvent exit{shell::RunEventKind::exit_requested};
            handle_run_event(*f.app, exit);
        } else {
            close_terminal(state, id);
        }
        EXPECT_TRUE(eventually([&] { return processes_running(detached) + processes_running(job) == 0; }, seconds(15)))
            << processes_running(detached) << " re-parented and " << processes_running(job) << " job(s) left";
    }
}

TEST(TerminalSession, the_shell_exit_is_reported_while_a_job_holds_the_terminal_and_nothing_is_left) {
    auto before = Footprint::now();
    {
        TermFixture f;
        auto& state = f.app->terminal_state();
        for (const char* line : {"sleep 300 & exit\n", "exit 3\n"}) {
            SCOPED_TRACE(line);
            auto id = f.open();
            f.type(id, "echo READY-$((6*7))\n");
            ASSERT_TRUE(f.wait_output(id, "READY-42"));
            auto start = steady_clock::now();
            f.type(id, line);
            EXPECT_TRUE(f.wait_exit(id, 5000));
            EXPECT_LT(steady_clock::now() - start, seconds(3));
            // The shell is reaped as it exits, before anyone closes the terminal.
            int pid = shell_pid_of(state, id);
            EXPECT_TRUE(f.app->wait_for([&](const auto&) { return ::kill(pid, 0) != 0; }, 15000)) << "zombie " << pid;
            close_terminal(state, id);
        }
        // Closed while running: the shell is reaped, not left a zombie.
        auto id = f.open();
        f.type(id, "echo READY-$((6*7))\n");
        ASSERT_TRUE(f.wait_output(id, "READY-42"));
        close_terminal(state, id);
    }
    // No thread, descriptor or child stays behind.
    Footprint left;
    for (int i = 0; i < 150; ++i) {
        left = Footprint::now().beyond(before);
        if (left.none()) break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(left.none()) << left << " left behind";
}

namespace {

// A process that leads a session of its own under `pid`, a number just freed.
// The number is asked of the kernel by clone3's set_tid, which gives exactly
// it or fails; choosing it through ns_last_pid raced every fork on the machine
// and lost under a loaded test run. -1 when the number cannot be had.
int take_number_for_a_session(int pid) {
    pid_t tid = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
    args.set_tid_size = 1;
    int led[2];
    if (::pipe(led) != 0) return -1;
    long child = ::syscall(SYS_clone3, &args, sizeof args);
    int error = errno;
    if (child == 0) {
        // Raw syscalls only: the child of a raw clone of a threaded process.
        ::syscall(SYS_setsid);
        (void)!::syscall(SYS_write, led[1], "s", 1);
        ::syscall(SYS_pause);
        ::syscall(SYS_exit_group, 0);
    }
    ::close(led[1]);
    char c;
    bool leads = child == pid && ::read(led[0], &c, 1) == 1;  // its session stands
    ::close(led[0]);
    if (leads) return pid;
    if (child > 0) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
        ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    }
    errno = child < 0 ? error : ESRCH;
    return -1;
}

}  // namespace

// Once its shell is reaped, a terminal's number may go to another process;
// closing the terminal later must not end that process's session.
TEST(TerminalSession, closing_an_exited_terminal_spares_a_session_that_took_its_number) {
    TermFixture f;
    auto& state = f.app->terminal_state();
    auto id = f.open();
    f.type(id, "exit\n");
    ASSERT_TRUE(f.wait_exit(id));
    int pid = shell_pid_of(state, id);
    ASSERT_TRUE(f.app->wait_for([&](const auto&) { return ::kill(pid, 0) != 0; }, 15000)) << "zombie " << pid;
    int other = take_number_for_a_session(pid);
    if (other < 0 && (errno == EPERM || errno == ENOSYS))
        GTEST_SKIP() << "a process number can be chosen only with the right to restore processes";
    ASSERT_EQ(other, pid) << "the number was not had: " << std::strerror(errno);
    close_terminal(state, id);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other session was ended";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}
