// Files a participant sends into its workspace. The name and folder are
// checked before anything is decoded; the write never leaves the workspace
// (no link is followed below it), never creates or enters a hidden entry
// (.kiro, .git and the like hold settings the agent obeys), never replaces an
// existing file (a free " (n)" name is taken instead) and runs on the blocking
// pool, on the workspace's own target.
#include "relay/relay.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>

#include "platform/base64.h"
#include "platform/confined_files.h"
#include "platform/random.h"

namespace kd::relay {

namespace {

// Free names tried before the upload is refused.
constexpr unsigned k_name_attempts = 1000;
// The same cap as every whole-file transfer of the program: 64 MiB.
constexpr std::size_t k_max_upload_bytes = 64 * 1024 * 1024;
// Each remote step gets two minutes, a write one more second per 128 KiB.
constexpr std::uint64_t k_remote_step_seconds = 120;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// NUL, line breaks, ESC and the rest of C0, and DEL: none belongs in a file
// name, and each can forge what a listing or a log line shows.
bool has_control(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

bool has_drive_prefix(std::string_view s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

std::vector<std::string> split_parts(std::string_view s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (is_separator(c)) {
            parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(std::move(cur));
    return parts;
}

// "report.docx" -> "report", ".docx"; a name whose only dot leads has no extension.
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(const std::string& name, unsigned n) {
    if (n == 0) return name;
    auto [stem, ext] = stem_and_extension(name);
    return stem + " (" + std::to_string(n) + ")" + ext;
}

std::string join_path(std::string base, const std::string& part) {
    if (base.empty() || !is_separator(base.back())) base += '/';
    return base + part;
}

// Enters (and, with `make`, makes) each folder; a link or a path that leaves
// the workspace stops the line with its message on stderr.
std::string remote_enter_line(const std::string& root, const std::vector<std::string>& folders, bool make) {
    std::string line = "r=" + shell_quote(root) + "; ";
    if (make) line += "mkdir -p -- \"$r\" 2>/dev/null; ";
    const std::string dir_failed(confined_dir_failed);
    line += "cd -P -- \"$r\" || { echo \"" + dir_failed + "cannot enter $r\" >&2; exit 1; }; top=$(pwd -P); ";
    for (const auto& f : folders) {
        std::string q = shell_quote(f);
        line += "if [ -L " + q + " ]; then echo " + shell_quote(std::string(confined_through_link) + f) +
                " >&2; exit 1; fi; ";
        // The tool's own complaint becomes the detail of the one error line.
        if (make) line += "[ -d " + q + " ] || m=$(mkdir -- " + q + " 2>&1) || { echo \"" + dir_failed + "$m\" >&2; exit 1; }; ";
        line += "m=$(cd -P -- " + q + " 2>&1) || { echo \"" + dir_failed + "$m\" >&2; exit 1; }; cd -P -- " + q + "; ";
    }
    // Belt and braces: wherever the walk ended must still be inside.
    line += "case $(pwd -P)/ in \"$top\"/*) ;; *) echo " + shell_quote(std::string(relay::upload_outside)) + " >&2; exit 1;; esac; ";
    return line;
}

Result<std::string> write_remote(const Target& t, const std::string& root, const UploadPlan& plan,
                                 std::string_view bytes) {
    const std::string tmp = ".kd-upload-" + random_hex(6).value_or(std::string(12, '0'));
    const std::string qt = shell_quote(tmp);
    const std::string write_failed(confined_write_failed);

    // First the bytes, under a temporary name, counted before they count.
    std::string write = remote_enter_line(root, plan.folders, true) + "(set -C; cat > " + qt +
                        ") || { rm -f -- " + qt + "; echo " + shell_quote(write_failed + std::string(relay::upload_cannot_create)) + " >&2; exit 1; }; "
                        "test \"$(wc -c < " + qt + " | tr -d ' ')\" = " + std::to_string(bytes.size()) + " || { rm -f -- " +
                        qt + "; echo " + shell_quote(write_failed + std::string(relay::upload_cut_short)) + " >&2; exit 1; }";
    KD_TRY_VOID(run_with_stdin_limited(t, write, bytes, k_remote_step_seconds + bytes.size() / (128 * 1024)));

    // Then a free name: a hard link fails on an existing one, so nothing is
    // replaced even when two uploads race.
    auto [stem, ext] = stem_and_extension(plan.name);
    std::string place = remote_enter_line(root, plan.folders, false) + "s=" + shell_quote(stem) +
                        "; e=" + shell_quote(ext) + "; i=0; while [ $i -lt " + std::to_string(k_name_attempts) +
                        " ]; do if [ $i -eq 0 ]; then c=\"$s$e\"; else c=\"$s ($i)$e\"; fi; "
                        "if [ ! -e \"$c\" ] && [ ! -L \"$c\" ] && ln -- " + qt + " \"$c\" 2>/dev/null; then rm -f -- " +
                        qt + "; printf '%s' \"$c\"; exit 0; fi; i=$((i+1)); done; rm -f -- " + qt +
                        "; echo " + shell_quote(write_failed + std::string(relay::upload_no_free_name)) + " >&2; exit 1";
    auto cmd = target_command(t, place);
    if (!cmd) return std::move(cmd).error();
    auto name = run_with_timeout_bytes(std::move(*cmd), k_remote_step_seconds);
    if (!name) return std::move(name).error();
    std::string path = root;
    for (const auto& f : plan.folders) path = join_path(path, f);
    return join_path(path, *name);
}

}  // namespace

namespace {

// A refused name as the error shows it: control characters as \xNN, so the
// log line it ends up in says what came.
std::string shown_name(std::string_view s) {
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Result<UploadPlan> plan_upload(const std::string& file_name, const std::optional<std::string>& target_path) {
    UploadPlan plan;
    auto bad_name = [&] { return Error(std::string(invalid_upload_name) + shown_name(file_name)); };
    if (has_control(file_name)) return bad_name();
    if (file_name.empty() || is_separator(file_name.front()) || has_drive_prefix(file_name)) return bad_name();
    std::vector<std::string> kept;
    auto parts = split_parts(file_name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty() || (parts[i] == "." && i > 0)) continue;
        kept.push_back(parts[i]);
    }
    if (kept.size() != 1 || kept[0] == "." || kept[0] == "..") return bad_name();
    if (kept[0].front() == '.') return Error(std::string(hidden_upload_part) + kept[0]);
    plan.name = kept[0];

    if (target_path) {
        const std::string& tp = *target_path;
        if (has_control(tp)) return Error(std::string(target_has_control));
        if (!tp.empty() && (is_separator(tp.front()) || has_drive_prefix(tp))) return Error(std::string(target_not_relative));
        for (auto& part : split_parts(tp)) {
            if (part.empty() || part == ".") continue;
            if (part == "..") return Error(std::string(target_has_dots));
            if (part.front() == '.') return Error(std::string(hidden_upload_part) + part);
            plan.folders.push_back(std::move(part));
        }
    }
    return plan;
}

Result<std::string> write_upload_on_target(const Target& t, const std::string& root, const UploadPlan& plan,
                                           std::string_view bytes) {
    if (t.is_local())
        return write_new_file_beneath(root, plan.folders, [&](unsigned n) { return numbered_name(plan.name, n); },
                                      k_name_attempts, bytes);
    return write_remote(t, root, plan, bytes);
}

}  // namespace kd::relay

namespace kd::commands {

Result<Json> relay_handle_upload(Invocation& inv) {
    const std::string& id = inv.args.text("clientId");
    const Json& data = inv.args.json("data");
    if (!data.is_object() || !data.contains("fileName") || !data["fileName"].is_string())
        return make_error(std::string(relay::missing_file_name));
    if (!data.contains("content") || !data["content"].is_string())
        return make_error(std::string(relay::missing_content));
    std::string file_name = data["fileName"].get<std::string>();
    std::optional<std::string> target_path;
    if (data.contains("targetPath") && data["targetPath"].is_string()) target_path = data["targetPath"].get<std::string>();

    std::string root;
    Target target;
    bool edits = false;
    const std::string& workspace = inv.args.text("workspaceKey");
    {
        RelayState& state = inv.app.relay_state();
        std::lock_guard held(state.lock());
        ParticipantKey key{inv.args.text("workspaceKey"), id};
        auto it = state.clients().find(key);
        if (it == state.clients().end()) return make_error(std::string(relay::no_relay_session) + id);
        root = it->second.workspace_path;
        target = it->second.target;
        edits = relay::rights_of(it->second, state.rooms()[key.workspace]).may_upload;
    }
    if (!edits) return make_error(std::string(relay::uploads_need_edits));
    auto plan = relay::plan_upload(file_name, target_path);
    if (!plan) return std::move(plan).error();
    if (data["content"].get_ref<const std::string&>().size() > base64_encoded_len(relay::k_max_upload_bytes))
        return make_error(std::string(relay::upload_too_large));

    std::string content = data["content"].get<std::string>();
    auto app = inv.app_ptr;
    return run_blocking("upload", [=, content = std::move(content), plan = std::move(*plan)]() -> Result<Json> {
        auto bytes = base64_decode(content);
        if (!bytes) return Error(std::string(relay::bad_base64) + bytes.error().text);
        if (bytes->size() > relay::k_max_upload_bytes) return Error(std::string(relay::upload_too_large));
        auto path = relay::write_upload_on_target(target, root, plan, *bytes);
        if (!path) return std::move(path).error();
        Json event = Json::object();
        event["clientId"] = id;
        event["fileName"] = file_name;
        event["path"] = *path;
        event["workspaceKey"] = workspace;
        app->emit_event("relay://file_uploaded", event);
        return Json(nullptr);
    });
}

}  // namespace kd::commands
