/*
 * Builds the entry an agent session uses to start its MCP bridge, and puts the bridge program on
 * an SSH host when the session runs there. deploy_bridge_helper takes a command and cache path
 * from this machine or from deployed_on, then adds the enabled services and the key as environment
 * variables. deployed_on remembers hosts that succeeded, so later sessions skip the remote round
 * trips until forget_bridge_deployments is called. That map and the local program override share
 * g_lock, which is not held while remote commands run.
 */
#include "dunvikai_services/dunvikai_services.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "acp/tool_services.h"
#include "dunvikai_config/dunvikai_config.h"
#include "dunvikai_mcp/dunvikai_mcp.h"
#include "lib/setup_hooks.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"

namespace kd {

namespace {

// Applies to each command sent through run_line; the upload uses run_with_stdin, which is not
// given this limit.
constexpr std::uint64_t k_remote_seconds = 120;
constexpr const char* k_unavailable = "[dunvikai-mcp] SSH bridge unavailable: ";

struct Deployed {
    std::string command;
    std::string cache;
};

std::mutex g_lock;
std::optional<std::string> g_local_program;
std::map<std::string, Deployed>& deployments() {
    // Never freed, so threads still running at exit do not meet a destroyed map.
    static auto* m = new std::map<std::string, Deployed>();
    return *m;
}

Result<std::string> run_line(const Target& t, const std::string& line) {
    auto cmd = target_command(t, line);
    if (!cmd) return std::move(cmd).error();
    return run_with_timeout(std::move(*cmd), k_remote_seconds);
}

// A SHA-256 digest is 32 bytes, so the result has 64 lower-case digits, high half first: byte 0x4f
// gives "4f". sha256sum and shasum print the same form, which lets install_remote_helper compare
// plain text.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(k_hex[md[i] >> 4]);
        out.push_back(k_hex[md[i] & 15]);
    }
    return out;
}

// Makes two uploads to one host unlikely to share a temporary file. Each byte picks one of 36
// characters: 40 % 36 is 4, which is 'e'.
std::string random_suffix() {
    unsigned char b[6] = {};
    (void)os_random_bytes(b, sizeof b);
    std::string out;
    for (unsigned char c : b) out.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[c % 36]);
    return out;
}

// Order matters, because install_remote_helper uses the first folder with a readable copy; the
// environment variable therefore wins. Folders are listed without checking that they exist.
std::vector<std::string> helper_folders() {
    std::vector<std::string> out;
    if (const char* v = std::getenv("KELVRA_DUNVIKAI_MCP_HELPER_DIR"); v && !trim(v).empty()) out.emplace_back(v);
    if (auto exe = current_exe()) {
        std::string dir = parent_path(*exe);
        out.push_back(join_path(dir, "dunvikai-mcp-helpers"));
        out.push_back(join_path(join_path(join_path(dir, ".."), "Resources"), "dunvikai-mcp-helpers"));
        out.push_back(join_path(join_path(join_path(join_path(dir, ".."), ".."), "resources"), "mcp-helpers"));
    }
    return out;
}

// A failure is printed to stderr and not remembered, so the next session for that host tries
// again.
std::optional<Deployed> deployed_on(const Target& t) {
    const std::string id = target_id(t);
    {
        std::lock_guard l(g_lock);
        if (auto it = deployments().find(id); it != deployments().end()) return it->second;
    }
    auto home = home_dir_on(t);
    if (!home) {
        std::fprintf(stderr, "%scould not resolve remote home: %s\n", k_unavailable, home.error().text.c_str());
        return std::nullopt;
    }
    // "/home/a/" becomes "/home/a", which avoids a double slash in the paths below. A home of "/"
    // becomes empty, and bin is then "/.local/bin".
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    const std::string bin = h + "/.local/bin";
    const std::string program = bin + "/dunvikai-mcp";
    RemoteHelper helper{"dunvikai-mcp", helper_folders(), dunvikai_mcp::expected_version_line()};
    if (auto r = install_remote_helper(t, bin, program, helper); !r) {
        std::fprintf(stderr, "%s%s\n", k_unavailable, r.error().text.c_str());
        return std::nullopt;
    }
    Deployed d{program, h + "/.kiro/cache/dunvikai-tools.json"};
    // Two threads that both missed the map may both deploy; the later one overwrites the entry for
    // the same id.
    std::lock_guard l(g_lock);
    deployments()[id] = d;
    return d;
}

}  // namespace

