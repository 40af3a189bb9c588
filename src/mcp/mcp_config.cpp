/*
 * Finds, reads, repairs and rewrites the agent's server list for a target and a workspace, through
 * file calls on the local machine and shell lines on an SSH host. Text flows from
 * read_mcp_config_text into load_mcp_config, which hands back a document together with the text it
 * came from; save_mcp_config later compares the two to decide whether a write is needed. Paths
 * exist in two spellings: shell-quoted ones for lines run on the host and plain ones for
 * write_user_file. Code that is about to drop content calls backup_mcp_config first and stops if
 * that fails. The one piece of shared state is the mutex in that function.
 */
#include "mcp/mcp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/paths.h"
#include "platform/process.h"

namespace kd {

namespace {

constexpr std::uint64_t k_remote_seconds = 120;
constexpr std::string_view k_no_home = "could not resolve home directory";
constexpr std::string_view k_suffix = "/.kiro/settings/mcp.json";

// "/srv/app//" becomes "/srv/app". The root "/" becomes empty, which still works because each
// caller appends a suffix that starts with a slash.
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

// A clock set before 1970 gives 0 rather than a huge number from the unsigned cast.
std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Equal as JSON values: objects member by member whatever their order,
// numbers only of the same kind.
bool same_json(const Json& a, const Json& b) {
    // Numbers are settled before the type comparison below, since the library gives a signed 5 and
    // an unsigned 5 different types although they are the same value. An integer 1 and a float 1.0
    // count as different, so changing one into the other is still saved.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            // The sign is tested before the cast: -1 cast to unsigned would be
            // 18446744073709551615 and would wrongly equal that number.
            return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // Keys are unique within an object, so equal sizes plus finding each key of one side in
        // the other prove that both have the same members.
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

// The result is a piece of a shell line, not a plain path. $HOME sits in double quotes so the
// host's shell expands it without splitting it at spaces, and the suffix joins the quoted part as
// one word. Never pass this to write_user_file; writer_path gives the spelling for that.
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

// On SSH the line prints a word for either answer, so a missing file is not a failed run. A run
// that does fail also reads as false, so reconcile_mcp_config leaves the file alone when the host
// cannot be asked.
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
    // "|| true" turns a missing file into empty text; without it the failed cat would be reported
    // as an error of the run.
    return run_line(t, "cat " + remote_mcp_config_path(ws) + " 2>/dev/null || true");
}

namespace {

// The file as the writer names it on the target ("~/" is the target's home).
Result<std::string> writer_path(const Target& t, const Workspace& ws, std::string_view name) {
    if (t.is_local()) {
        auto dir = local_settings_dir(ws);
        if (!dir) return std::move(dir).error();
        return join_path(*dir, name);
    }
    // Unquoted, unlike remote_settings_dir, because this goes to the file writer and not into a
    // shell line.
    if (!ws) return "~/.kiro/settings/" + std::string(name);
    return without_trailing_slashes(*ws) + "/.kiro/settings/" + std::string(name);
}

// An existing backup that already holds `text`, or a free name for a new one.
struct BackupSlot {
    std::string path;
    // True when `path` already holds the text, so the caller must not write it again.
    bool exists = false;
};

// Looks through the existing backups before choosing a name. A folder that cannot be opened yields
// no entries, and the search then falls through to a new name.
Result<BackupSlot> local_backup_slot(const std::string& dir, const std::string& ms, std::string_view text) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().rfind("mcp.json.bak.", 0) != 0) continue;
        if (auto old = read_file(e.path().string()); old && *old == text) return BackupSlot{e.path().string(), true};
    }
    // If "mcp.json.bak.1000" is taken, "mcp.json.bak.1000-1" is tried, then "-2". symlink_status
    // does not follow links, so a dangling link also counts as taken.
    std::string base = join_path(dir, "mcp.json.bak." + ms);
    std::string path = base;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(path, ec)); ++n)
        path = base + "-" + std::to_string(n);
    return BackupSlot{path, false};
}

