// What the native side keeps of each remote participant: the join and leave
// records, tool modes and the workspace's display name.
#include "relay/relay.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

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

// relay://tool_mode for one participant, as its record now stands.
Json mode_event(const std::string& id, ToolMode mode, ToolMode top, bool edits) {
    Json event = Json::object();
    event["clientId"] = id;
    event["mode"] = k_mode_names[static_cast<std::size_t>(mode)];
    event["allowedModes"] = modes_up_to(top);
    event["allowRemoteEdits"] = edits;
    return event;
}

}  // namespace

std::optional<ToolMode> parse_tool_mode(std::string_view wire) {
    for (std::size_t i = 0; i < std::size(k_mode_names); ++i)
        if (wire == k_mode_names[i]) return static_cast<ToolMode>(i);
    return std::nullopt;
}

std::string_view tool_mode_wire_name(ToolMode mode) { return k_mode_names[static_cast<std::size_t>(mode)]; }

ToolMode mode_ceiling(const RemoteClient& client, bool host_allows_edits) {
    if (!host_allows_edits) return ToolMode::read_only;
    return client.grant.value_or(ToolMode::trust_all);
}

bool may_upload(const RemoteClient& client) {
    return client.grant ? *client.grant != ToolMode::read_only : client.allow_remote_edits;
}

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

Result<Json> relay_client_joined(Invocation& inv) {
    RemoteClient client;
    client.client_id = inv.args.text("clientId");
    client.workspace_path = inv.args.text("workspacePath");
    // The workspace's own target; a caller that names none means this computer.
    client.target = inv.args.opt_target("target").value_or(Target::local());
    client.joined_at = std::chrono::system_clock::now();
    client.allow_remote_edits = inv.args.boolean("allowRemoteEdits");

    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    Json event = Json::object();
    event["clientId"] = client.client_id;
    event["workspaceName"] = inv.args.text("workspaceName");
    event["allowRemoteEdits"] = client.allow_remote_edits;
    // A second join replaces the record whole: read-only again, no surface.
    state.clients()[client.client_id] = std::move(client);
    inv.app.emit_event("relay://client_joined", event);
    return Json(nullptr);
}

Result<Json> relay_client_left(Invocation& inv) {
    const std::string& id = inv.args.text("clientId");
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    // The participant's Office bridge is the front end's to stop.
    if (state.clients().erase(id) == 0) return Json(nullptr);
    inv.app.emit_event("relay://client_left", Json{{"clientId", id}});
    return Json(nullptr);
}

Result<Json> relay_set_tool_mode(Invocation& inv) {
    const std::string& id = inv.args.text("clientId");
    const std::string& wire = inv.args.text("mode");
    auto mode = relay::parse_tool_mode(wire);
    if (!mode) return make_error(std::string(relay::invalid_tool_mode) + wire);
    // The host's switch as it is now. It can only lower what the host granted
    // this participant: a request never raises its own ceiling.
    bool host_edits = inv.args.boolean("allowRemoteEdits");

    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    auto it = state.clients().find(id);
    if (it == state.clients().end()) return Json(nullptr);
    RemoteClient& client = it->second;
    ToolMode top = relay::mode_ceiling(client, host_edits);
    if (*mode <= top) {
        client.mode = *mode;
        inv.app.emit_event("relay://tool_mode", relay::mode_event(id, client.mode, top, host_edits));
        return Json(nullptr);
    }
    // Refused: the record comes down to the ceiling too, so what the event
    // says is what is stored.
    client.mode = std::min(client.mode, top);
    Json event = relay::mode_event(id, client.mode, top, host_edits);
    event["rejected"] = Json{{"mode", wire}, {"reason", host_edits ? relay::not_granted : relay::remote_edits_disabled}};
    inv.app.emit_event("relay://tool_mode", event);
    return Json(nullptr);
}

Result<Json> relay_get_client_mode(Invocation& inv) {
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    auto it = state.clients().find(inv.args.text("clientId"));
    if (it == state.clients().end()) return make_error(std::string(relay::client_not_found));
    return Json(tool_mode_wire_name(it->second.mode));
}

Result<Json> relay_set_client_grant(Invocation& inv) {
    const std::string& id = inv.args.text("clientId");
    const std::string& wire = inv.args.text("grant");
    auto grant = relay::parse_tool_mode(wire);
    if (!grant) return make_error(std::string(relay::invalid_tool_mode) + wire);
    bool host_edits = inv.args.boolean("allowRemoteEdits");
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    auto it = state.clients().find(id);
    if (it == state.clients().end()) return make_error(std::string(relay::client_not_found));
    RemoteClient& client = it->second;
    client.grant = *grant;
    // A grant taken back takes the mode down with it, and the participant
    // hears of it; a wider grant changes no mode by itself.
    if (client.mode <= *grant) return Json(nullptr);
    client.mode = *grant;
    inv.app.emit_event("relay://tool_mode",
                       relay::mode_event(id, client.mode, relay::mode_ceiling(client, host_edits), host_edits));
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
