/*
 * Checks how shell lines run on this machine and over SSH: exit status, output, time-outs, stdin
 * payloads, quoting and the kinds of connection failure. The helpers build a command for a target,
 * run it under a limit and flatten the Result into one string that a table can hold. Remote runs
 * are held to the same outcomes as local ones, and the tests that need a real host share one SSH
 * fixture. Time-out tests give their sleeps unusual lengths, which serve as tags to find leftover
 * processes by.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/paths.h"
#include "remote/remote.h"
#include "support/support.h"

using namespace kd;
using namespace std::chrono;

namespace {

// The limit is in seconds. An error in building the command is returned as it is, so it reads like
// any other failure.
Result<std::string> run_local(const std::string& line, std::uint64_t limit = 30) {
    auto cmd = target_command(Target::local(), line);
    if (!cmd) return std::move(cmd).error();
    return run_with_timeout(std::move(*cmd), limit);
}

// The prefix keeps a failure with nothing on stderr, "err:", apart from a success with no output,
// "ok:".
std::string text_of(const Result<std::string>& r) { return r.ok() ? "ok:" + *r : "err:" + r.error().text; }

// This machine, the loopback host, and the loopback host as a user whose login
// shell is zsh (remote lines must not depend on it).
std::vector<Target> targets_under_test() {
    std::vector<Target> out{Target::local()};
    auto& ssh = test::SshFixture::shared();
    if (ssh.available()) {
        out.push_back(Target::ssh(ssh.alias()));
        out.push_back(Target::ssh(ssh.zsh_alias()));
    } else {
        // Records a failure without stopping, so the local target is still tested when the host is
        // missing.
        ADD_FAILURE() << ssh.reason();
    }
    return out;
}

Result<std::string> run_on(const Target& t, const std::string& line, std::uint64_t limit = 30) {
    auto cmd = target_command(t, line);
    if (!cmd) return std::move(cmd).error();
    return run_with_timeout(std::move(*cmd), limit);
}

// Waits for processes whose command line matches `pattern` (pgrep -f) to be gone.
std::string left_after(const std::string& pattern, int ms) {
    // Polls every 50 ms and returns as soon as nothing matches; 6000 ms means up to 120 tries.
    // Otherwise it returns the last listing, which names the survivors. Pass at least 50, since
    // less makes no poll at all. The pattern is put in single quotes and so may not contain one.
    std::string left;
    for (int i = 0; i < ms / 50; ++i) {
        // pgrep exits with 1 when nothing matches, which is the wanted case here, hence the "||
        // true".
        left = test::sh("pgrep -af '" + pattern + "' || true");
        if (left.empty()) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return left;
}

}  // namespace

TEST(Runner, outcomes_follow_exit_status_and_streams) {
    struct Case {
        const char* line;
        std::uint64_t limit;
        const char* want;
    };
    // Success returns stdout and ignores stderr; failure returns stderr with the outer white space
    // trimmed, even if stdout had text. A time-out drops partial output, and a limit of 0 expires
    // at once rather than meaning no limit. A byte that is not valid UTF-8 comes back as U+FFFD.
    const Case cases[] = {
        {"printf 'ok\\n'", 30, "ok:ok\n"},
        {"printf '  \\n' >&2; printf 'boom\\n'; exit 3", 30, "err:boom"},
        {"printf ' warn \\n' >&2; echo out; exit 1", 30, "err:warn"},
        {"exit 1", 30, "err:"},
        {"printf ok; printf err >&2", 30, "ok:ok"},
        {"echo partial; sleep 5", 1, "err:command timed out after 1s"},
        {"sleep 5", 0, "err:command timed out after 0s"},
        {"printf '\\377x'", 30, "ok:\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(run_local(c.line, c.limit)), c.want) << c.line;

    // Started without a shell, so it is the start itself that fails. Only the prefix is compared
    // because the rest is the system's wording.
    ProcessCommand missing;
    missing.program = "/nonexistent/program";
    auto r = run_with_timeout(missing, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("failed to run command: ", 0), 0u) << r.error().text;
}

TEST(Runner, time_out_kills_grandchildren_holding_the_pipes) {
    auto started = steady_clock::now();
    // The grandchild keeps stdout and stderr open; only a group kill ends it.
    auto r = run_local("sleep 37.25 & sleep 37.26; echo never", 1);
    auto took = duration_cast<milliseconds>(steady_clock::now() - started);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "command timed out after 1s");
    // Far below the 37 seconds of the sleeps: a reader waiting for the pipes to close would still
    // be blocked by the grandchild.
    EXPECT_LT(took.count(), 2500);
    int st = 0;
    std::string left;
    for (int i = 0; i < 20; ++i) {  // the kill is asynchronous to reaping of orphans
        // The bracket keeps pgrep from finding the shell that carries this pattern: the text
        // "37.2[56]" does not match the expression it spells.
        left = test::sh("pgrep -f 'sleep 37.2[56]' || true", &st);
        if (left.empty()) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(left, "") << "processes left behind";
}

TEST(Runner, remote_lines_mean_the_same_whatever_the_login_shell) {
    // Each of these differs under zsh or bash when the login shell parses it.
    const char* lines[] = {
        "for f in /nonexistent-kd/* /nonexistent-kd/.*; do printf '[%s]' \"$f\"; done",
        "v='a  b'; printf '<%s>' $v",
        "x=1; test \"$x\" == 1 2>/dev/null && echo bashism || echo posix",
        "# a comment at the end",
    };
    // The local results serve as the reference, so the test demands equal meaning everywhere
    // without writing the output out.
    std::vector<std::string> want;
    for (const char* line : lines) want.push_back(text_of(run_local(line)));
    for (const auto& t : targets_under_test()) {
        for (std::size_t i = 0; i < std::size(lines); ++i)
            EXPECT_EQ(text_of(run_on(t, lines[i])), want[i]) << target_id(t) << ": " << lines[i];
        // Exit status and both streams still come through the wrapper.
        EXPECT_EQ(text_of(run_on(t, "printf '  \\n' >&2; printf 'boom\\n'; exit 3")), "err:boom") << target_id(t);
        EXPECT_EQ(text_of(run_on(t, "exit 1")), "err:") << target_id(t);
    }
}

TEST(Runner, a_time_out_on_a_host_ends_the_remote_command_too) {
    auto& ssh = test::SshFixture::shared();
    ASSERT_TRUE(ssh.available()) << ssh.reason();
    // Gives each host its own tag, 37.40 and then 37.41, so sleeps left from one host cannot be
    // blamed on the next.
    int n = 0;
    for (const auto& t : targets_under_test()) {
        if (t.is_local()) continue;
        // A grandchild in the background and a plain child, both still running.
        std::string tag = "37.4" + std::to_string(n++);
        auto r = run_on(t, "sleep " + tag + "1 & sleep " + tag + "2; echo never", 1);
        ASSERT_FALSE(r.ok()) << target_id(t);
        EXPECT_EQ(r.error().text, "command timed out after 1s");
        // The caller gets its time-out before the remote side has to be finished, so this waits up
        // to six seconds. The "^" limits the match to the sleeps themselves and leaves out shells
        // whose command line mentions them.
        EXPECT_EQ(left_after("^sleep " + tag + "[12]", 6000), "") << target_id(t) << ": the remote command outlived its time-out";
    }
}

TEST(Runner, a_finished_remote_command_returns_without_waiting_for_its_watchdog) {
    auto& ssh = test::SshFixture::shared();
    ASSERT_TRUE(ssh.available()) << ssh.reason();
    // The watchdog must not hold the connection open until its next check: that
    // would cost every command a second over a bare one.
    auto timed = [&](const std::function<Result<ProcessCommand>()>& make) {
        auto started = steady_clock::now();
        for (int i = 0; i < 5; ++i) {
            auto cmd = make();
            EXPECT_TRUE(cmd.ok());
            // EXPECT does not stop the lambda, so a command that could not be built must be kept
            // from being dereferenced.
            if (cmd) EXPECT_EQ(text_of(run_with_timeout(std::move(*cmd), 30)), "ok:hi\n");
        }
        return duration_cast<milliseconds>(steady_clock::now() - started).count();
    };
    auto bare = timed([&] { return ssh_command(ssh.alias(), "echo hi"); });
    auto wrapped = timed([&] { return target_command(Target::ssh(ssh.alias()), "echo hi"); });
    // Over five runs the wrapper may cost 2500 ms in total, half a second each. Waiting for a
    // one-second check every time would add about 5000 ms and fail.
    EXPECT_LT(wrapped, bare + 2500) << "bare " << bare << " ms, wrapped " << wrapped << " ms";
}

TEST(Runner, a_payload_the_command_does_not_read_gives_the_commands_own_outcome) {
    // The outcome follows the command, never the race between its exit and our
    // writes: 16 MiB into `true` once failed with "Broken pipe" 39 times in 40.
    const std::string payload(16 * 1024 * 1024, 'x');
    // The payload is far larger than a pipe holds, so writing is still under way when these
    // commands exit.
    struct Case {
        const char* line;
        const char* want;
        // A race shows only now and then, so each line is repeated; hosts get three rounds.
        int rounds_local;
    } cases[] = {
        {"true", "ok", 40},
        {"exit 3", "err:", 20},
        {"head -c 1 >/dev/null; echo ' stopped early ' >&2; exit 4", "err:stopped early", 20},
        {"head -c 100 >/dev/null", "ok", 20},
    };
    for (const auto& t : targets_under_test()) {
        for (const auto& c : cases) {
            int rounds = t.is_local() ? c.rounds_local : 3;
            for (int i = 0; i < rounds; ++i) {
                auto r = run_with_stdin(t, c.line, payload);
                EXPECT_EQ(r.ok() ? std::string("ok") : "err:" + r.error().text, c.want) << target_id(t) << ": " << c.line;
            }
        }
    }
}

TEST(Runner, large_stdin_payload_round_trips_on_every_target) {
    std::string payload(16 * 1024 * 1024, '\0');
    // A fixed seed makes a failure repeatable. The bytes include NUL and invalid UTF-8, which a
    // text-based path would damage.
    std::mt19937 rng(7);
    for (auto& c : payload) c = static_cast<char>(rng());
    for (const auto& t : targets_under_test()) {
        auto home = home_dir_on(t);
        ASSERT_TRUE(home.ok()) << home.error().text;
        std::string path = *home + "/payload.bin";
        auto w = run_with_stdin(t, "cat > " + shell_quote(path), payload);
        ASSERT_TRUE(w.ok()) << target_id(t) << ": " << w.error().text;
        // Both targets share this machine's file system.
        auto back = read_file(path);
        ASSERT_TRUE(back.ok());
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print 16 MiB.
        EXPECT_TRUE(*back == payload) << target_id(t);
        // Removed before the next target, so that an old file cannot pass for a fresh write.
        std::remove(path.c_str());
    }
}

TEST(Runner, stdin_run_failures_give_trimmed_stderr) {
    for (const auto& t : targets_under_test()) {
        // The command reads all its input first, so here only the exit status decides the outcome.
        auto quiet = run_with_stdin(t, "cat >/dev/null; exit 1", "x");
        ASSERT_FALSE(quiet.ok());
        EXPECT_EQ(quiet.error().text, "") << target_id(t);
        auto loud = run_with_stdin(t, "cat >/dev/null; echo ' no space left ' >&2; exit 2", "x");
        ASSERT_FALSE(loud.ok());
        EXPECT_EQ(loud.error().text, "no space left") << target_id(t);
    }
}

TEST(Runner, home_dir_on_each_target) {
    auto& ssh = test::SshFixture::shared();
    ASSERT_TRUE(ssh.available()) << ssh.reason();
    auto remote = home_dir_on(Target::ssh(ssh.alias()));
    ASSERT_TRUE(remote.ok()) << remote.error().text;
    EXPECT_EQ(*remote, ssh.remote_home());
    test::TempDir dir;
    // The local answer must follow the home set here, while the remote one above came from the
    // host.
    test::ScopedHome scoped(dir.path());
    EXPECT_EQ(home_dir_on(Target::local()).value_or(""), dir.path());
}

TEST(Runner, an_unanswered_host_is_told_by_the_kind_of_ssh_failure) {
    // An ssh that says one line of the real client's and exits 255 as it does.
    test::TempDir bin;
    {
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete before it is run.
        std::ofstream(bin / "ssh") << "#!/bin/sh\nprintf '%s\\n' \"$KD_SSH_SAYS\" >&2\nexit 255\n";
        std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
    }
    const std::string old_path = getenv("PATH");
    // The directory goes in front so that the lookup of "ssh" finds this script first; the old
    // path stays behind it for everything else.
    setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    struct Case {
        const char* says;
        std::string_view kind;
    };
    const Case cases[] = {
        {"Connection timed out during banner exchange", ssh_timed_out},
        {"ssh: connect to host box port 22: Connection timed out", ssh_timed_out},
        {"ssh: connect to host box port 22: Connection refused", ssh_unreachable},
        {"ssh: Could not resolve hostname box: Name or service not known", ssh_unreachable},
        {"kex_exchange_identification: Connection closed by remote host", ssh_unreachable},
        {"u@box: Permission denied (publickey).", ssh_login_refused},
        {"Host key verification failed.", ssh_host_key_changed},
    };
    for (const auto& c : cases) {
        setenv("KD_SSH_SAYS", c.says, 1);
        auto r = check_reachable(Target::ssh("box"));
        ASSERT_FALSE(r.ok()) << c.says;
        // The message has three parts: the fixed marker, the kind and then ssh's own line
        // unchanged.
        EXPECT_EQ(r.error().text, std::string(k_host_unreachable_marker) + ": " + std::string(c.kind) + ": " + c.says);
    }
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("KD_SSH_SAYS");
    EXPECT_TRUE(check_reachable(Target::local()).ok());
}

TEST(ShellQuote, random_bytes_survive_sh_and_ssh_unchanged) {
    std::mt19937 rng(12345);
    std::vector<std::string> samples;
    for (int i = 0; i < 10000; ++i) {
        std::string s(rng() % 40, '\0');
        for (auto& c : s) c = static_cast<char>(1 + rng() % 255);  // argv cannot hold NUL
        samples.push_back(std::move(s));
    }
    // These replace random samples with the hard cases: an empty word, a lone quote, something
    // like an option, and text that would run commands if it escaped its quotes.
    samples[0] = "";
    samples[1] = "'";
    samples[2] = "-n";
    samples[3] = "$(touch /tmp/kd-pwned)`id`";
    for (const auto& t : targets_under_test()) {
        // Two hundred samples share one command, so the 10000 take 50 runs on each target.
        for (std::size_t start = 0; start < samples.size(); start += 200) {
            std::string line, want;
            for (std::size_t i = start; i < std::min(samples.size(), start + 200); ++i) {
                // A sample never holds NUL, so one after each marks its end; an empty sample still
                // leaves a lone NUL in the output.
                line += "printf '%s\\0' " + shell_quote(samples[i]) + ";";
                want += samples[i];
                want.push_back('\0');
            }
            // Spawns and collects directly because run_with_timeout replaces invalid UTF-8, which
            // would change these random bytes.
            auto cmd = target_command(t, line);
            ASSERT_TRUE(cmd.ok());
            cmd->in = Stdio::null;
            cmd->out = Stdio::piped;
            cmd->err = Stdio::piped;
            auto child = Child::spawn(*cmd);
            ASSERT_TRUE(child.ok());
            auto got = collect(*child, {});
            ASSERT_TRUE(got.ok());
            ASSERT_EQ(got->status.code, 0) << got->err;
            ASSERT_TRUE(got->out == want) << target_id(t) << " batch at " << start;
        }
    }
    // Sample 3 would have created this file had any shell on the way executed it.
    EXPECT_NE(::access("/tmp/kd-pwned", F_OK), 0);
}