// Compared by SHA-256 (a version line alone would keep a stale or damaged
// copy), replaced through a temporary file and a rename (writing over a
// running program fails with "Text file busy"), then probed.
Result<void> install_remote_helper(const Target& t, const std::string& bin, const std::string& program,
                                   const RemoteHelper& helper) {
    // A failed uname is treated as an empty platform, which helper_triple rejects, so the error
    // below shows ''.
    auto uname = run_line(t, "uname -sm");
    std::string platform = uname ? trim(*uname) : std::string();
    auto triple = helper_triple(platform);
    if (!triple) return Error("no prebuilt " + helper.name + " helper for remote platform '" + platform + "'");
    const std::string file = helper.name + "-" + *triple;
    std::optional<std::string> bytes;
    for (const auto& f : helper.folders)
        if (auto r = read_file(join_path(f, file))) {
            bytes = std::move(*r);
            break;
        }
    if (!bytes) {
        std::string list;
        for (const auto& f : helper.folders) list += (list.empty() ? "" : ", ") + f;
        return Error("prebuilt " + helper.name + " helper '" + file + "' not found in any of: " + list);
    }
    const std::string want = sha256_hex(*bytes);
    const std::string q = shell_quote(program);
    // The trailing "|| true" turns a missing program or missing hash tool into empty output
    // instead of a failed command. Empty text differs from the wanted hash and so leads to an
    // upload.
    auto have = run_line(t, "{ sha256sum " + q + " || shasum -a 256 " + q + "; } 2>/dev/null || true");
    std::string have_hash = have ? trim(*have).substr(0, 64) : std::string();
    if (have_hash != want) {
        // Placed in the program's own folder so that mv is a rename within one file system.
        const std::string tmp = shell_quote(bin + "/." + helper.name + "-" + random_suffix());
        // A failure at any step up to mv reaches the braces, which remove the temporary file and
        // report exit status 1. The size test counts decoded bytes, so an upload cut short is
        // caught before the old program is replaced.
        std::string line = "mkdir -p " + shell_quote(bin) + " && base64 -d > " + tmp + " && test $(wc -c < " + tmp +
                           ") -eq " + std::to_string(bytes->size()) + " && chmod +x " + tmp + " && mv -f " + tmp +
                           " " + q + " || { rm -f " + tmp + "; exit 1; }";
        if (auto r = run_with_stdin(t, line, base64_encode(*bytes)); !r)
            return Error("failed to deploy " + helper.name + " helper: " + r.error().text);
    }
    // Runs even when the hash matched, since a correct copy may still be unable to start on this
    // host. Such a copy gives an answer that fails the exact comparison below.
    auto probe = run_line(t, q + " --version 2>/dev/null || true");
    std::string got = probe ? trim(*probe) : std::string();
    if (got != helper.expected_version)
        return Error("failed to deploy " + helper.name + " helper: the deployed program answered '" + got + "'");
    return {};
}

// Returns the triple alone; install_remote_helper puts the helper name in front. "Linux x86_64"
// gives "x86_64-unknown-linux-gnu". Words after the second are ignored, and fewer than two give
// none.
std::optional<std::string> helper_triple(std::string_view uname_output) {
    std::vector<std::string> words;
    std::string w;
    for (char c : uname_output) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!w.empty()) words.push_back(std::move(w));
            // A moved-from string has no guaranteed content, so it must be cleared before the next
            // word.
            w.clear();
        } else {
            w.push_back(c);
        }
    }
    if (!w.empty()) words.push_back(std::move(w));
    if (words.size() < 2) return std::nullopt;
    const auto &os = words[0], &arch = words[1];
    if (os == "Linux" && arch == "x86_64") return "x86_64-unknown-linux-gnu";
    // Both spellings of 64-bit ARM are accepted for either system.
    if (os == "Linux" && (arch == "aarch64" || arch == "arm64")) return "aarch64-unknown-linux-gnu";
    if (os == "Darwin" && arch == "x86_64") return "x86_64-apple-darwin";
    if (os == "Darwin" && (arch == "arm64" || arch == "aarch64")) return "aarch64-apple-darwin";
    return std::nullopt;
}

// Passing none brings back the default, the running executable.
void set_local_bridge_program(std::optional<std::string> path) {
    std::lock_guard l(g_lock);
    g_local_program = std::move(path);
}

void forget_bridge_deployments() {
    std::lock_guard l(g_lock);
    deployments().clear();
}

std::optional<OfficeBridgeLaunch> deploy_bridge_helper(const std::string& cwd, const Target& target) {
    std::string command, cache;
    std::optional<std::string> workspace;
    if (target.is_local()) {
        std::optional<std::string> program;
        {
            std::lock_guard l(g_lock);
            program = g_local_program;
        }
        if (!program) program = current_exe();
        if (!program) return std::nullopt;
        auto path = tool_cache_path();
        if (!path) return std::nullopt;
        command = *program;
        cache = *path;
        // Set for local targets only. On a remote target cwd is a folder on the host, while the
        // settings files are on this machine, so only the global switches count there.
        workspace = cwd;
    } else {
        auto d = deployed_on(target);
        if (!d) return std::nullopt;
        command = d->command;
        cache = d->cache;
    }
    Json services = enabled_service_objects(workspace);
    // With every service switched off there is nothing to bridge, so the session gets no entry.
    if (services.empty()) return std::nullopt;
    OfficeBridgeLaunch entry;
    entry.name = "dunvikai";
    entry.command = command;
    entry.args = {"dunvikai-mcp"};
    // The key travels in the bridge's environment only, never on a command line.
    entry.env = {{"DUNVIKAI_MCP_BEARER", hosted_services_key().value_or("")},
                 {"DUNVIKAI_MCP_SERVICES", services.dump()},
                 {"DUNVIKAI_MCP_CACHE", cache}};
    return entry;
}

void install_tool_services() {
    ToolServices s;
    // This hook can block for as long as a remote deployment takes.
    s.bridge_server = [](const std::string& cwd, const Target& target) { return deploy_bridge_helper(cwd, target); };
    s.hosted_trusted_tools = [](const std::optional<std::string>& ws) { return hosted_trusted_tools(ws); };
    s.is_hosted_service_url = [](const std::string& url) { return is_hosted_url_text(url); };
    s.hosted_services_key = [] { return hosted_services_key(); };
    set_tool_services(std::move(s));
}

void install_tool_services_at_setup() { install_tool_services(); }

}  // namespace kd
