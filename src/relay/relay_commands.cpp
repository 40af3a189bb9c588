#include "relay/relay.h"

#include <nlohmann/json.hpp>

#include "acp/mcp_servers.h"
#include "acp/office_bridges.h"
#include "lib/app.h"
#include "office_mcp/office_mcp.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "relay/office_bridge.h"
#include "relay/office_ssh.h"
#include "relay/relay_state.h"
#include "session/session.h"

namespace kd::relay {

namespace {

// The launch records of the bridges that are open now, by token. agent_start
// accepts a record only when it equals one of these.
std::mutex g_live_lock;
std::map<std::string, OfficeBridgeLaunch>& live_records() {
    static auto* m = new std::map<std::string, OfficeBridgeLaunch>();
    return *m;
}

void forget(const std::shared_ptr<OfficeBridge>& bridge) {
    std::lock_guard l(g_live_lock);
    live_records().erase(bridge->token());
}

bool same_record(const OfficeBridgeLaunch& a, const OfficeBridgeLaunch& b) {
    return a.name == b.name && a.command == b.command && a.args == b.args && a.env == b.env &&
           a.reverse_forward == b.reverse_forward;
}

// Removes and stops the participant's bridge and its forward; under the RelayState lock.
void remove_bridge_locked(RelayState& relay, const ParticipantKey& key) {
    relay.forwards().erase(key);
    auto it = relay.bridges().find(key);
    if (it == relay.bridges().end()) return;
    auto bridge = std::move(it->second);
    relay.bridges().erase(it);
    forget(bridge);
    bridge->shutdown();
}

}  // namespace

void end_all_at_exit(RelayState& state) {
    std::lock_guard held(state.lock());
    std::vector<ParticipantKey> keys;
    for (const auto& [k, _] : state.bridges()) keys.push_back(k);
    for (const auto& [k, _] : state.forwards()) keys.push_back(k);
    for (const auto& k : keys) remove_bridge_locked(state, k);
}

void install_office_bridge_check() {
    set_office_bridge_check([](const OfficeBridgeLaunch& record) {
        std::lock_guard l(g_live_lock);
        for (const auto& [_, live] : live_records())
            if (same_record(live, record)) return true;
        return false;
    });
}

}  // namespace kd::relay

namespace kd::commands {

using relay::OfficeBridge;

namespace {

// Everything that may wait (the helper on an SSH host, the reverse forward)
// happens before the RelayState lock is taken, and the participant's old
// bridge is replaced only once the new one works.
Result<Json> start_office_bridge(const AppHandlePtr& app_ptr, const ParticipantKey& key,
                                 office_mcp::OfficeSurface surface, const Target& target) {
    const std::string& client_id = key.client_id;
    const std::string surface_name(office_mcp::surface_wire_name(surface));
    std::string command;
    if (target.is_local()) {
        auto exe = current_exe();
        if (!exe) return make_error("current_exe failed: the program's path is unknown");
        command = *exe;
    } else {
        auto helper = relay::office_helper_on(target);
        if (!helper) return std::move(helper).error();
        command = *helper;
    }

    std::weak_ptr<AppHandle> app = app_ptr;
    relay::OfficeCommandEmitter emit = [app, workspace = key.workspace](const std::string& control_id,
                                                                        const std::string& client,
                                                                        std::string_view surface_name, const Json& command) {
        auto strong = app.lock();
        if (!strong) return;
        Json payload = Json::object();
        payload["controlId"] = control_id;
        payload["clientId"] = client;
        payload["surface"] = surface_name;
        payload["command"] = command;
        payload["workspaceKey"] = workspace;
        strong->emit_event("relay://office_command", payload);
    };
    RelayState& state = app_ptr->relay_state();
    auto bridge = OfficeBridge::start(client_id, surface_name, relay::make_bridge_token(), state.control_ids(),
                                      std::move(emit));
    if (!bridge) return std::move(bridge).error();

    OfficeBridgeLaunch record;
    record.name = "office-" + surface_name;
    record.command = command;
    record.args = {"office-mcp"};
    std::uint16_t port = (*bridge)->port();
    std::shared_ptr<relay::ReverseForward> forward;
    if (target.is_ssh()) {
        auto opened = relay::ReverseForward::open(target, (*bridge)->port());
        if (!opened) {
            (*bridge)->shutdown();
            return std::move(opened).error();
        }
        forward = std::shared_ptr<relay::ReverseForward>(std::move(*opened));
        port = forward->remote_port();
        record.reverse_forward = std::make_pair(forward->remote_port(), (*bridge)->port());
    }
    record.env = {{"OFFICE_BRIDGE_PORT", std::to_string(port)},
                  {"OFFICE_BRIDGE_TOKEN", (*bridge)->token()},
                  {"OFFICE_SURFACE", surface_name}};

    {
        std::lock_guard held(state.lock());
        // The start waits (on SSH for a while): a participant that left
        // meanwhile gets no bridge, and what was opened for it ends now.
        auto it = state.clients().find(key);
        if (it == state.clients().end()) {
            (*bridge)->shutdown();
            return make_error(std::string(relay::participant_left));
        }
        relay::remove_bridge_locked(state, key);
        {
            std::lock_guard l(relay::g_live_lock);
            relay::live_records()[(*bridge)->token()] = record;
        }
        state.bridges()[key] = *bridge;
        if (forward) state.forwards()[key] = std::move(forward);
        it->second.office_surface = surface;
    }
    relay::install_office_bridge_check();
    Json out = office_bridge_launch_json(record);
    // A local record has no "reverseForward" member at all.
    if (!record.reverse_forward) out.erase("reverseForward");
    return out;
}

}  // namespace

Result<Json> relay_office_bridge_start(Invocation& inv) {
    ParticipantKey key{inv.args.text("workspaceKey"), inv.args.text("clientId")};
    const std::string& surface_text = inv.args.text("surface");
    auto surface = office_mcp::parse_surface(surface_text);
    if (!surface) return make_error("Invalid office surface: " + surface_text);
    // The participant's own workspace target, whichever workspace the window shows.
    Target target;
    {
        RelayState& state = inv.app.relay_state();
        std::lock_guard held(state.lock());
        auto it = state.clients().find(key);
        if (it == state.clients().end()) return make_error(std::string(relay::client_not_found));
        target = it->second.target;
    }
    // Off the main loop: on an SSH workspace this waits on the host.
    return run_blocking("office bridge", [app = inv.app_ptr, key, surface = *surface, target] {
        return start_office_bridge(app, key, surface, target);
    });
}

Result<Json> relay_office_bridge_stop(Invocation& inv) {
    ParticipantKey key{inv.args.text("workspaceKey"), inv.args.text("clientId")};
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    relay::remove_bridge_locked(state, key);
    if (auto it = state.clients().find(key); it != state.clients().end()) it->second.office_surface.reset();
    return Json(nullptr);
}

Result<Json> relay_office_command_result(Invocation& inv) {
    const std::string& control_id = inv.args.text("controlId");
    std::optional<relay::PendingOfficeCommand> pending;
    {
        RelayState& state = inv.app.relay_state();
        std::lock_guard held(state.lock());
        for (auto& [_, bridge] : state.bridges())
            if ((pending = bridge->take_pending(control_id))) break;
    }
    if (!pending) return make_error("unknown controlId: " + control_id);
    // The write may wait on a slow peer: never on the main loop, never under a lock.
    blocking_pool().submit([pending = std::move(*pending), result = inv.args.json("result")] {
        relay::answer_pending(pending, result);
    });
    return Json(nullptr);
}

}  // namespace kd::commands
