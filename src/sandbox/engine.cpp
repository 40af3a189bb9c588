/*
 * Decides between Docker and Podman, finds the chosen program and runs it with a time limit.
 * Choice and lookups are cached in one mutex-guarded Discovery until reset_engine_discovery clears
 * them. Commands flow from run_engine through run_engine_output to run_program: the last reports a
 * non-zero exit as plain output, and run_engine turns it into an error. The status and
 * connect-error functions at the end put the engine's condition into a form for the user.
 */
#include "sandbox/sandbox.h"

#include "sandbox/detail.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/exec.h"
#include "platform/process.h"
#include "remote/remote.h"
#include "session/session.h"

namespace kd {

namespace {

// The cached engine choice and program paths; every access holds the lock.
struct Discovery {
    std::mutex lock;
    // While this is false, the value of active means nothing.
    bool chosen = false;
    ContainerEngine active = ContainerEngine::docker;
    // Two levels: an empty outer value means not looked up yet, an empty inner one means looked up
    // and not found. So a missing engine is remembered too.
    std::optional<std::optional<std::string>> path[2];
};

Discovery& discovery() {
    // Created on first use, which C++ makes thread-safe.
    static Discovery d;
    return d;
}

// The engine's slot in Discovery::path.
int index(ContainerEngine e) { return e == ContainerEngine::docker ? 0 : 1; }

// The sandbox engine setting: "podman" or "docker" fixes the engine; unset,
// Docker wins when installed.
std::optional<ContainerEngine> engine_setting() {
    const char* v = std::getenv("KELVRA_DUNVIK_SANDBOX_ENGINE");
    // Case doesn't matter, so "Podman" works; any other text counts as unset.
    std::string s = v ? sandbox_detail::ascii_lower(v) : std::string();
    if (s == "podman") return ContainerEngine::podman;
    if (s == "docker") return ContainerEngine::docker;
    return std::nullopt;
}

// With neither engine installed the answer is Docker. It takes the discovery lock through
// engine_installed, so a caller must not hold that lock.
ContainerEngine choose_engine() {
    if (auto e = engine_setting()) return *e;
    if (!engine_installed(ContainerEngine::docker) && engine_installed(ContainerEngine::podman))
        return ContainerEngine::podman;
    return ContainerEngine::docker;
}

// The engine's program on this process's PATH. The Windows folders and the
// macOS locations of other builds do not exist here, and the system folders
// are on PATH anyway; a PATH without the engine therefore reads as "not
// installed", which is what a user who removed it expects.
std::optional<std::string> discover_engine(ContainerEngine e) {
    return which_program(std::string(engine_command_name(e)));
}

}  // namespace

namespace sandbox_detail {

// Changes A to Z only, whatever the locale; bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Adds no quoting, so the result is text and not a command line to run: an argument with a space
// looks like two.
std::string join_args(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// An Error means the program could not be started, its output not collected, or the time ran out.
// A non-zero exit is a normal result, which the caller has to check with success().
Result<ProcessOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  unsigned limit_secs) {
    ProcessCommand cmd;
    cmd.program = program;
    cmd.args = args;
    // A program that asks for input meets the end of it at once instead of waiting for the
    // time-out.
    cmd.in = Stdio::null;
    cmd.out = Stdio::piped;
    cmd.err = Stdio::piped;
    auto child = Child::spawn(cmd);
    if (!child) return Error("failed to run command: " + child.error().text);
    CollectOptions opts;
    opts.limit = std::chrono::seconds(limit_secs);
    opts.kill_tree = true;
    auto got = collect(*child, opts);
    if (!got) return Error(got.error().text);
    if (got->timed_out) return Error("command timed out after " + std::to_string(limit_secs) + "s");
    ProcessOutput out{std::move(got->out), std::move(got->err), 0};
    // A program ended by a signal has no exit code; it gets 128 plus the signal, as in a shell:
    // signal 9 gives 137.
    out.code = got->status.code >= 0 ? static_cast<std::uint32_t>(got->status.code)
                                     : static_cast<std::uint32_t>(128 + got->status.signal);
    return out;
}

}  // namespace sandbox_detail

using sandbox_detail::run_program;

std::string_view engine_command_name(ContainerEngine e) { return e == ContainerEngine::docker ? "docker" : "podman"; }
std::string_view engine_display_name(ContainerEngine e) { return e == ContainerEngine::docker ? "Docker" : "Podman"; }
std::string_view engine_desktop_name(ContainerEngine e) {
    return e == ContainerEngine::docker ? "Docker Desktop" : "Podman Desktop";
}

// The search runs under the lock, at most once per engine until a reset. An engine installed
// meanwhile stays unseen until then.
std::optional<std::string> engine_path(ContainerEngine e) {
    auto& d = discovery();
    std::lock_guard g(d.lock);
    auto& slot = d.path[index(e)];
    if (!slot) slot = discover_engine(e);
    return *slot;
}

bool engine_installed(ContainerEngine e) { return engine_path(e).has_value(); }

// Fixes the choice at the first call, so later commands go to the same engine until a reset.
ContainerEngine active_engine() {
    auto& d = discovery();
    {
        std::lock_guard g(d.lock);
        if (d.chosen) return d.active;
    }
    // The lock is released here because choose_engine may take it again through engine_path, and
    // std::mutex is not recursive.
    ContainerEngine e = choose_engine();
    std::lock_guard g(d.lock);
    // Two threads may both have chosen in the meantime; the first to store wins, and both return
    // its value.
    if (!d.chosen) {
        d.active = e;
        d.chosen = true;
    }
    return d.active;
}

// Clears choice and paths together: a new choice made from old paths would repeat the old answer.
void reset_engine_discovery() {
    auto& d = discovery();
    std::lock_guard g(d.lock);
    d.chosen = false;
    d.path[0].reset();
    d.path[1].reset();
}

std::string engine_program() {
    auto e = active_engine();
    auto p = engine_path(e);
    // Without a known path the bare command name is used, so callers always have a program to try.
    return p ? *p : std::string(engine_command_name(e));
}

Result<ProcessOutput> run_engine_output(const std::vector<std::string>& args, unsigned limit_secs) {
    return run_program(engine_program(), args, limit_secs);
}

// For callers that need no output. The engine's error text is kept in the message, where
// is_port_clash looks for its phrases.
Result<void> run_engine(const std::vector<std::string>& args, unsigned limit_secs) {
    auto r = run_engine_output(args, limit_secs);
    if (!r) return std::move(r).error();
    // The subcommand only: a whole command line (every label, volume and
    // folder) tells the user nothing and overflows where it is shown.
    if (!r->success())
        return Error(engine_program() + " " + (args.empty() ? std::string() : args[0]) +
                     " failed: " + trim(lossy_utf8(r->err)));
    return {};
}

// A failed launch, a time-out after 20 seconds and a non-zero exit all count as not running.
bool engine_running() {
    auto r = run_engine_output({"info"}, 20);
    return r && r->success();
}

Result<void> ensure_engine_running() {
    if (engine_running()) return {};
    if (active_engine() == ContainerEngine::docker)
        return Error("Docker isn't running. Open Docker Desktop and try again.");
    return Error("Podman isn't running. Start it (\"podman machine start\") and try again.");
}

// Docker answers false without being asked; for Podman, a failed query also reads as false.
bool engine_rootless() {
    if (active_engine() != ContainerEngine::podman) return false;
    auto r = run_engine_output({"info", "--format", "{{.Host.Security.Rootless}}"}, 20);
    return r && r->success() && trim(lossy_utf8(r->out)) == "true";
}

// All keys are set before the first return, so each early exit still gives a complete object. A
// problem with the engine is reported in the fields, not as an error.
Json sandbox_engine_status_body() {
    Json s = Json::object();
    bool keygen = which_program("ssh-keygen").has_value();
    // The same rule as the engine choice, computed afresh.
    ContainerEngine e = choose_engine();
    bool installed = engine_installed(e);
    s["engine"] = engine_command_name(e);
    // Stays false until the program has really been run: one that is found but can't be run
    // reports probe_error instead.
    s["installed"] = false;
    s["daemon"] = nullptr;
    s["version"] = nullptr;
    s["ssh_keygen"] = keygen;
    // This build's own platform; the card accepts it as supported.
    s["platform"] = "linux";
    s["probe_error"] = nullptr;
    if (!installed) return s;
    // Taken from e and not from engine_program, whose cached choice may differ from the one just
    // computed.
    auto program = *engine_path(e);
    auto info = run_program(program, {"info"}, 20);
    if (!info) {
        s["probe_error"] = trim(info.error().text);
        return s;
    }
    s["installed"] = true;
    if (!info->success()) {
        s["daemon"] = "stopped";
        return s;
    }
    s["daemon"] = "running";
    auto v = run_program(program, {"version", "--format", "{{.Server.Version}}"}, 20);
    // A failed version query leaves null and changes nothing about the running state.
    if (v && v->success()) {
        std::string text = trim(lossy_utf8(v->out));
        if (!text.empty()) s["version"] = std::string(engine_display_name(e)) + " " + text;
    }
    return s;
}

// Replaces the message only for one of the program's sandbox aliases on loopback, with an
// installed engine that isn't running; otherwise the error passes unchanged.
std::string sandbox_connect_error(const Target& target, const std::string& error) {
    if (target.is_local()) return error;
    // Only the program's own sandbox aliases: a local sshd is no sandbox.
    auto ours = sandbox_config_aliases();
    if (std::find(ours.begin(), ours.end(), target.host) == ours.end()) return error;
    auto e = active_engine();
    // The cached lookup comes first, so the slower engine query runs only for an installed engine.
    if (engine_installed(e) && !engine_running() && ssh_host_is_loopback(target.host))
        return "Unable to connect. Make sure " + std::string(engine_desktop_name(e)) + " is running.";
    return error;
}

}  // namespace kd
