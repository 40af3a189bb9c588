// What the native side keeps of each remote participant: the join and leave
// records, tool modes and the workspace's display name.
#include "relay/relay.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "lib/app.h"
#include "platform/process.h"
#include "session/session.h"

namespace kd::relay {

namespace {

constexpr std::string_view k_mode_names[] = {"read-only", "approve", "trust-all"};

Json modes_up_to(ToolMode top) {
    Json list = Json::array();
    for (std::size_t i = 0; i <= static_cast<std::size_t>(top); ++i) list.push_back(k_mode_names[i]);
    return list;
}

// relay://tool_mode for one participant, as its rights now stand.
Json mode_event(const ParticipantKey& key, const Rights& rights) {
    Json event = Json::object();
    event["clientId"] = key.client_id;
    event["mode"] = k_mode_names[static_cast<std::size_t>(rights.mode)];
    event["allowedModes"] = modes_up_to(rights.ceiling);
    event["allowRemoteEdits"] = rights.edits;
    event["workspaceKey"] = key.workspace;
    return event;
}

}  // namespace

std::optional<ToolMode> parse_tool_mode(std::string_view wire) {
    for (std::size_t i = 0; i < std::size(k_mode_names); ++i)
        if (wire == k_mode_names[i]) return static_cast<ToolMode>(i);
    return std::nullopt;
}

std::string_view tool_mode_wire_name(ToolMode mode) { return k_mode_names[static_cast<std::size_t>(mode)]; }

Rights rights_of(const RemoteClient& client, const RelayRoom& room) {
    Rights r;
    r.edits = room.allow_remote_edits;
    ToolMode grant = client.grant.value_or(ToolMode::read_only);
    r.ceiling = r.edits ? grant : ToolMode::read_only;
    r.mode = std::min(client.mode, r.ceiling);
    r.may_upload = r.edits && grant != ToolMode::read_only;
    return r;
}

namespace {

// Brings the participant's mode within its rights and tells the front end
// (which passes it on to the participant and settles what it holds open for
// it); under the RelayState lock.
void apply_rights_locked(AppHandle& app, RelayState& state, const ParticipantKey& key, RemoteClient& client) {
    Rights r = rights_of(client, state.rooms()[key.workspace]);
    client.mode = r.mode;
    app.emit_event("relay://tool_mode", mode_event(key, r));
}

}  // namespace

std::string display_name(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    auto name = std::filesystem::path(trimmed).filename().string();
    if (name.empty() || name == "/" || name == "." || name == "..") return std::string(default_workspace_name);
    return lossy_utf8(name);
}

}  // namespace kd::relay