// Does the work of local_backup_slot in one shell line. With no backups the pattern stays
// unexpanded, and the "test -f" skips it. The path that comes back has $HOME already expanded by
// the host.
Result<BackupSlot> remote_backup_slot(const Target& t, const Workspace& ws, const std::string& ms,
                                      std::string_view text) {
    // One connection: the text comes on the standard input ("x" keeps its
    // trailing line breaks through the command substitution) and is compared
    // with every backup there; the answer is "=" and the match, or "+" and a
    // free name.
    std::string line = "d=" + remote_settings_dir(ws) +
                       "; c=$(cat; echo x); for f in \"$d\"/mcp.json.bak.*; do test -f \"$f\" || continue;"
                       " test \"$(cat -- \"$f\"; echo x)\" = \"$c\" && { printf '=%s' \"$f\"; exit 0; }; done;"
                       " b=\"$d/mcp.json.bak." + ms +
                       "\"; p=\"$b\"; n=1; while [ -e \"$p\" ] || [ -L \"$p\" ]; do p=\"$b-$n\"; n=$((n+1)); done;"
                       " printf '+%s' \"$p\"";
    auto out = run_with_stdin_output(t, line, text, k_remote_seconds);
    if (!out) return std::move(out).error();
    std::string r = trim(*out);
    // A marker with nothing after it is refused too, so an empty path never reaches the writer.
    if (r.size() < 2 || (r[0] != '=' && r[0] != '+')) return Error("could not resolve a backup path");
    return BackupSlot{r.substr(1), r[0] == '='};
}

}  // namespace

Result<std::string> backup_mcp_config(const Target& t, const Workspace& ws, std::string_view text) {
    // Two surveys of one broken file run side by side; both must find one backup.
    static std::mutex one_at_a_time;
    // Held from the search through the write: a second caller with the same text then finds the
    // first one's finished backup instead of making another.
    std::lock_guard held(one_at_a_time);
    const std::string ms = std::to_string(now_ms());
    auto file = writer_path(t, ws, "mcp.json");
    if (!file) return std::move(file).error();
    // Only a placeholder; both branches below replace it.
    Result<BackupSlot> slot = Error("");
    if (t.is_local()) {
        auto dir = local_settings_dir(ws);
        if (!dir) return std::move(dir).error();
        if (auto r = create_dirs(*dir, 0777); !r)
            return Error("failed to create settings directory for backup: " + r.error().text);
        slot = local_backup_slot(*dir, ms, text);
    } else {
        slot = remote_backup_slot(t, ws, ms, text);
    }
    if (!slot) return Error("failed to prepare backup file: " + slot.error().text);
    // A file that keeps failing to parse is backed up once, not at every load.
    if (slot->exists) return slot->path;
    // The text may hold the servers' keys: the backup keeps the file's mode, and
    // never more than its owner may read.
    UserFileOptions opts;
    opts.mode_of = *file;
    opts.max_mode = 0600;
    opts.exclusive = true;
    if (auto r = write_user_file(t, slot->path, text, opts); !r)
        return Error("failed to write backup file " + slot->path + ": " + r.error().text);
    return slot->path;
}

std::optional<McpConfigDamage> mcp_config_damage(const Target& t, const Workspace& ws, std::string_view text) {
    // A copy, because the raw bytes of a local file that is not UTF-8 may take its place below.
    std::string kept(text);
    if (trim(kept).empty()) {
        // Locally a file that cannot be read, or is not UTF-8, reads as empty:
        // look at the file as it is.
        if (!t.is_local()) return std::nullopt;
        auto p = local_path(ws);
        std::error_code ec;
        // A missing file, or something else such as a folder under that name, is not damage.
        if (!p || !std::filesystem::is_regular_file(*p, ec)) return std::nullopt;
        auto bytes = read_file(*p);
        if (!bytes) return McpConfigDamage{};  // nothing to keep a copy of
        // Readable and valid here means the file really is blank, which is not damage either.
        if (is_valid_utf8(*bytes)) return std::nullopt;
        kept = std::move(*bytes);
    } else if (parse_json(strip_json_comments(kept))) {
        return std::nullopt;
    }
    auto backup = backup_mcp_config(t, ws, kept);
    // The damage is reported even when the backup failed; the empty path tells the caller so.
    return McpConfigDamage{backup ? *backup : std::string()};
}

