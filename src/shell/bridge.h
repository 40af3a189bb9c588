// The page's road to the native side, as text. Two user scripts go into the
// main frame of the application document only, before page scripts run:
//  - in the page's world, the bridge {invoke, listen}, held in its closure and
//    never put on `window`: the application's module asks for it once as it
//    loads (a `kd-ipc-take` event whose detail is a function given the
//    bridge), and after that nobody can;
//  - in the isolated world `bridge_world`, the only holder of the script
//    message handler `bridge_handler` (with replies), which forwards the
//    page's texts to us and hands our replies and event batches back.
// The two worlds pass texts as DOM events on an element the page-world script
// makes and never puts in the document; it hands the element to the isolated
// world once, at document start (a `kd-ipc-port` event on the element while it
// is briefly in the document).
// So no other script, another frame's included, can listen to those texts or
// send one. While the page holds a frame on our own origin (not sandboxed),
// the isolated world still refuses every message. Frames the front end makes
// are sandboxed without allow-same-origin (web/src/base/frames.ts).
//
// Texts from the page (the `kd-ipc-out` detail):
//   c<id>:<args json>\n<command>   a call; the arguments' JSON (written by
//                                  JSON.stringify) holds no raw line break, so
//                                  the first one ends it and the command is
//                                  the rest, as it is
//   {"closeListeners": n}          how many close-requested listeners it holds
// A call's envelope is not JSON: reading it is then a few scans, and a call
// without arguments parses no JSON at all.
//
// Texts handed to the page (the `kd-ipc-in` detail):
//   r<id>:s<text>   the call resolved with this string
//   r<id>:j<json>   the call resolved with this JSON value
//   r<id>:x<text>   the call failed with this text
//   r<id>:e<json>   the call failed with this JSON value
//   [{"event":..., "payload":...}, ...]   events, in the order they were emitted
// Strings travel without a JSON round trip, which is what keeps large file
// reads near the cost of handing the page a plain string.
// GTK-free: parsing and script text only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd::shell {

inline constexpr const char* bridge_world = "kd-bridge";
inline constexpr const char* bridge_handler = "kd";
inline constexpr std::string_view close_requested_event = "window://close_requested";
// The isolated world's answer while the page holds a frame on our own origin.
inline constexpr std::string_view own_origin_frame_refusal =
    "refused: the page holds a frame on the application's origin that is not sandboxed";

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
// Reads the texts from the page (see the forms above).
std::variant<BridgeMessage, BridgeParseError> parse_bridge_message(std::string_view text);

bool is_facility_call(std::string_view name);

// The reply text for call `id` (see the forms above).
std::string reply_text(std::uint64_t id, bool ok, const Json& value);
// One event as a member of a batch, and a batch of such members.
std::string event_text(std::string_view name, const Json& payload);
std::string event_batch(const std::vector<std::string_view>& events);
// What one batch may carry: the page parses a batch in one task (about 10 ms a
// megabyte), so a backlog of a flood's output goes in several.
inline constexpr std::size_t event_batch_max_bytes = 512 * 1024;
// How many of `waiting`, from the front, go in the next batch: as many as fit
// in `max_bytes`, and at least one.
std::size_t event_batch_count(const std::vector<std::string>& waiting, std::size_t max_bytes);

bool is_valid_utf8(std::string_view text);

std::string_view page_world_script();
std::string_view bridge_world_script();
// The isolated world's function the shell calls with an event batch.
inline constexpr const char* deliver_events_function = "__kd_events";

}  // namespace kd::shell
