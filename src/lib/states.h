// The four managed states, in their creation order. Including this pulls in
// every state's header; keep it to start-up, the shell and tests.
#pragma once

#include "acp/agent_state.h"
#include "lib/app.h"
#include "pty/terminal_state.h"
#include "relay/relay_state.h"
#include "session/session.h"

namespace kd {

struct ManagedStates {
    explicit ManagedStates(ModelPrefs prefs = {}) : agent(std::move(prefs)) {}
    AgentState agent;
    TerminalState terminal;
    SessionState session;
    RelayState relay;
};

// An application handle without a window: events go to a callback. Used by
// tests and by in-process callers of the dispatcher.
class HeadlessApp : public AppHandle {
public:
    using Sink = std::function<void(std::string_view, const Json&)>;
    explicit HeadlessApp(Sink sink = nullptr, ModelPrefs prefs = {})
        : m_states(std::make_unique<ManagedStates>(std::move(prefs))), m_sink(std::move(sink)) {}
    void emit_event(std::string_view name, const Json& payload) override {
        if (m_sink) m_sink(name, payload);
    }
    AgentState& agent_state() override { return m_states->agent; }
    TerminalState& terminal_state() override { return m_states->terminal; }
    SessionState& session_state() override { return m_states->session; }
    RelayState& relay_state() override { return m_states->relay; }

private:
    std::unique_ptr<ManagedStates> m_states;
    Sink m_sink;
};

}  // namespace kd
