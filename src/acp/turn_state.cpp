/*
 * Moves a session's turn from idle through prompting, streaming and awaiting permission back to
 * idle. Each transition takes the turn id out of the current state and carries it into the next
 * one, and the idle state keeps the last id so that the next turn counts on from it. A transition
 * from a wrong state prints a message and aborts the process, except in mark_streaming, which
 * ignores it.
 */
#include "acp/turn_state.h"

#include <cstdio>
#include <cstdlib>

namespace kd {

namespace {

[[noreturn]] void violated(const std::string& text) {
    // A wrong transition is a fault in the actor itself: stop before it spreads.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

}  // namespace

std::string debug_string(const TurnState& s) {
    struct V {
        std::string operator()(const TurnIdle& v) { return "Idle { last_turn_id: " + std::to_string(v.last_turn_id) + " }"; }
        std::string operator()(const TurnPrompting& v) { return "Prompting { turn_id: " + std::to_string(v.turn_id) + " }"; }
        std::string operator()(const TurnStreaming& v) { return "Streaming { turn_id: " + std::to_string(v.turn_id) + " }"; }
        std::string operator()(const TurnAwaitingPermission& v) {
            return "AwaitingPermission { turn_id: " + std::to_string(v.turn_id) + ", request_id: \"" + v.request_id +
                   "\" }";
        }
    };
    return std::visit(V{}, s.state());
}

std::uint64_t TurnState::begin_turn() {
    auto* idle = std::get_if<TurnIdle>(&m_state);
    if (!idle) violated("begin_turn() called while a turn runs: " + debug_string(*this));
    // The idle state starts at 0, so the first turn is 1 and 0 stays free to mean "no turn" in
    // running_id().
    std::uint64_t id = idle->last_turn_id + 1;
    m_state = TurnPrompting{id};
    return id;
}

void TurnState::mark_streaming() {
    // May be called repeatedly: a turn that awaits permission is not pulled back to Streaming.
    if (auto* p = std::get_if<TurnPrompting>(&m_state)) m_state = TurnStreaming{p->turn_id};
}

void TurnState::permission_requested(std::string request_id) {
    auto* s = std::get_if<TurnStreaming>(&m_state);
    if (!s) violated("permission_requested() called in non-Streaming state: " + debug_string(*this));
    m_state = TurnAwaitingPermission{s->turn_id, std::move(request_id)};
}

void TurnState::permission_responded() {
    auto* a = std::get_if<TurnAwaitingPermission>(&m_state);
    if (!a) violated("permission_responded() called in non-AwaitingPermission state: " + debug_string(*this));
    m_state = TurnStreaming{a->turn_id};
}

std::uint64_t TurnState::running_id() const {
    if (auto* p = std::get_if<TurnPrompting>(&m_state)) return p->turn_id;
    if (auto* s = std::get_if<TurnStreaming>(&m_state)) return s->turn_id;
    if (auto* a = std::get_if<TurnAwaitingPermission>(&m_state)) return a->turn_id;
    return 0;
}

std::uint64_t TurnState::terminate() {
    std::uint64_t id = running_id();
    if (id == 0) violated("terminate() called while Idle \u2014 no turn to terminate");
    // Ending turn 3 leaves last_turn_id at 3, so begin_turn() then gives 4.
    m_state = TurnIdle{id};
    return id;
}

}  // namespace kd
