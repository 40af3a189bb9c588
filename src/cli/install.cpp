/*
 * Installs the CLI and looks after the agent key on SSH hosts. An install fetches the release
 * manifest, then the script, compares digests when the manifest lists one, runs the script locally
 * or through SSH, and then tests whether the CLI starts. The key part writes the key file before
 * the launcher that reads it and records each host that got one. That set of hosts, guarded by its
 * own mutex, lets a later key change or sign-out reach them all. Hosts are served in parallel, one
 * thread each.
 */
#include "cli/cli.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "auth/portal.h"
#include "cli/run_input.h"
#include "lib/app.h"
#include "lib/http.h"
#include "platform/exec.h"
#include "platform/paths.h"
#include "platform/random.h"

// The vendor's hosts (settings): the release channel with its manifest, and the
// host of the install scripts.
#ifndef KD_KIRO_RELEASE_ORIGIN
#define KD_KIRO_RELEASE_ORIGIN "https://prod.download.cli.kiro.dev"
#endif
#ifndef KD_KIRO_INSTALL_ORIGIN
#define KD_KIRO_INSTALL_ORIGIN "https://cli.kiro.dev"
#endif

namespace kd {

namespace {

using cli_detail::run_collect;

std::string setting_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so the built-in address is used.
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string manifest_url() { return setting_or("KIRO_RELEASE_BASE_URL", KD_KIRO_RELEASE_ORIGIN) + "/stable/latest/manifest.json"; }
std::string install_script_url() { return setting_or("KIRO_INSTALL_BASE_URL", KD_KIRO_INSTALL_ORIGIN) + "/install"; }

constexpr std::size_t max_manifest = 10 * 1024 * 1024;
constexpr std::size_t max_script = 10 * 1024 * 1024;
// Writing or removing the key file is one short command on the host; the
// connection itself gives up after 15 seconds.
constexpr std::uint64_t key_file_limit_secs = 20;

// Gives 64 lowercase hex digits for the 32 digest bytes. The manifest's digest is lowercased when
// read, so the two compare equal whatever case the manifest uses.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void emit_tail(AppHandle& app, std::string_view text, std::size_t n) {
    for (const auto& line : cli_detail::output_tail(text, n)) emit_install_progress(app, line);
}

// Code that is downloaded to be run, and the manifest that vouches for it,
// come over HTTPS only (redirects included) and never larger than their cap.
HttpClient download_client(std::uint64_t read_timeout, std::size_t cap) {
    // The limits sit on the client, so they hold for each request made through it. The timeout is
    // in seconds and differs by caller: 30 for the manifest and 300 for the script.
    auto client = http_agent(read_timeout);
    client.set_https_only(true);
    client.set_body_limit(cap);
    return client;
}

// The defaults stand for a manifest that says nothing: the version stays "latest" and the digest
// stays empty. An empty digest therefore means that none was listed, not that a check failed.
struct Release {
    std::string version = "latest";
    std::optional<std::string> script_sha256;
};

// The manifest names the release and, when it lists the POSIX install script
// ("os" "linux", "kind" "install-script"), that script's SHA-256 digest.
Result<Release> fetch_release() {
    auto client = download_client(30, max_manifest);
    auto resp = client.send({"GET", manifest_url(), {{"Accept", "application/json"}}, {}});
    if (!resp)
        return make_error((client.failed_in_body() ? "failed to read manifest: " : "failed to fetch manifest: ") +
                          resp.error().text);
    if (resp->status >= 400)
        return make_error("failed to fetch manifest: " + manifest_url() + ": HTTP status " + std::to_string(resp->status));
    Release r;
    auto parsed = parse_json(resp->body);
    // A body that is not valid JSON is treated as null, and the result is then a Release with its
    // defaults rather than an error. Only the request itself, a status of 400 or more, or a
    // refused version fails here.
    Json j = parsed ? std::move(parsed).value() : Json(nullptr);
    if (j.is_object()) {
        if (auto v = j.find("version"); v != j.end() && v->is_string()) r.version = v->get<std::string>();
        if (auto p = j.find("packages"); p != j.end() && p->is_array())
            for (const auto& e : *p) {
                auto is = [&](const char* k, const char* want) {
                    auto it = e.find(k);
                    return it != e.end() && it->is_string() && it->get<std::string>() == want;
                };
                // The object test comes first, so the helper looks up keys only in entries that
                // are objects.
                if (!e.is_object() || !is("os", "linux") || !is("kind", "install-script")) continue;
                if (auto s = e.find("sha256"); s != e.end() && s->is_string()) r.script_sha256 = lower(s->get<std::string>());
                // The first matching entry decides, even when it carries no usable digest; later
                // ones are not looked at.
                break;
            }
    }
    // The version becomes part of a file name only; it may name no other folder.
    if (r.version.find('/') != std::string::npos || r.version.find('\\') != std::string::npos ||
        r.version.find("..") != std::string::npos)
        return make_error("refusing the manifest version " + r.version);
    return r;
}

// The install script, fetched over verified HTTPS and checked against the
// manifest's digest before anything runs it.
Result<std::pair<Release, std::string>> fetch_checked_script() {
    // The manifest comes first, so a failure there ends the attempt before the script is
    // downloaded.
    auto rel = fetch_release();
    if (!rel) return rel.error();
    auto client = download_client(300, max_script);
    auto resp = client.send({"GET", install_script_url(), {}, {}});
    if (!resp)
        return make_error((client.failed_in_body() ? "download read failed: " : "download failed: ") + resp.error().text);
    if (resp->status >= 400)
        return make_error("download failed: " + install_script_url() + ": HTTP status " + std::to_string(resp->status));
    if (rel->script_sha256) {
        std::string got = sha256_hex(resp->body);
        if (got != *rel->script_sha256)
            return make_error("checksum mismatch (expected " + *rel->script_sha256 + ", got " + got + ")");
    }
    // The Release travels with the script because callers need its version for a file name or its
    // digest for a further check.
    return std::pair<Release, std::string>{*rel, std::move(resp->body)};
}

}  // namespace