namespace kd::commands {

using relay::tool_mode_wire_name;

namespace {

ParticipantKey key_of(Invocation& inv) { return {inv.args.text("workspaceKey"), inv.args.text("clientId")}; }

Json rights_json(const ParticipantKey& key, const relay::Rights& r) {
    Json out = relay::mode_event(key, r);
    out.erase("clientId");
    out.erase("workspaceKey");
    return out;
}

}  // namespace

Result<Json> relay_client_joined(Invocation& inv) {
    ParticipantKey key = key_of(inv);
    RemoteClient client;
    client.client_id = key.client_id;
    client.workspace_path = inv.args.text("workspacePath");
    // The workspace's own target; a caller that names none means this computer.
    client.target = inv.args.opt_target("target").value_or(Target::local());
    client.joined_at = std::chrono::system_clock::now();
    bool edits = inv.args.boolean("allowRemoteEdits");

    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    // A second join starts over (read-only, no surface) but keeps what the
    // host granted: a re-join never widens a device's rights.
    if (auto old = state.clients().find(key); old != state.clients().end()) client.grant = old->second.grant;
    RemoteClient& stored = state.clients()[key] = std::move(client);
    RelayRoom& room = state.rooms()[key.workspace];
    bool switch_changed = room.allow_remote_edits != edits;
    room.allow_remote_edits = edits;
    Json event = Json::object();
    event["clientId"] = key.client_id;
    event["workspaceName"] = inv.args.text("workspaceName");
    event["allowRemoteEdits"] = edits;
    event["workspaceKey"] = key.workspace;
    inv.app.emit_event("relay://client_joined", event);
    if (switch_changed)
        for (auto& [k, c] : state.clients())
            if (k.workspace == key.workspace && k != key) relay::apply_rights_locked(inv.app, state, k, c);
    // What the device may choose, for its welcome.
    return rights_json(key, relay::rights_of(stored, room));
}

Result<Json> relay_client_left(Invocation& inv) {
    ParticipantKey key = key_of(inv);
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    // The participant's Office bridge is the front end's to stop.
    if (state.clients().erase(key) == 0) return Json(nullptr);
    Json event = Json::object();
    event["clientId"] = key.client_id;
    event["workspaceKey"] = key.workspace;
    inv.app.emit_event("relay://client_left", event);
    return Json(nullptr);
}

Result<Json> relay_set_tool_mode(Invocation& inv) {
    ParticipantKey key = key_of(inv);
    const std::string& wire = inv.args.text("mode");
    auto mode = relay::parse_tool_mode(wire);
    if (!mode) return make_error(std::string(relay::invalid_tool_mode) + wire);

    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    auto it = state.clients().find(key);
    if (it == state.clients().end()) return Json(nullptr);
    RemoteClient& client = it->second;
    relay::Rights r = relay::rights_of(client, state.rooms()[key.workspace]);
    if (*mode <= r.ceiling) {
        client.mode = *mode;
        r.mode = *mode;
        inv.app.emit_event("relay://tool_mode", relay::mode_event(key, r));
        return Json(nullptr);
    }
    // Refused: a request never raises its own ceiling.
    client.mode = r.mode;
    Json event = relay::mode_event(key, r);
    event["rejected"] = Json{{"mode", wire}, {"reason", r.edits ? relay::not_granted : relay::remote_edits_disabled}};
    inv.app.emit_event("relay://tool_mode", event);
    return Json(nullptr);
}

Result<Json> relay_get_client_mode(Invocation& inv) {
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    auto it = state.clients().find(key_of(inv));
    if (it == state.clients().end()) return make_error(std::string(relay::client_not_found));
    return Json(tool_mode_wire_name(relay::rights_of(it->second, state.rooms()[it->first.workspace]).mode));
}

Result<Json> relay_set_client_grant(Invocation& inv) {
    ParticipantKey key = key_of(inv);
    const std::string& wire = inv.args.text("grant");
    auto grant = relay::parse_tool_mode(wire);
    if (!grant) return make_error(std::string(relay::invalid_tool_mode) + wire);
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    auto it = state.clients().find(key);
    if (it == state.clients().end()) return make_error(std::string(relay::client_not_found));
    it->second.grant = *grant;
    // A grant taken back takes the mode down with it; a wider one changes no
    // mode by itself. Either way the participant hears its choices.
    relay::apply_rights_locked(inv.app, state, key, it->second);
    return Json(nullptr);
}

Result<Json> relay_set_remote_edits(Invocation& inv) {
    const std::string& workspace = inv.args.text("workspaceKey");
    bool edits = inv.args.boolean("allowRemoteEdits");
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    state.rooms()[workspace].allow_remote_edits = edits;
    for (auto& [k, c] : state.clients())
        if (k.workspace == workspace) relay::apply_rights_locked(inv.app, state, k, c);
    return Json(nullptr);
}

Result<Json> relay_get_workspace_name(Invocation& inv) {
    auto target = inv.args.opt_target("target");
    Target t = target ? *target : inv.app.session_state().session_target_and_key().target;
    if (t.is_ssh()) return Json(t.host + " (remote)");
    // The workspace's own folder names it; without one there is no better name
    // than the generic one (the process's folder says nothing about it).
    auto path = inv.args.opt_text("workspacePath");
    return Json(path ? relay::display_name(*path) : std::string(relay::default_workspace_name));
}

}  // namespace kd::commands
