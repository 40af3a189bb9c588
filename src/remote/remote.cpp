#include "remote/remote.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "platform/paths.h"

namespace kd {

std::string target_id(const Target& t) { return t.is_local() ? std::string("local") : "ssh:" + t.host; }

Json target_to_json(const Target& t) {
    Json j = Json::object();
    if (t.is_local()) {
        j["kind"] = "local";
    } else {
        j["kind"] = "ssh";
        j["host"] = t.host;
    }
    return j;
}

Result<Target> target_from_json(const Json& v) {
    if (!v.is_object()) return Error(invalid_type(v, "internally tagged enum Target"));
    auto kind = v.find("kind");
    if (kind == v.end()) return Error(missing_field("kind"));
    if (!kind->is_string()) return Error(invalid_type(*kind, "variant identifier"));
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "local") return Target::local();
    if (k != "ssh") return Error("unknown variant `" + k + "`, expected `local` or `ssh`");
    // The page's messages are parsed keeping repeated members (parse_json with
    // keep_duplicate_keys), so a second "host" is still here to be counted.
    std::size_t hosts = 0;
    const Json* host = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.key() == "host") { ++hosts; host = &it.value(); }
    if (hosts == 0) return Error(missing_field("host"));
    if (hosts > 1) return Error("duplicate field `host`");
    if (!host->is_string()) return Error(invalid_type(*host, "a string"));
    return Target::ssh(host->get<std::string>());
}

Result<void> check_ssh_host(std::string_view host) {
    if (host.empty()) return Error("invalid SSH host: the host name is empty");
    if (host.front() == '-') return Error("invalid SSH host `" + std::string(host) + "`: it must not begin with \"-\"");
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f)
            return Error("invalid SSH host `" + std::string(host) + "`: it must not hold white space or control characters");
    return {};
}

Result<ProcessCommand> ssh_command(std::string_view host, std::string_view remote_line) {
    KD_TRY_VOID(check_ssh_host(host));
    ProcessCommand cmd;
    cmd.program = "ssh";
    for (auto a : ssh_args) cmd.args.emplace_back(a);
    cmd.args.emplace_back(host);
    cmd.args.emplace_back(remote_line);
    return cmd;
}

std::string remote_line(std::string_view line) {
    // The login shell only reads the PATH export and hands the line to sh, so
    // the line means the same under zsh, bash or dash. sshd does not end a
    // command whose client went away (there is no terminal to hang up), so a
    // watchdog ends the whole process group once the sshd process serving the
    // connection is gone: a time-out that kills the local ssh ends the remote
    // side too. It is armed only when that process can be seen at all, and it
    // leaves a second first, in which a line cut off from its input can still
    // clean up after itself (a save removes its temporary file).
    std::string script =
        "p=$PPID; { if kill -0 \"$p\" 2>/dev/null; then while kill -0 \"$p\" 2>/dev/null; do sleep 1; done; "
        "sleep 1; kill -KILL 0; fi; } </dev/null >/dev/null 2>&1 & w=$!; (:; ";
    // The subshell keeps the line's own exit and exec from skipping the clean-up;
    // the leading ":" lets an empty line (or a bare comment) stand in it, and the
    // line break ends a trailing comment before the parenthesis.
    script += line;
    script += "\n); s=$?; kill \"$w\" 2>/dev/null; exit \"$s\"";
    return std::string(REMOTE_PATH_EXPORT) + "exec /bin/sh -c " + shell_quote(script);
}

Result<ProcessCommand> target_command(const Target& t, std::string_view line) {
    if (t.is_local()) {
        // Windows runs "cmd /C line"; here the POSIX shell plays that part.
        ProcessCommand cmd;
        cmd.program = "/bin/sh";
        cmd.args = {"-c", std::string(line)};
        return cmd;
    }
    return ssh_command(t.host, remote_line(line));
}