Result<std::string> fetch_digest_checked_install_script() {
    // The digest comparison has already been made in this call; what remains is to see whether
    // there was a digest to compare with.
    auto got = fetch_checked_script();
    if (!got) return got.error();
    // Checked above only when the manifest vouched for it.
    if (!got->first.script_sha256) return make_error("the release manifest lists no digest for the install script");
    return std::move(got->second);
}

namespace {

std::string stderr_or_stdout(const Collected& c) {
    // Standard error is preferred because it usually holds the reason; standard output serves only
    // when the former is blank.
    std::string e = trim(lossy_utf8(c.err));
    return e.empty() ? trim(lossy_utf8(c.out)) : e;
}

// One local attempt: the POSIX install script, from a private temporary file.
Result<std::string> local_attempt() {
    auto script = fetch_checked_script();
    if (!script) return script.error();
    // Each byte gives one hex digit from its low four bits, so eight bytes make a suffix of eight
    // characters: 0x3C adds "c".
    unsigned char rnd[8];
    std::string suffix;
    if (os_random_bytes(rnd, sizeof rnd))
        for (unsigned char b : rnd) suffix += "0123456789abcdef"[b & 15];
    std::string file = join_path(temp_dir(), "kiro-cli-install-" + script->first.version + "-" + suffix + ".sh");
    if (auto w = write_file_atomic(file, script->second, 0700); !w) return make_error("failed to write the install script: " + w.error().text);
    ProcessCommand cmd;
    cmd.program = "bash";
    cmd.args = {file};
    // The installer is given ten minutes; a real one downloads the CLI.
    auto res = run_collect(std::move(cmd), std::nullopt, 600);
    // Removed before the result is examined, so the file goes away after a failed start, a timeout
    // or a bad exit alike.
    std::remove(file.c_str());
    if (!res) return make_error("failed to launch bash: " + res.error().text);
    if (res->timed_out) return make_error("the install script timed out");
    if (!res->status.success()) {
        std::string msg = stderr_or_stdout(*res);
        return make_error("install script exited with code " + std::to_string(res->status.code) +
                          (msg.empty() ? "" : ": " + msg));
    }
    // Both streams are returned because the caller shows the tail of this text as progress.
    return lossy_utf8(res->out) + "\n" + lossy_utf8(res->err);
}

// One attempt on an SSH host: the checked script goes over standard input into
// a private file there, runs, and is removed.
Result<std::string> ssh_attempt(const Target& target) {
    auto script = fetch_checked_script();
    if (!script) return script.error();
    // The exit status is saved in s before the removal, since rm would overwrite it, and is then
    // passed back as the status of the whole line. The script's own input is the null device, so
    // it cannot wait for answers.
    auto cmd = target_command(target,
                              "f=$(mktemp) && cat > \"$f\" && bash \"$f\" </dev/null; s=$?; rm -f \"$f\"; exit $s");
    if (!cmd) return cmd.error();
    // The input is a view into script, which stays alive until this call has returned.
    auto res = run_collect(std::move(*cmd), std::string_view(script->second), 120);
    if (!res) return res.error();
    if (res->timed_out) return make_error("command timed out after 120s");
    if (!res->status.success()) return make_error(stderr_or_stdout(*res));
    return lossy_utf8(res->out);
}

// Starts the CLI once more to learn why it would not run. An empty result means that it did start
// this time, and the caller then falls back to a general message.
std::string diagnose(const Target& target) {
    if (target.is_local()) {
        // The program search first; the installer's own folder when PATH
        // does not reach it.
        ProcessCommand cmd;
        cmd.program = "kiro-cli";
        // The full path is used only when the search finds nothing and the installer's folder does
        // hold the program. Otherwise the bare name is started, so that the message describes what
        // PATH leads to.
        if (auto home = profile_dir(); home && !which_program("kiro-cli") &&
                                       which_program(*home + "/.local/bin/kiro-cli"))
            cmd.program = *home + "/.local/bin/kiro-cli";
        cmd.args = {"--version"};
        auto res = run_collect(std::move(cmd), std::nullopt, 60);
        if (!res) return res.error().text;
        if (res->status.success()) return {};
        std::string msg = stderr_or_stdout(*res);
        if (!msg.empty()) return msg;
        char buf[32];
        // The status is shown as eight hex digits, so exit code 1 reads "0x00000001".
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(res->status.code));
        return std::string("It exited with status 0x") + buf;
    }
    auto cmd = target_command(target, "kiro-cli --version");
    if (!cmd) return cmd.error().text;
    auto r = run_with_timeout(std::move(*cmd), 120);
    return r ? std::string() : r.error().text;
}