Result<McpConfig> load_mcp_config(const Target& t, const Workspace& ws) {
    auto text = read_mcp_config_text(t, ws);
    if (!text) return std::move(text).error();
    McpConfig cfg{Json::object(), std::move(*text)};
    if (!trim(cfg.source).empty()) {
        auto doc = parse_json(strip_json_comments(cfg.source));
        if (!doc) {
            auto b = backup_mcp_config(t, ws, cfg.source);
            // Without a backup the load fails as a whole; otherwise the caller would get an empty
            // document and could save it over the only copy of the text.
            if (!b) return std::move(b).error();
        } else if (doc->is_object()) {
            cfg.document = std::move(*doc);
        }
    }
    auto servers = cfg.document.find("mcpServers");
    // Callers may index "mcpServers" as an object without checking, whatever the file held.
    if (servers == cfg.document.end() || !servers->is_object()) cfg.document["mcpServers"] = Json::object();
    return cfg;
}

Result<void> write_mcp_config_text(const Target& t, const Workspace& ws, std::string_view text) {
    auto file = writer_path(t, ws, "mcp.json");
    if (!file) return std::move(file).error();
    return write_user_file(t, *file, text);
}

Result<void> seed_workspace_mcp_config(const Target& t, const std::string& workspace, std::string_view text) {
    auto file = writer_path(t, workspace, "mcp.json");
    // Only the file mode is taken from this path; the content comes from `text`.
    auto global = writer_path(t, std::nullopt, "mcp.json");
    if (!file) return std::move(file).error();
    if (!global) return std::move(global).error();
    // A copy of the global file, keys included: its mode, at most the owner's.
    UserFileOptions opts;
    opts.mode_of = *global;
    opts.max_mode = 0600;
    return write_user_file(t, *file, text, opts);
}

// Skips the write in two steps: first when the text is identical, then when the old text parses to
// an equal value. A file that differs only in comments, spacing or member order is therefore left
// as it is, and its comments survive.
Result<void> save_mcp_config(const Target& t, const Workspace& ws, const Json& document, const std::string& source) {
    std::string text = document.dump(2) + "\n";
    if (text == source) return {};
    if (auto old = parse_json(strip_json_comments(source)); old && same_json(*old, document)) return {};
    return write_mcp_config_text(t, ws, text);
}

// With members a, b, c, d in that order, removing b gives a, d, c. Removing the last member just
// shortens the list, and a name that is not there changes nothing.
void remove_member_moving_last(Json& object, const std::string& name) {
    if (!object.is_object() || !object.contains(name)) return;
    std::vector<std::string> order;
    for (auto it = object.begin(); it != object.end(); ++it) order.push_back(it.key());
    auto at = std::find(order.begin(), order.end(), name);
    *at = order.back();
    order.pop_back();
    Json rebuilt = Json::object();
    // The values are moved out of the old object, which is replaced right after, so nothing may
    // read it in between.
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
    // Names are collected first because each removal rebuilds the object, which would invalidate
    // the iterators of this loop.
    std::vector<std::string> hosted;
    for (auto it = servers.begin(); it != servers.end(); ++it)
        if (entry_has_hosted_url(it.value())) hosted.push_back(it.key());
    // A file that did not parse also ends here: its document was loaded with no servers, so the
    // broken text stays in place beside its backup.
    if (hosted.empty()) return {};
    // The removed entries may hold a hand-made key; their text is kept first.
    auto b = backup_mcp_config(t, ws, cfg->source);
    if (!b) return std::move(b).error();
    // `servers` stays valid across the removals, since the rebuilt object is assigned into the
    // same place. With a, b, c, d and a and c hosted, the first pass gives d, b, c and the second
    // d, b.
    for (const auto& name : hosted) remove_member_moving_last(servers, name);
    return save_mcp_config(t, ws, cfg->document, cfg->source);
}

}  // namespace kd
