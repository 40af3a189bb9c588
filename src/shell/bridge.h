// The page's road to the native side, as text. Two user scripts go into the TOP
// FRAME of our own pages only, before page scripts run:
//  - in the page's world, `window.__KD_IPC__` {invoke, listen}, which passes
//    each message as a JSON text in a DOM event on the top document;
//  - in the isolated world `bridge_world`, the only holder of the script
//    message handler `bridge_handler`, which forwards those texts to us and
//    hands our replies and events back the same way.
// The handler exists only in the isolated world, where no page script can run,
// and that world's script is injected into our top frame alone; another frame
// can reach the top document's events only when it is same-origin, i.e. one of
// our own pages. The shell checks besides that the sending view shows our
// origin. Previews of foreign HTML belong in sandboxed (opaque-origin) frames.
// GTK-free: parsing and script text only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd::shell {

inline constexpr const char* bridge_world = "kd-bridge";
inline constexpr const char* bridge_handler = "kd";
inline constexpr std::string_view close_requested_event = "window://close_requested";

struct BridgeInvoke {
    std::uint64_t id = 0;
    std::string command;
    Json args;  // always an object
};
// How many close-requested listeners the page holds (the close is then the page's).
struct BridgeCloseListeners {
    int count = 0;
};
using BridgeMessage = std::variant<BridgeInvoke, BridgeCloseListeners>;

struct BridgeParseError {
    std::string text;
    std::uint64_t id = 0;  // non-zero when the message had an id to answer
};
// Accepts {"id": n, "cmd": "...", "args": {...}} and {"closeListeners": n}.
std::variant<BridgeMessage, BridgeParseError> parse_bridge_message(std::string_view text);

bool is_facility_call(std::string_view name);

// Scripts run in `bridge_world` to deliver a reply or an event to the page.
std::string reply_script(std::uint64_t id, bool ok, const Json& value);
std::string event_script(std::string_view name, const Json& payload);

std::string_view page_world_script();
std::string_view bridge_world_script();

}  // namespace kd::shell