// Guards g_key_hosts. It must not be held while a host is contacted, because the worker threads
// take it themselves to add or remove their host.
std::mutex g_key_hosts_lock;
std::set<std::string> g_key_hosts;

// Returns a copy, so callers can go through the hosts without the lock while the set changes.
std::vector<std::string> key_file_hosts() {
    std::lock_guard l(g_key_hosts_lock);
    return {g_key_hosts.begin(), g_key_hosts.end()};
}

}  // namespace

namespace cli_detail {

// Noting a host twice does no harm, since the set keeps one entry for it.
void note_key_file_host(const std::string& host) {
    std::lock_guard l(g_key_hosts_lock);
    g_key_hosts.insert(host);
}

std::vector<std::string> output_tail(std::string_view text, std::size_t n) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A final newline adds no empty last line, because the loop ends once start reaches the end of
    // the text.
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::vector<std::string> out;
    // The last n lines are picked first and blank ones dropped after, so fewer than n may come
    // back. With n at 2, the lines "a", "b" and a blank one give only "b".
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        if (std::string t = trim(lines[i]); !t.empty()) out.push_back(std::move(t));
    return out;
}

}  // namespace cli_detail

void emit_install_progress(AppHandle& app, std::string_view line) {
    Json payload = Json::object();
    payload["line"] = std::string(line);
    app.emit_event("auth://progress", payload);
}

// The Visual C++ runtime, the MSI package and the PowerShell script serve the
// Windows build only; here both targets take the POSIX install script.
Result<void> ensure_kiro_cli(AppHandle& app, const Target& target) {
    // A CLI that already starts ends the call before anything is downloaded.
    if (kiro_cli_works(target)) {
        emit_install_progress(app, "kiro-cli already installed.");
        return {};
    }
    emit_install_progress(app, "Installing kiro-cli…");
    // A local install gets two attempts with five checks each; an SSH host gets one of each, so a
    // failure there is reported at once.
    const int attempts = target.is_local() ? 2 : 1;
    const int checks = target.is_local() ? 5 : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) emit_install_progress(app, "Retrying kiro-cli install…");
        auto out = target.is_local() ? local_attempt() : ssh_attempt(target);
        if (!out) {
            // Only the last attempt's error is returned; an earlier one is shown as progress and
            // followed by a retry.
            if (attempt == attempts) return make_error("Failed to install kiro-cli: " + out.error().text);
            emit_install_progress(app, "Install attempt failed: " + out.error().text);
            continue;
        }
        emit_tail(app, *out, 6);
        for (int check = 1; check <= checks; ++check) {
            // A script that ended well does not prove that the CLI starts, so that is tested
            // separately. When all checks of an attempt fail, the loop goes on to the next
            // attempt.
            if (kiro_cli_works(target)) {
                emit_install_progress(app, "kiro-cli installed.");
                return {};
            }
            // No pause follows the last check, so five checks wait four times 800 ms, 3.2 seconds
            // in all, besides the time the checks take.
            if (check < checks) std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
    }
    // Reached only when the script of the last attempt succeeded but the CLI still failed its
    // checks.
    std::string detail = diagnose(target);
    if (!detail.empty()) return make_error("Unable to start kiro-cli. " + detail);
    return make_error("Unable to start kiro-cli. It appears to be installed but could not be launched on this machine.");
}

