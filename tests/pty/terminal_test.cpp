#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "platform/paths.h"
#include "pty/pty.h"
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
            if (t && t->child.pid() > 0) kill_process_tree(static_cast<std::uint32_t>(t->child.pid()));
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
                                     "-o", "ControlMaster=no", "-o", "ControlPath=none", "box",
                                     std::string(REMOTE_PATH_EXPORT) +
                                         "export PATH=\"$HOME/.kiro/dunvik-shim:$PATH\"; cd '/srv/my app' "
                                         "2>/dev/null; exec ${SHELL:-/bin/bash} -l"};
    EXPECT_EQ(ssh->args, want);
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
    f.type(id, "sleep 60; echo never\n");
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
