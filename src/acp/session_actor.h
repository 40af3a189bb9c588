// The session actor: one task per live agent session that owns the agent
// process and the protocol connection and serves, one at a time, the commands
// of the agent commands, the completion of the running prompt request and of a
// model change, the exit of the agent process, the end of the connection (a
// connection that failed ends the session as crashed), session updates and
// permission requests; what the agent wrote before its exit is served first.
// It keeps the turn state, records the conversation in the events cache and
// emits the session's agent:// events. Whatever ends it, it ends the agent's
// process group on the way out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "acp/handshake.h"
#include "acp/session_command.h"

namespace kd {

class AppHandle;

struct SessionActorArgs {
    std::string cwd;
    std::string session_id;
    std::optional<std::string> ssh_host;  // the host when the session runs over SSH
    std::shared_ptr<AppHandle> app;
    Receiver<SessionCommand> commands;
    HandshakeResult handshake;
};

// Starts the actor on the runtime's task pool; nobody awaits it.
void spawn_session_actor(SessionActorArgs args);
// The actor's body, on the calling thread (tests and benchmarks).
void run_session_actor(SessionActorArgs args);

// How a turn ended.
struct TurnCompleted { std::string stop_reason; };
struct TurnCancelled {};
struct TurnErrored { std::optional<std::string> detail; };
struct TurnCrashed { std::optional<std::string> detail; };
using TurnOutcome = std::variant<TurnCompleted, TurnCancelled, TurnErrored, TurnCrashed>;

// The agent://turn_done payload of the ended turn; takes the metering slot's content.
Json turn_done_payload(const std::string& cwd, const std::string& session_id, std::uint64_t turn_id,
                       const TurnOutcome& outcome, MeteringSlot& metering);
// agent://turn_done for the ended turn.
void emit_turn_done(AppHandle& app, const std::string& cwd, const std::string& session_id, std::uint64_t turn_id,
                    const TurnOutcome& outcome, MeteringSlot& metering);

// The option the actor picks by itself on SSH hosts: allow-once first, else the
// first other allow option; none when no allow option has a text id.
std::optional<std::string> auto_approval_option(const Json& options);

}  // namespace kd
