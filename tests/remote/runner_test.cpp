#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/paths.h"
#include "remote/remote.h"
#include "support/support.h"

using namespace kd;
using namespace std::chrono;

namespace {

Result<std::string> run_local(const std::string& line, std::uint64_t limit = 30) {
    auto cmd = target_command(Target::local(), line);
    if (!cmd) return std::move(cmd).error();
    return run_with_timeout(std::move(*cmd), limit);
}

std::string text_of(const Result<std::string>& r) { return r.ok() ? "ok:" + *r : "err:" + r.error().text; }

std::vector<Target> targets_under_test() {
    std::vector<Target> out{Target::local()};
    auto& ssh = test::SshFixture::shared();
    if (ssh.available()) out.push_back(Target::ssh(ssh.alias()));
    else ADD_FAILURE() << ssh.reason();
    return out;
}

}  // namespace

TEST(Runner, outcomes_follow_exit_status_and_streams) {
    struct Case {
        const char* line;
        std::uint64_t limit;
        const char* want;
    };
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
    EXPECT_LT(took.count(), 2500);
    int st = 0;
    std::string left;
    for (int i = 0; i < 20; ++i) {  // the kill is asynchronous to reaping of orphans
        left = test::sh("pgrep -f 'sleep 37.2[56]' || true", &st);
        if (left.empty()) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(left, "") << "processes left behind";
}

TEST(Runner, large_stdin_payload_round_trips_on_every_target) {
    std::string payload(16 * 1024 * 1024, '\0');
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
        EXPECT_TRUE(*back == payload) << target_id(t);
        std::remove(path.c_str());
    }
}

TEST(Runner, stdin_run_failures_give_trimmed_stderr) {
    for (const auto& t : targets_under_test()) {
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
    test::ScopedHome scoped(dir.path());
    EXPECT_EQ(home_dir_on(Target::local()).value_or(""), dir.path());
}

TEST(ShellQuote, random_bytes_survive_sh_and_ssh_unchanged) {
    std::mt19937 rng(12345);
    std::vector<std::string> samples;
    for (int i = 0; i < 10000; ++i) {
        std::string s(rng() % 40, '\0');
        for (auto& c : s) c = static_cast<char>(1 + rng() % 255);  // argv cannot hold NUL
        samples.push_back(std::move(s));
    }
    samples[0] = "";
    samples[1] = "'";
    samples[2] = "-n";
    samples[3] = "$(touch /tmp/kd-pwned)`id`";
    for (const auto& t : targets_under_test()) {
        for (std::size_t start = 0; start < samples.size(); start += 200) {
            std::string line, want;
            for (std::size_t i = start; i < std::min(samples.size(), start + 200); ++i) {
                line += "printf '%s\\0' " + shell_quote(samples[i]) + ";";
                want += samples[i];
                want.push_back('\0');
            }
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
    EXPECT_NE(::access("/tmp/kd-pwned", F_OK), 0);
}
