#include "mcp/mcp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"

namespace kd {

namespace {

constexpr std::uint64_t k_remote_seconds = 120;
constexpr std::string_view k_no_home = "could not resolve home directory";
constexpr std::string_view k_suffix = "/.kiro/settings/mcp.json";

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

Result<std::string> local_settings_dir(const Workspace& ws) {
    if (ws) return join_path(*ws, ".kiro/settings");
    auto home = profile_dir();
    if (!home) return Error(std::string(k_no_home));
    return join_path(*home, ".kiro/settings");
}

Result<std::string> local_path(const Workspace& ws) {
    auto dir = local_settings_dir(ws);
    if (!dir) return std::move(dir).error();
    return join_path(*dir, "mcp.json");
}

std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string random_suffix() {
    static constexpr char k_chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char b[8] = {};
    (void)os_random_bytes(b, sizeof b);
    std::string out;
    for (unsigned char c : b) out.push_back(k_chars[c % 36]);
    return out;
}

// Equal as JSON values: objects member by member whatever their order,
// numbers only of the same kind.
bool same_json(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto o = b.find(it.key());
            if (o == b.end() || !same_json(it.value(), *o)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

Result<std::string> run_line(const Target& t, const std::string& line) {
    auto cmd = target_command(t, line);
    if (!cmd) return std::move(cmd).error();
    return run_with_timeout(std::move(*cmd), k_remote_seconds);
}

}  // namespace

std::string remote_mcp_config_path(const Workspace& ws) {
    if (!ws) return "\"$HOME\"" + std::string(k_suffix);
    return shell_quote(without_trailing_slashes(*ws)) + std::string(k_suffix);
}

std::string remote_settings_dir(const Workspace& ws) {
    if (!ws) return "\"$HOME\"/.kiro/settings";
    return shell_quote(without_trailing_slashes(*ws)) + "/.kiro/settings";
}

std::string mcp_config_display_path(const Target& t, const Workspace& ws) {
    if (t.is_local()) {
        auto p = local_path(ws);
        return p ? lossy_utf8(*p) : std::string("~") + std::string(k_suffix);
    }
    if (ws) return without_trailing_slashes(*ws) + std::string(k_suffix);
    return "~" + std::string(k_suffix);
}

bool mcp_config_exists(const Target& t, const Workspace& ws) {
    if (t.is_local()) {
        auto p = local_path(ws);
        if (!p) return false;
        std::error_code ec;
        return std::filesystem::exists(*p, ec);
    }
    auto out = run_line(t, "test -f " + remote_mcp_config_path(ws) + " && printf yes || printf no");
    return out && trim(*out) == "yes";
}

Result<std::string> read_mcp_config_text(const Target& t, const Workspace& ws) {
    if (t.is_local()) {
        auto p = local_path(ws);
        if (!p) return std::string();
        auto text = read_file(*p);
        if (!text || !is_valid_utf8(*text)) return std::string();
        return std::move(*text);
    }
    return run_line(t, "cat " + remote_mcp_config_path(ws) + " 2>/dev/null || true");
}

Result<std::string> backup_mcp_config(const Target& t, const Workspace& ws, std::string_view text) {
    const std::string ms = std::to_string(now_ms());
    if (t.is_local()) {
        auto dir = local_settings_dir(ws);
        if (!dir) return std::move(dir).error();
        if (auto r = create_dirs(*dir); !r)
            return Error("failed to create settings directory for backup: " + r.error().text);
        std::string base = join_path(*dir, "mcp.json.bak." + ms);
        std::string path = base;
        std::error_code ec;
        for (int n = 1; std::filesystem::exists(path, ec); ++n) path = base + "-" + std::to_string(n);
        if (auto r = write_file_atomic(path, text, new_file_mode()); !r)
            return Error("failed to write backup file " + path + ": " + r.error().text);
        return path;
    }
    std::string line = "d=" + remote_settings_dir(ws) + "; mkdir -p \"$d\" || exit 1; b=\"$d/mcp.json.bak." + ms +
                       "\"; p=\"$b\"; n=1; while [ -e \"$p\" ]; do p=\"$b-$n\"; n=$((n+1)); done; printf %s \"$p\"";
    auto out = run_line(t, line);
    if (!out) return Error("failed to prepare backup file: " + out.error().text);
    std::string path = trim(*out);
    if (path.empty()) return Error("failed to write backup file: could not resolve a backup path");
    // The name was free a moment ago; noclobber keeps a racing backup intact.
    if (auto r = run_with_stdin(t, "set -C; cat > " + shell_quote(path), text); !r)
        return Error("failed to write backup file " + path + ": " + r.error().text);
    return path;
}

Result<McpConfig> load_mcp_config(const Target& t, const Workspace& ws) {
    auto text = read_mcp_config_text(t, ws);
    if (!text) return std::move(text).error();
    McpConfig cfg{Json::object(), std::move(*text)};
    if (!trim(cfg.source).empty()) {
        auto doc = parse_json(strip_json_comments(cfg.source));
        if (!doc) {
            auto b = backup_mcp_config(t, ws, cfg.source);
            if (!b) return std::move(b).error();
        } else if (doc->is_object()) {
            cfg.document = std::move(*doc);
        }
    }
    auto servers = cfg.document.find("mcpServers");
    if (servers == cfg.document.end() || !servers->is_object()) cfg.document["mcpServers"] = Json::object();
    return cfg;
}

Result<void> remote_replace_file(const Target& t, const std::string& dir_expr, std::string_view name,
                                 std::string_view text) {
    // The size check stops a transfer cut short (a dropped connection ends the
    // input early) from being renamed over the good file.
    std::string line = "d=" + dir_expr + "; t=\"$d/.kd-tmp-" + random_suffix() + "\"; mkdir -p \"$d\" && cat > \"$t\" && test $(wc -c < \"$t\") -eq " +
                       std::to_string(text.size()) + " && mv -f \"$t\" \"$d\"/" + shell_quote(name) +
                       " || { rm -f \"$t\"; exit 1; }";
    return run_with_stdin(t, line, text);
}

Result<void> write_mcp_config_text(const Target& t, const Workspace& ws, std::string_view text) {
    if (t.is_local()) {
        auto dir = local_settings_dir(ws);
        if (!dir) return std::move(dir).error();
        KD_TRY_VOID(create_dirs(*dir));
        return write_file_atomic(join_path(*dir, "mcp.json"), text, new_file_mode());
    }
    return remote_replace_file(t, remote_settings_dir(ws), "mcp.json", text);
}

Result<void> save_mcp_config(const Target& t, const Workspace& ws, const Json& document, const std::string& source) {
    std::string text = document.dump(2) + "\n";
    if (text == source) return {};
    if (auto old = parse_json(strip_json_comments(source)); old && same_json(*old, document)) return {};
    return write_mcp_config_text(t, ws, text);
}

void remove_member_moving_last(Json& object, const std::string& name) {
    if (!object.is_object() || !object.contains(name)) return;
    std::vector<std::string> order;
    for (auto it = object.begin(); it != object.end(); ++it) order.push_back(it.key());
    auto at = std::find(order.begin(), order.end(), name);
    *at = order.back();
    order.pop_back();
    Json rebuilt = Json::object();
    for (const auto& k : order) rebuilt[k] = std::move(object[k]);
    object = std::move(rebuilt);
}

bool entry_has_hosted_url(const Json& entry) {
    if (!entry.is_object()) return false;
    auto url = entry.find("url");
    return url != entry.end() && is_hosted_service_url(&*url);
}

Result<void> reconcile_mcp_config(const Target& t, const Workspace& ws) {
    if (!mcp_config_exists(t, ws)) return {};
    auto cfg = load_mcp_config(t, ws);
    if (!cfg) return std::move(cfg).error();
    Json& servers = cfg->document["mcpServers"];
    std::vector<std::string> hosted;
    for (auto it = servers.begin(); it != servers.end(); ++it)
        if (entry_has_hosted_url(it.value())) hosted.push_back(it.key());
    if (hosted.empty()) return {};
    // The removed entries may hold a hand-made key; their text is kept first.
    auto b = backup_mcp_config(t, ws, cfg->source);
    if (!b) return std::move(b).error();
    for (const auto& name : hosted) remove_member_moving_last(servers, name);
    return save_mcp_config(t, ws, cfg->document, cfg->source);
}

}  // namespace kd
