// Session updates and front-end events. The connection's notification handler
// turns each "session/update" into at most one front-end event plus a cache row
// (`UiEvent`s) and passes them to the session actor, or, while an earlier
// session is being replayed, emits them itself and buffers the rows. It also
// fills the session's metering slot from the agent CLI's metadata notification.
// `emit_ui_event` is the one place that turns a UiEvent into its agent:// event.
// The handler runs on the connection's reader thread; the emitters on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json_util.h"
#include "platform/runtime.h"

namespace kd {

class AppHandle;

// The agent CLI's metadata notification (its web domain and "/metadata"). A
// setting: KD_KIRO_METADATA_METHOD overrides it.
std::string kiro_metadata_method();

struct UiChunk { std::string text; };
struct UiUserChunk { std::string text; };
struct UiPlan { Json entries; };
struct UiToolCall {
    std::string tool_call_id, title;
    Json kind, status, locations;
};
struct UiToolCallUpdate {
    std::string tool_call_id;
    // Null when the update leaves the field out (it keeps its earlier value).
    Json title, kind, status, locations, content;
};
struct UiPermissionRequest {
    std::string request_id, tool_call_id, title;
    Json kind, options, raw;
};
struct UiCacheRow { Json notification; };

using UiEvent = std::variant<UiChunk, UiUserChunk, UiPlan, UiToolCall, UiToolCallUpdate, UiPermissionRequest, UiCacheRow>;

// What one agent answer reports for its turn; taken by the end of the turn.
struct Metering {
    double credits = 0;
    std::optional<std::uint64_t> duration_ms;
};
struct MeteringSlot {
    std::mutex m;
    std::optional<Metering> value;
    void put(Metering v) { std::lock_guard l(m); value = v; }
    std::optional<Metering> take() { std::lock_guard l(m); return std::exchange(value, std::nullopt); }
};

// Replay of "session/load": while `replaying` is set, rows go to `rows`.
struct ReplayState {
    std::atomic<bool> replaying{false};
    std::mutex m;
    std::vector<Json> rows;
};

// The events one "session/update" produces: at most one front-end event, then
// the cache row; none for a malformed update, which is told to `fault`. A
// member of the wrong type reads as absent. Pure.
std::vector<UiEvent> session_update_events(const Json& params,
                                           const std::function<void(const std::string&)>& fault = nullptr);
// The metering of a metadata notification, when it reports any credits. Pure.
std::optional<Metering> parse_metering(const Json& params);

struct NotificationContext {
    Sender<UiEvent> updates;                 // to the actor (capacity 64)
    std::shared_ptr<MeteringSlot> metering;
    std::shared_ptr<ReplayState> replay;
    std::shared_ptr<AppHandle> app;          // only while resuming
    std::string cwd;
    std::string session_id;                  // the id being loaded, if any
    std::function<void(const std::string&)> fault;  // a malformed update, in a few words
};

// Called by the connection for each notification; never answers the agent.
void handle_agent_notification(NotificationContext& ctx, const std::string& method, const Json& params);

void emit_ui_event(AppHandle& app, const std::string& cwd, const std::string& session_id, const UiEvent& ev);
void emit_agent_log(AppHandle& app, const std::string& line);
// agent://status {"cwd", "sessionId", "status"}
void emit_agent_status(AppHandle& app, const std::string& cwd, const std::string& session_id, std::string_view status);

}  // namespace kd
