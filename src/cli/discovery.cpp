/*
 * Locates a local CLI that really starts, remembers its path, and runs the CLI on the local
 * machine or over SSH. Local runs begin with find_kiro_cli, which trusts the cached path while the
 * file exists and otherwise probes candidates in order. Remote runs build a shell line and feed
 * the key on standard input. Both kinds end in run_collect, which gathers the output under a time
 * limit. The cache is the only state kept here and is shared by all threads through one mutex.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cli/run_input.h"
#include "cli_settings/cli_settings.h"
#include "platform/exec.h"
#include "platform/paths.h"
#include "process_ext/process_ext.h"

namespace kd {

namespace cli_detail {

// Without input the child reads the null device and so sees end of file at once. The input is only
// a view, so the caller must keep its bytes alive until this returns. Callers have to check
// timed_out themselves, because a timeout can arrive inside a successful result.
Result<Collected> run_collect(ProcessCommand cmd, std::optional<std::string_view> input, std::uint64_t seconds) {
    cmd.in = input ? Stdio::piped : Stdio::null;
    cmd.out = Stdio::piped;
    cmd.err = Stdio::piped;
    auto child = Child::spawn(cmd);
    if (!child) return Error("failed to run command: " + child.error().text);
    CollectOptions opts;
    opts.input = input;
    opts.limit = std::chrono::milliseconds(seconds * 1000ull);
    CollectError detail;
    auto res = collect(*child, opts, &detail);
    // After a failed write the child may still be running, so its process group is killed and the
    // child reaped before the error is passed on.
    if (!res && detail.write_failed) {
        child->kill_group();
        (void)child->wait();
    }
    return res;
}

}  // namespace cli_detail

namespace {

using cli_detail::key_from_stdin;
using cli_detail::note_key_file_host;
using cli_detail::run_collect;

// Guards g_cache only. It is not held while candidates are probed, so two threads may search at
// once and the last one to finish sets the cache.
std::mutex g_cache_lock;
std::optional<std::string> g_cache;

// A candidate lying in the launcher folder is the launcher itself; taking it as
// the real CLI would make the launcher call itself for ever.
bool inside_shim_dir(const std::string& path) {
    auto shim = kiro_shim_dir();
    if (!shim) return false;
    std::error_code ec;
    // Both paths are resolved through symbolic links first, so a link elsewhere that points into
    // the launcher folder is recognised too. If either cannot be resolved, the candidate counts as
    // outside.
    auto dir = std::filesystem::weakly_canonical(*shim, ec);
    if (ec) return false;
    auto p = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    // Comparing whole path components keeps a sibling such as "/x/kiro-shim2" from matching
    // "/x/kiro-shim", which a plain text prefix would do.
    auto d = dir.begin();
    for (auto it = p.begin(); d != dir.end(); ++d, ++it)
        if (it == p.end() || *it != *d) return false;
    return true;
}

// The bare name as the program search would resolve it, with the launcher
// folder left out of the search.
std::optional<std::string> first_on_path_outside_shim() {
    const char* path = std::getenv("PATH");
    if (!path) return which_program("kiro-cli");
    std::string p = path;
    std::size_t start = 0;
    // The "<=" lets a trailing empty entry be seen: for "/a:" the second round starts at 3, the
    // length of the string, and yields an empty entry. Empty entries in PATH mean the current
    // directory.
    while (start <= p.size()) {
        auto end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) dir = ".";
        if (auto found = which_program(dir + "/kiro-cli"); found && !inside_shim_dir(*found)) return found;
    }
    return std::nullopt;
}

// Ends when the candidate does; a candidate that hangs is given this long.
constexpr auto probe_limit = std::chrono::seconds(30);

bool probe(const std::string& program) {
    ProcessCommand cmd;
    cmd.program = program;
    cmd.args = {"--version"};
    cmd.in = Stdio::null;
    cmd.out = Stdio::null;
    cmd.err = Stdio::null;
    auto child = Child::spawn(cmd);
    if (!child) return false;
    auto deadline = std::chrono::steady_clock::now() + probe_limit;
    for (;;) {
        // Three outcomes: an error means the candidate is unusable, an empty value means it is
        // still running, and a status ends the wait. Only exit status 0 passes.
        auto st = child->try_wait();
        if (!st) return false;
        if (*st) return (*st)->success();
        if (std::chrono::steady_clock::now() > deadline) {
            // The whole group is killed, so helpers the candidate started in it go as well; the
            // wait then reaps the child.
            child->kill_group();
            (void)child->wait();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string lower_ascii(std::string s) {
    // The cast to unsigned char is required, since tolower is undefined for negative values, which
    // bytes of UTF-8 text can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string quoted_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out.push_back(' ');
        out += shell_quote(a);
    }
    return out;
}

}  // namespace

std::optional<std::string> find_kiro_cli() {
    // Runs on every lookup, also when the cache answers.
    heal_cli_settings();
    {
        std::lock_guard l(g_cache_lock);
        if (g_cache) {
            // The CLI may have been moved or removed since it was found.
            std::error_code ec;
            // A cached path is only checked for existence, not started again. Call forget_kiro_cli
            // to force a full search with probes.
            if (std::filesystem::is_regular_file(*g_cache, ec)) return g_cache;
            g_cache.reset();
        }
    }
    // The bare name through our PATH first, then where the POSIX installer puts
    // the CLI (~/.local/bin, the counterpart of the program-files folders).
    std::vector<std::string> candidates;
    if (auto p = first_on_path_outside_shim()) candidates.push_back(*p);
    if (auto home = profile_dir()) candidates.push_back(*home + "/.local/bin/kiro-cli");
    // The user's PATH as a login shell sets it up now, which may name a folder
    // added after this program started.
    for (const auto& dir : registry_path_dirs()) candidates.push_back(join_path(dir, "kiro-cli"));
    // Duplicates are dropped with the order kept, because the first working candidate wins and
    // probing a hanging one twice would cost another 30 seconds.
    std::vector<std::string> unique;
    for (auto& c : candidates)
        if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
    for (const auto& c : unique) {
        // The PATH search already left the launcher out, but the other two sources may still name
        // it.
        if (inside_shim_dir(c)) continue;
        if (!probe(c)) continue;
        std::lock_guard l(g_cache_lock);
        g_cache = c;
        return c;
    }
    // A miss is not cached, so a CLI installed later is found by the next call.
    return std::nullopt;
}

void forget_kiro_cli() {
    std::lock_guard l(g_cache_lock);
    g_cache.reset();
}

std::optional<CliRunOutput> run_kiro_cli_in_dir_checked(const Target& target, const std::optional<std::string>& api_key,
                                                         const std::vector<std::string>& args, const std::string& cwd) {
    ProcessCommand cmd;
    std::optional<std::string_view> input;
    if (target.is_local()) {
        auto exe = find_kiro_cli();
        if (!exe) return std::nullopt;
        cmd.program = *exe;
        cmd.args = args;
        cmd.cwd = cwd;
        cmd.set_env("NO_COLOR", "1");
        if (api_key) cmd.set_env("KIRO_API_KEY", *api_key);
    } else {
        // The key travels on standard input, never in the remote line; the CLI
        // itself reads the null device as before.
        std::string line = std::string(REMOTE_PATH_EXPORT);
        if (api_key) line += key_from_stdin;
        // A failing cd stops the line before the CLI starts, so it never runs in the wrong folder.
        // Each argument is quoted on its own, so spaces and shell characters reach the CLI
        // unchanged.
        line += "cd " + shell_quote(cwd) + " && NO_COLOR=1 exec kiro-cli " + quoted_args(args) + " </dev/null";
        auto c = ssh_command(target.host, line);
        if (!c) return std::nullopt;
        cmd = std::move(*c);
        if (api_key) input = *api_key;
    }
    auto res = run_collect(std::move(cmd), input, 180);
    // Noted before the result is looked at: the host may have received the key even when the run
    // failed or timed out, and sign-out must then still visit it.
    if (target.is_ssh() && api_key) note_key_file_host(target.host);
    // A non-zero exit is not a missing result here; its output is returned with exited_ok false.
    if (!res || res->timed_out) return std::nullopt;
    return CliRunOutput{lossy_utf8(res->out) + "\n" + lossy_utf8(res->err), res->status.success()};
}

std::optional<std::string> run_kiro_cli_in_dir(const Target& target, const std::optional<std::string>& api_key,
                                                const std::vector<std::string>& args, const std::string& cwd) {
    auto r = run_kiro_cli_in_dir_checked(target, api_key, args, cwd);
    if (!r) return std::nullopt;
    return std::move(r->text);
}

std::optional<std::string> run_kiro_cli_subcommand(const Target& target, const std::optional<std::string>& api_key,
                                                   std::string_view arg) {
    ProcessCommand cmd;
    std::optional<std::string_view> input;
    // Local limit in seconds; the SSH branch raises it to leave room for the connection.
    std::uint64_t limit = 30;
    if (target.is_local()) {
        auto exe = find_kiro_cli();
        if (!exe) return std::nullopt;
        cmd.program = *exe;
        cmd.args = {std::string(arg)};
        if (api_key) cmd.set_env("KIRO_API_KEY", *api_key);
    } else {
        std::string line = api_key ? std::string(key_from_stdin) : std::string();
        line += "exec kiro-cli " + shell_quote(arg) + " </dev/null";
        auto c = target_command(target, line);
        if (!c) return std::nullopt;
        cmd = std::move(*c);
        if (api_key) input = *api_key;
        limit = 120;
    }
    auto res = run_collect(std::move(cmd), input, limit);
    if (target.is_ssh() && api_key) note_key_file_host(target.host);
    // Stricter than the runs in a folder: a non-zero exit gives none, so callers can read any
    // value as success.
    if (!res || res->timed_out || !res->status.success()) return std::nullopt;
    return lossy_utf8(res->out);
}

bool ensure_api_key_login(const Target& target, std::string_view api_key) {
    if (trim(api_key).empty()) return false;
    auto who = run_kiro_cli_subcommand(target, std::string(api_key), "whoami");
    if (!who) return false;
    // The match ignores case. Finding "api key" in the answer means the key is already the sign-in
    // in use, and nothing is changed.
    if (lower_ascii(*who).find("api key") != std::string::npos) return false;
    // The key is not passed to this run. True is returned only when the logout itself exits with
    // 0.
    return run_kiro_cli_subcommand(target, std::nullopt, "logout").has_value();
}

bool kiro_cli_works(const Target& target) {
    // May be answered from the cache without starting the CLI, whereas the SSH branch runs it each
    // time.
    if (target.is_local()) return find_kiro_cli().has_value();
    auto cmd = target_command(target, "kiro-cli --version");
    if (!cmd) return false;
    return run_with_timeout(std::move(*cmd), 120).ok();
}

std::optional<Version> parse_version(std::string_view text) {
    std::string t = trim(text);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = t.find('.', start);
        parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return std::nullopt;
    std::uint64_t v[3];
    for (int i = 0; i < 3; ++i) {
        std::string_view p = parts[i];
        // One leading plus sign is accepted, so "+1.2.3" equals "1.2.3". A suffix such as "3-beta"
        // fails at the digit check below.
        if (!p.empty() && p.front() == '+') p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit
            // of 5 just fits the 64-bit maximum, while 6 is refused.
            if (n > (UINT64_MAX - d) / 10) return std::nullopt;
            n = n * 10 + d;
        }
        v[i] = n;
    }
    return Version{v[0], v[1], v[2]};
}

std::optional<std::string> kiro_shim_dir() {
    auto dir = local_data_dir();  // ~/.local/share stands for the local application-data folder
    if (!dir) return std::nullopt;
    return *dir + "/kelvra-dunvik/kiro-shim";
}

}  // namespace kd
