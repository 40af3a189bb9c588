/*
 * Lists and switches two kinds of MCP server: the hosted services from a built-in table, whose
 * state lives in an enabled map, and the other entries of the configuration file, which carry
 * their own "disabled" member. The body functions do the work for one target; the commands below
 * read the arguments, pass the bodies to resolve_target and drop the warm agents when a switch
 * took effect. The survey and the switches get their scope from the same helper, so the state
 * shown is the state a switch changes.
 */
#include "commands/mcp/mcp_commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "acp/agent_state.h"
#include "dunvikai_services/dunvikai_services.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "mcp/mcp.h"
#include "platform/process.h"

namespace kd {

namespace {

// Only the local machine with a workspace uses the workspace's enabled map.
std::optional<std::string> local_scope(const Target& t, const std::optional<std::string>& ws) {
    // A remote target gives no scope even with a workspace, and callers then read and switch the
    // global state.
    return t.is_local() && ws ? ws : std::nullopt;
}

// Lowers only A to Z and leaves other bytes as they are, so UTF-8 names stay intact and the order
// does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Hosted rows come before foreign ones. Within a group, names found in the service table come
// first in table order, and the rest go alphabetically without regard to case. The last comparison
// by bytes settles names that differ only in case: "alpha" precedes "Beta", and "Git" precedes
// "git".
bool summary_before(const Json& a, const Json& b) {
    bool fa = a["foreign"].get<bool>(), fb = b["foreign"].get<bool>();
    if (fa != fb) return !fa;
    const auto& na = a["name"].get_ref<const std::string&>();
    const auto& nb = b["name"].get_ref<const std::string&>();
    auto ia = hosted_service_index(na), ib = hosted_service_index(nb);
    if (ia && ib) {
        if (*ia != *ib) return *ia < *ib;
    } else if (ia || ib) {
        // Just one of the two names is in the table, and that one goes first.
        return ia.has_value();
    }
    auto la = ascii_lower(na), lb = ascii_lower(nb);
    if (la != lb) return la < lb;
    return na < nb;
}

// Every row must be built here, because summary_before reads "foreign" and "name" without checking
// that they exist or have the right type.
Json summary(const std::string& name, bool canonical, const std::string& url, bool disabled, const std::string& label,
             const std::string& description, bool foreign) {
    Json o = Json::object();
    o["name"] = name;
    o["canonical"] = canonical;
    o["url"] = url;
    o["disabled"] = disabled;
    o["label"] = label;
    o["description"] = description;
    o["foreign"] = foreign;
    return o;
}

void discard_warm_agents(Invocation& inv) { inv.app.agent_state().discard_all_warm(); }

}  // namespace

Result<Json> mcp_survey_body(const Target& t, const std::optional<std::string>& workspace) {
    bool ws_exists = workspace && mcp_config_exists(t, workspace);
    // One file is in effect, never a merge: the workspace's if it exists, otherwise the global
    // one.
    Workspace active = ws_exists ? workspace : std::nullopt;
    bool file_exists = ws_exists || mcp_config_exists(t, std::nullopt);
    auto text = read_mcp_config_text(t, active);
    if (!text) return std::move(text).error();
    // A file that cannot be read is said, its backup named, never passed over.
    auto damage = mcp_config_damage(t, active, *text);
    std::vector<Json> rows;
    // A damaged or blank file adds no rows, yet the survey still succeeds with the hosted
    // services.
    if (!damage && !trim(*text).empty()) {
        auto doc = parse_json(strip_json_comments(*text));
        if (doc && doc->is_object()) {
            auto servers = doc->find("mcpServers");
            if (servers != doc->end() && servers->is_object())
                for (auto it = servers->begin(); it != servers->end(); ++it) {
                    const Json& e = it.value();
                    // Hosted services get their rows from the table further down, so an entry with
                    // a hosted URL would show the same service a second time.
                    if (!e.is_object() || entry_has_hosted_url(e)) continue;
                    auto url = e.find("url");
                    // An entry without a text URL is still listed, with an empty one.
                    std::string u = url != e.end() && url->is_string() ? url->get<std::string>() : std::string();
                    auto d = e.find("disabled");
                    // Only a boolean true disables; a missing member, or the string "true", leaves
                    // the server enabled.
                    bool disabled = d != e.end() && d->is_boolean() && d->get<bool>();
                    rows.push_back(summary(it.key(), false, u, disabled, it.key(), u, true));
                }
        }
    }
    // The scope follows the workspace itself, not whether it has a configuration file, since the
    // enabled map is kept apart from that file.
    auto scope = local_scope(t, workspace);
    for (const auto& s : hosted_services())
        rows.push_back(summary(std::string(s.id), true, s.url(), !is_service_enabled(scope, s.id),
                               std::string(s.title), std::string(s.description), false));
    std::stable_sort(rows.begin(), rows.end(), summary_before);
    Json out = Json::object();
    out["servers"] = rows;
    out["fileExists"] = file_exists;
    out["globalPath"] = mcp_config_display_path(t, std::nullopt);
    // The path is given whenever a workspace was named, even if its file does not exist yet;
    // "workspaceFileExists" tells the two cases apart.
    out["workspacePath"] = workspace ? Json(mcp_config_display_path(t, workspace)) : Json(nullptr);
    out["workspaceFileExists"] = ws_exists;
    Json file_damage = nullptr;
    if (damage) {
        file_damage = Json::object();
        // A null path means that the file is damaged and there is no backup to name.
        file_damage["backupPath"] = damage->backup.empty() ? Json(nullptr) : Json(damage->backup);
    }
    out["fileDamage"] = std::move(file_damage);
    return out;
}

Result<Json> mcp_set_server_enabled_body(const Target& t, const std::optional<std::string>& workspace,
                                         const std::string& name, bool enabled) {
    auto scope = local_scope(t, workspace);
    // Hosted ids are decided first, so a file entry that shares its name with a hosted service is
    // not reached from here.
    if (find_hosted_service(name)) {
        KD_TRY_VOID(set_service_enabled(scope ? ServiceScope::workspace : ServiceScope::global, scope, name, enabled));
        // The answer does not wait for the tool lists.
        prewarm_tool_cache_in_background(t, scope);
        return Json(enabled);
    }
    if (workspace && !mcp_config_exists(t, workspace)) {
        // Seed the workspace file only from a global file that parses and holds
        // the entry: a copy made for nothing would shadow the global file.
        auto global = read_mcp_config_text(t, std::nullopt);
        if (!global) return std::move(global).error();
        // From here to the seeding, each null answer leaves before anything is written.
        if (trim(*global).empty()) return Json(nullptr);
        auto doc = parse_json(strip_json_comments(*global));
        if (!doc || !doc->is_object()) return Json(nullptr);
        auto servers = doc->find("mcpServers");
        if (servers == doc->end() || !servers->is_object()) return Json(nullptr);
        auto entry = servers->find(name);
        if (entry == servers->end() || !entry->is_object()) return Json(nullptr);
        KD_TRY_VOID(seed_workspace_mcp_config(t, *workspace, *global));
    }
    // Loaded only after the seeding, so a workspace that had no file now reads its fresh copy and
    // the switch leaves the global file alone.
    auto cfg = load_mcp_config(t, workspace);
    if (!cfg) return std::move(cfg).error();
    // If the member is missing, this makes it null in memory; find on null gives end, so the
    // function answers null without saving.
    Json& servers = cfg->document["mcpServers"];
    auto entry = servers.find(name);
    if (entry == servers.end() || !entry->is_object()) return Json(nullptr);
    // Enabled is stored as the absence of "disabled", which the survey reads the same way.
    if (enabled) remove_member_moving_last(*entry, "disabled");
    else (*entry)["disabled"] = true;
    KD_TRY_VOID(save_mcp_config(t, workspace, cfg->document, cfg->source));
    return Json(enabled);
}

Result<Json> mcp_set_all_servers_enabled_body(const Target& t, const std::optional<std::string>& workspace,
                                              bool enabled) {
    auto scope = local_scope(t, workspace);
    Json changed = Json::array();
    for (const auto& s : hosted_services()) {
        // Read before the switch, since afterwards the old state is gone. With three services of
        // which one is already on, enabling all answers the ids of the other two.
        bool before = is_service_enabled(scope, s.id);
        KD_TRY_VOID(set_service_enabled(scope ? ServiceScope::workspace : ServiceScope::global, scope, s.id, enabled));
        if (before != enabled) changed.push_back(std::string(s.id));
    }
    prewarm_tool_cache_in_background(t, scope);
    return changed;
}

namespace commands {

Result<Json> mcp_survey(Invocation& inv) {
    auto ws = inv.args.opt_text("workspace");
    return resolve_target(inv.app, inv.args.opt_target("target"),
                          [ws](const Target& t) { return mcp_survey_body(t, ws); });
}

Result<Json> mcp_set_server_enabled(Invocation& inv) {
    auto ws = inv.args.opt_text("workspace");
    std::string name = inv.args.text("name");
    bool enabled = inv.args.boolean("enabled");
    // The arguments are captured by value, so the work on the pool does not reach back into the
    // invocation.
    auto r = resolve_target(inv.app, inv.args.opt_target("target"), [ws, name, enabled](const Target& t) {
        return mcp_set_server_enabled_body(t, ws, name, enabled);
    });
    // Pre-started agents were given the old server list.
    if (r && !r->is_null()) discard_warm_agents(inv);
    return r;
}

Result<Json> mcp_set_all_servers_enabled(Invocation& inv) {
    auto ws = inv.args.opt_text("workspace");
    bool enabled = inv.args.boolean("enabled");
    auto r = resolve_target(inv.app, inv.args.opt_target("target"),
                            [ws, enabled](const Target& t) { return mcp_set_all_servers_enabled_body(t, ws, enabled); });
    // An empty list means that no service changed state, so the warm agents still hold the right
    // server list and are kept.
    if (r && !r->empty()) discard_warm_agents(inv);
    return r;
}

Result<Json> mcp_reconcile(Invocation& inv) {
    auto ws = inv.args.opt_text("workspace");
    return resolve_target(inv.app, inv.args.opt_target("target"), [ws](const Target& t) -> Result<Json> {
        KD_TRY_VOID(reconcile_mcp_config(t, ws));
        return Json(nullptr);
    });
}

}  // namespace commands

}  // namespace kd
