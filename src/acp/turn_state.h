// The turn state of one session actor: at most one turn at a time, whether the
// agent has started answering, and which permission request the user is shown.
// A plain value owned by its actor; never shared. Turn ids count from 1 per actor.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kd {

struct TurnIdle { std::uint64_t last_turn_id = 0; };
struct TurnPrompting { std::uint64_t turn_id; };
struct TurnStreaming { std::uint64_t turn_id; };
struct TurnAwaitingPermission {
    std::uint64_t turn_id;
    std::string request_id;
};

class TurnState {
public:
    using Variant = std::variant<TurnIdle, TurnPrompting, TurnStreaming, TurnAwaitingPermission>;

    // Idle -> Prompting with the next id. Only called while idle.
    std::uint64_t begin_turn();
    // Prompting -> Streaming; any other state is left alone.
    void mark_streaming();
    // Streaming -> AwaitingPermission. A violated precondition ends the process.
    void permission_requested(std::string request_id);
    // AwaitingPermission -> Streaming.
    void permission_responded();
    // Any running state -> Idle; returns the ended turn id.
    std::uint64_t terminate();

    // The running turn's id; 0 while idle.
    std::uint64_t running_id() const;
    bool is_idle() const { return std::holds_alternative<TurnIdle>(m_state); }
    bool is_prompting() const { return std::holds_alternative<TurnPrompting>(m_state); }
    bool is_streaming() const { return std::holds_alternative<TurnStreaming>(m_state); }
    bool is_awaiting_permission() const { return std::holds_alternative<TurnAwaitingPermission>(m_state); }
    const Variant& state() const { return m_state; }

private:
    Variant m_state = TurnIdle{};
};

// "Idle { last_turn_id: 3 }", "AwaitingPermission { turn_id: 1, request_id: \"perm-s-1\" }", ...
std::string debug_string(const TurnState& s);

}  // namespace kd
