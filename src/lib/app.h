// The application handle: what a command may reach besides its JSON arguments.
// The shell implements it for the real window; tests implement it to record
// events. emit_event broadcasts to every window and may be called from any
// thread; failures to deliver are not reported (callers ignore them).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {

class AgentState;
class TerminalState;
class SessionState;
class RelayState;

// The four managed states, created once at start-up in this order.
struct ManagedStates;

class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual void emit_event(std::string_view name, const Json& payload) = 0;

    virtual AgentState& agent_state() = 0;
    virtual TerminalState& terminal_state() = 0;
    virtual SessionState& session_state() = 0;
    virtual RelayState& relay_state() = 0;

    // Opens one more application window showing `page`; an error text when the
    // shell cannot. The headless handle of tests answers an error.
    virtual std::string open_window(std::string_view label, std::string_view page) { return "no window system"; }

    // The clipboard's image as the bytes of an 8-bit RGBA PNG file; none when
    // it holds no image. Not on the main thread: the answer comes from there.
    virtual Result<std::optional<std::string>> clipboard_png() { return Error("no window system"); }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace kd