Result<void> install_remote_kiro_shim(const Target& target, std::string_view home_in, std::string_view api_key) {
    // Trailing slashes are cut so that the paths built below hold no double slash.
    std::string h(home_in);
    while (!h.empty() && h.back() == '/') h.pop_back();
    const std::string dir = remote_kiro_shim_dir(h);
    const std::string key_file = remote_kiro_key_file(h);
    const std::string script = dir + "/kiro-cli";
    // The installer's usual place, kept when the host gives no usable answer to the search below.
    std::string real = h + "/.local/bin/kiro-cli";
    if (auto cmd = target_command(target, "command -v kiro-cli")) {
        auto found = run_with_timeout(std::move(*cmd), 120);
        std::string p = found ? trim(*found) : std::string();
        // Only an absolute path is taken, since "command -v" can also print an alias or a bare
        // name. A path in the launcher's own folder is refused, or the launcher would start itself
        // without end.
        if (!p.empty() && p.front() == '/' && p.rfind(dir, 0) != 0) real = p;
    }
    // The key file must exist before the launcher does, because the launcher reads it at each
    // start. A failure here leaves the launcher unwritten.
    KD_TRY_VOID(write_remote_key_file(target, api_key));
    // The script holds the key file's path and reads the key anew on each start, so a changed key
    // needs no new launcher. "$@" passes the arguments on unchanged, and exec replaces the shell
    // with the CLI.
    std::string body = "#!/bin/sh\n# Auto-generated by Kelvra Dunvik. Contains NO key material.\nKIRO_API_KEY=\"$(cat " +
                       shell_quote(key_file) + ")\" exec " + shell_quote(real) + " \"$@\"\n";
    // The script text arrives on standard input, and chmod runs only if it was written. This line
    // creates no folder, so the launcher's folder must already exist.
    std::string script_line = "cat > " + shell_quote(script) + " && chmod 755 " + shell_quote(script);
    if (auto r = run_with_stdin(target, script_line, body); !r)
        return make_error("failed to write the remote kiro-cli shim: " + r.error().text);
    return {};
}

Result<void> write_remote_key_file(const Target& target, std::string_view api_key) {
    // Local targets succeed without doing anything, because local runs pass the key in the child's
    // environment.
    if (!target.is_ssh()) return {};
    // umask first: the key never exists with wider rights, not even briefly;
    // a private temporary name, then one rename over the old key.
    static constexpr std::string_view line =
        "umask 077 && d=\"$HOME/.kiro/dunvik-shim\" && t=\"$d/.kiro-api-key.$$\" && mkdir -p \"$d\" && "
        "chmod 700 \"$d\" && cat > \"$t\" && chmod 600 \"$t\" && mv -f \"$t\" \"$d/kiro-api-key\"";
    // The key is the standard input of this line and so does not appear among the remote command's
    // arguments. The time limit bounds how long a host that does not answer can hold the caller.
    if (auto r = run_with_stdin_limited(target, line, api_key, key_file_limit_secs); !r)
        return make_error("failed to write the remote kiro-cli key file: " + r.error().text);
    // Noted only after the write succeeded; a host where it failed is not added here.
    cli_detail::note_key_file_host(target.host);
    return {};
}

// In parallel: one unreachable host must not hold up the others.
static void on_each_host(const std::vector<std::string>& hosts, const std::function<void(const std::string&)>& work) {
    std::vector<std::thread> workers;
    // Each thread owns a copy of its host name but shares work by reference, which is valid
    // because all threads are joined before this returns. An exception leaving work would end the
    // process.
    for (const auto& host : hosts) workers.emplace_back([&work, host] { work(host); });
    for (auto& w : workers) w.join();
}

void rewrite_remote_key_files(std::string_view api_key) {
    std::string key(api_key);
    // A host that cannot be reached is passed over, and its failure is not reported. The captured
    // key outlives the workers, since on_each_host waits for them.
    on_each_host(key_file_hosts(), [&key](const std::string& host) { (void)write_remote_key_file(Target::ssh(host), key); });
}

void remove_remote_key_files(const std::vector<Target>& also) {
    std::vector<std::string> hosts = key_file_hosts();
    // Adds SSH hosts this process has not noted itself, each once, so no two workers handle the
    // same host.
    for (const auto& t : also)
        if (t.is_ssh() && std::find(hosts.begin(), hosts.end(), t.host) == hosts.end()) hosts.push_back(t.host);
    on_each_host(hosts, [](const std::string& host) {
        auto cmd = target_command(Target::ssh(host), "rm -f \"$HOME/.kiro/dunvik-shim/kiro-api-key\"");
        // The host is forgotten only when the removal succeeded, so a later call tries an
        // unreachable one again. "rm -f" also succeeds when there is no key file, so such hosts
        // are dropped too.
        if (cmd && run_with_timeout(std::move(*cmd), key_file_limit_secs)) {
            std::lock_guard l(g_key_hosts_lock);
            g_key_hosts.erase(host);
        }
    });
}

}  // namespace kd