namespace {

std::string stderr_or_stdout(const Collected& c) {
    auto err = trim(lossy_utf8(c.err));
    if (!err.empty()) return err;
    return trim(lossy_utf8(c.out));
}

// ssh's own words for each kind of failure it exits 255 with; the first
// kind with a line that holds one of its words wins.
struct SshFailure {
    std::string_view kind;
    std::vector<std::string_view> words;
};
const SshFailure k_ssh_failures[] = {
    {ssh_host_key_changed, {"Host key verification failed", "REMOTE HOST IDENTIFICATION HAS CHANGED",
                            "Host key for"}},
    {ssh_login_refused, {"Permission denied (", "Too many authentication failures", "no matching host key type",
                         "Authentication failed"}},
    // Before the host's other failures: "ssh: connect to host …: Connection
    // timed out" is a time-out, not a refusal.
    {ssh_timed_out, {"Connection timed out", "timed out during banner exchange", "Operation timed out"}},
    {ssh_unreachable, {"ssh: connect to host", "Could not resolve hostname", "kex_exchange_identification",
                       "banner exchange", "No route to host", "Network is unreachable",
                       "Name or service not known", "Temporary failure in name resolution"}},
    {ssh_connection_lost, {"closed by remote host", "Connection closed by", "Broken pipe", "Connection reset",
                           "not responding", "client_loop:", "packet_write_wait", "Timeout, server",
                           "ssh_dispatch_run_fatal"}},
};

// A failed run of the ssh client worded by kind. ssh exits 255 for its own
// failures, and for a remote command ended by a signal (its connection cut
// on the host's side); ended by a signal itself, it lost the connection here.
// Any other exit is the remote command's own, with its own text.
std::optional<Error> ssh_failure(const ProcessCommand& cmd, const Collected& c) {
    if (cmd.program != "ssh" || !(c.status.code == 255 || c.status.signal != 0)) return std::nullopt;
    std::string err = trim(lossy_utf8(c.err));
    std::string_view rest = err;
    std::vector<std::string> lines;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = trim(rest.substr(0, nl));
        // The notice of a host seen for the first time is no failure.
        if (!line.empty() && line.rfind("Warning: Permanently added", 0) != 0) lines.push_back(std::move(line));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    for (const auto& f : k_ssh_failures)
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            for (auto w : f.words)
                if (it->find(w) != std::string::npos) return Error(std::string(f.kind) + ": " + *it, ErrorKind::closed);
    if (lines.empty()) return Error(std::string(ssh_connection_lost), ErrorKind::closed);
    return std::nullopt;
}

}  // namespace

Result<std::string> run_with_timeout(ProcessCommand cmd, std::uint64_t seconds) {
    auto out = run_with_timeout_bytes(std::move(cmd), seconds);
    if (!out) return out;
    return lossy_utf8(*out);
}

Result<std::string> run_with_timeout_bytes(ProcessCommand cmd, std::uint64_t seconds) {
    cmd.in = Stdio::null;
    cmd.out = Stdio::piped;
    cmd.err = Stdio::piped;
    auto child = Child::spawn(cmd);
    if (!child) return Error("failed to run command: " + child.error().text);
    CollectOptions opts;
    opts.limit = std::chrono::milliseconds(seconds > UINT32_MAX ? UINT32_MAX * 1000ull : seconds * 1000ull);
    auto res = collect(*child, opts);
    if (!res) return std::move(res).error();
    if (res->timed_out) return Error("command timed out after " + std::to_string(seconds) + "s", ErrorKind::timed_out);
    if (res->status.success()) return std::move(res->out);
    if (auto lost = ssh_failure(cmd, *res)) return std::move(*lost);
    return Error(stderr_or_stdout(*res));
}

