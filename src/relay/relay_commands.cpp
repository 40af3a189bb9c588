#include "relay/relay.h"

#include <nlohmann/json.hpp>

#include "acp/mcp_servers.h"
#include "acp/office_bridges.h"
#include "lib/app.h"
#include "office_mcp/office_mcp.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "relay/office_bridge.h"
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

// Removes and stops the participant's bridge; under the RelayState lock.
void remove_bridge_locked(RelayState& relay, const std::string& client_id) {
    auto it = relay.bridges().find(client_id);
    if (it == relay.bridges().end()) return;
    auto bridge = std::move(it->second);
    relay.bridges().erase(it);
    forget(bridge);
    bridge->shutdown();
}

}  // namespace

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

Result<Json> relay_office_bridge_start(Invocation& inv) {
    const std::string& client_id = inv.args.text("clientId");
    const std::string& surface_text = inv.args.text("surface");
    auto surface = office_mcp::parse_surface(surface_text);
    if (!surface) return make_error("Invalid office surface: " + surface_text);
    auto target = inv.app.session_state().session_target_and_key().target;
    // The SSH form (a helper deployed to the host and a reverse forward whose
    // port the host allocates) is not built yet; the front end then starts the
    // participant's session without Office tools.
    if (!target.is_local()) return make_error("Office bridges are not available on SSH workspaces yet");
    auto exe = current_exe();
    if (!exe) return make_error("current_exe failed: the program's path is unknown");

    std::weak_ptr<AppHandle> app = inv.app_ptr;
    relay::OfficeCommandEmitter emit = [app](const std::string& control_id, const std::string& client,
                                             std::string_view surface_name, const Json& command) {
        auto strong = app.lock();
        if (!strong) return;
        Json payload = Json::object();
        payload["controlId"] = control_id;
        payload["clientId"] = client;
        payload["surface"] = surface_name;
        payload["command"] = command;
        strong->emit_event("relay://office_command", payload);
    };

    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    relay::remove_bridge_locked(state, client_id);
    auto bridge = OfficeBridge::start(client_id, std::string(office_mcp::surface_wire_name(*surface)),
                                      relay::make_bridge_token(), state.control_ids(), std::move(emit));
    if (!bridge) return std::move(bridge).error();

    OfficeBridgeLaunch record;
    record.name = "office-" + std::string(office_mcp::surface_wire_name(*surface));
    record.command = *exe;
    record.args = {"office-mcp"};
    record.env = {{"OFFICE_BRIDGE_PORT", std::to_string((*bridge)->port())},
                  {"OFFICE_BRIDGE_TOKEN", (*bridge)->token()},
                  {"OFFICE_SURFACE", std::string(office_mcp::surface_wire_name(*surface))}};
    {
        std::lock_guard l(relay::g_live_lock);
        relay::live_records()[(*bridge)->token()] = record;
    }
    state.bridges()[client_id] = *bridge;
    if (auto it = state.clients().find(client_id); it != state.clients().end()) it->second.office_surface = *surface;
    relay::install_office_bridge_check();
    // A local record has no "reverseForward" member at all.
    Json out = office_bridge_launch_json(record);
    out.erase("reverseForward");
    return out;
}

Result<Json> relay_office_bridge_stop(Invocation& inv) {
    RelayState& state = inv.app.relay_state();
    std::lock_guard held(state.lock());
    relay::remove_bridge_locked(state, inv.args.text("clientId"));
    if (auto it = state.clients().find(inv.args.text("clientId")); it != state.clients().end())
        it->second.office_surface.reset();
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
