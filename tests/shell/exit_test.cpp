/*
 * Checks on real processes that a request to exit ends each terminal's whole process tree.
 * add_terminal starts a shell with a background child, registers the terminal in the app's table
 * and returns the child's pid; the test then sends events to handle_run_event and watches pids and
 * table. Watching the grandchild shows that the kill reaches past the shell itself.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/startup.h"
#include "lib/states.h"
#include "platform/pty.h"
#include "pty/terminal_io.h"
#include "pty/terminal_state.h"
#include "support/support.h"

namespace kd {
namespace {

// Signal 0 delivers nothing and only asks whether the process exists; one that has ended but is
// not yet collected still counts.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Polls for up to 200 times 10 ms, about two seconds, because an orphan disappears only after its
// new parent has collected it.
bool wait_dead(int pid) {
    for (int i = 0; i < 200; ++i) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A terminal whose shell started a grandchild; returns the grandchild's pid.
int add_terminal(const std::shared_ptr<HeadlessApp>& app, test::TempDir& dir, const std::string& name) {
    std::string pidfile = dir / name;
    ProcessCommand cmd;
    cmd.program = "/bin/sh";
    // The shell writes the pid of its background sleep, then waits, so it stays alive as the
    // parent.
    cmd.args = {"-c", "sleep 300 & echo $! > '" + pidfile + "'; wait"};
    auto pty = spawn_in_pty(cmd, 24, 80);
    EXPECT_TRUE(pty.ok());
    int grandchild = 0;
    for (int i = 0; i < 200 && grandchild == 0; ++i) {
        auto text = read_file(pidfile);
        // The redirection creates the file before the pid is written, so an empty file means wait
        // on. If none comes, 0 is returned, which the test refuses before using it as a pid.
        if (text && !trim(*text).empty()) grandchild = std::stoi(trim(*text));
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto t = std::make_unique<Terminal>();
    t->control_fd = pty->control_fd;
    auto id = app->terminal_state().next_id();
    auto io = TerminalIo::start(app, id, t->control_fd, std::move(pty->child));
    EXPECT_TRUE(io.ok());
    if (io) t->io = std::move(*io);
    app->terminal_state().insert(id, std::move(t));
    return grandchild;
}

TEST(Exit, exit_request_kills_every_terminal_tree_and_empties_the_table) {
    test::TempDir dir;
    auto shared = std::make_shared<HeadlessApp>();
    HeadlessApp& app = *shared;
    int g1 = add_terminal(shared, dir, "one");
    int g2 = add_terminal(shared, dir, "two");
    ASSERT_GT(g1, 0);
    ASSERT_GT(g2, 0);
    // A terminal whose child never started (no process id).
    app.terminal_state().insert(app.terminal_state().next_id(), std::make_unique<Terminal>());
    ASSERT_EQ(app.terminal_state().size(), 3u);

    // Other kinds leave everything alone.
    for (auto kind : {shell::RunEventKind::ready, shell::RunEventKind::exit, shell::RunEventKind::window_event}) {
        shell::RunEvent ev{kind};
        handle_run_event(app, ev);
    }
    EXPECT_EQ(app.terminal_state().size(), 3u);
    EXPECT_TRUE(alive(g1));

    shell::RunEvent exit{shell::RunEventKind::exit_requested};
    handle_run_event(app, exit);
    EXPECT_EQ(app.terminal_state().size(), 0u);
    EXPECT_TRUE(wait_dead(g1));
    EXPECT_TRUE(wait_dead(g2));

    // A second request finds the table empty.
    handle_run_event(app, exit);
    EXPECT_EQ(app.terminal_state().size(), 0u);
}

}  // namespace
}  // namespace kd