namespace {

Result<std::string> stdin_run(const Target& t, std::string_view line, std::string_view payload,
                              std::optional<std::uint64_t> seconds) {
    auto cmd = target_command(t, line);
    if (!cmd) return std::move(cmd).error();
    cmd->in = Stdio::piped;
    cmd->out = Stdio::piped;
    cmd->err = Stdio::piped;
    auto child = Child::spawn(*cmd);
    if (!child) return Error("failed to run command: " + child.error().text);
    if (child->stdin_fd() < 0) return Error("no stdin on child");
    CollectOptions opts;
    opts.input = payload;
    if (seconds) opts.limit = std::chrono::milliseconds(*seconds * 1000ull);
    CollectError detail;
    auto res = collect(*child, opts, &detail);
    if (!res) {
        // The payload did not go through whole: the half-written command is ended
        // so a partial payload can never be taken as complete.
        if (detail.write_failed) {
            child->kill_group();
            (void)child->wait();
        }
        return std::move(res).error();
    }
    if (res->timed_out) return Error("command timed out after " + std::to_string(*seconds) + "s", ErrorKind::timed_out);
    if (res->status.success()) return lossy_utf8(res->out);
    if (auto lost = ssh_failure(*cmd, *res)) return std::move(*lost);
    return Error(trim(lossy_utf8(res->err)));
}

}  // namespace

Result<void> run_with_stdin(const Target& t, std::string_view line, std::string_view payload) {
    auto r = stdin_run(t, line, payload, std::nullopt);
    if (!r) return std::move(r).error();
    return {};
}

Result<std::string> run_with_stdin_output(const Target& t, std::string_view line, std::string_view payload,
                                          std::uint64_t seconds) {
    return stdin_run(t, line, payload, seconds);
}

Result<void> run_with_stdin_limited(const Target& t, std::string_view line, std::string_view payload,
                                    std::uint64_t seconds) {
    auto r = stdin_run(t, line, payload, seconds);
    if (!r) return std::move(r).error();
    return {};
}

std::string shell_quote(std::string_view s) {
    std::string r;
    r.reserve(s.size() + 2);
    r.push_back('\'');
    for (char c : s) {
        if (c == '\'') r.append("'\\''");
        else r.push_back(c);
    }
    r.push_back('\'');
    return r;
}

Result<std::string> home_dir_on(const Target& t) {
    if (t.is_local()) {
        auto h = profile_dir();
        if (!h) return Error("could not resolve home directory");
        return *h;
    }
    auto cmd = target_command(t, "printf %s \"$HOME\"");
    if (!cmd) return std::move(cmd).error();
    auto out = run_with_timeout(std::move(*cmd), 120);
    if (!out) return std::move(out).error();
    auto home = trim(*out);
    if (home.empty()) return Error("remote returned no home directory");
    return home;
}

Result<void> check_reachable(const Target& t) {
    if (t.is_local()) return {};
    auto cmd = target_command(t, "true");
    if (!cmd) return std::move(cmd).error();
    // ssh gives up connecting after 15 s; the limit only guards a hung client.
    auto out = run_with_timeout(std::move(*cmd), 60);
    if (out) return {};
    std::string detail = out.error().kind == ErrorKind::timed_out ? std::string(ssh_timed_out) : trim(out.error().text);
    return Error(std::string(k_host_unreachable_marker) + ": " + (detail.empty() ? std::string(ssh_unreachable) : detail));
}

Result<std::optional<Target>> read_target_arg(const Json& args, std::string_view command, std::string_view key) {
    if (!args.is_object()) return std::optional<Target>();
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return std::optional<Target>();
    auto t = target_from_json(*it);
    if (!t) return Error(invalid_args(command, key, t.error().text), ErrorKind::invalid_args);
    return std::optional<Target>(std::move(*t));
}

Result<Target> read_required_target_arg(const Json& args, std::string_view command, std::string_view key) {
    auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || it == args.end())
        return Error(invalid_args(command, key, missing_key_detail(command, key)), ErrorKind::invalid_args);
    auto t = target_from_json(*it);
    if (!t) return Error(invalid_args(command, key, t.error().text), ErrorKind::invalid_args);
    return t;
}

}  // namespace kd
