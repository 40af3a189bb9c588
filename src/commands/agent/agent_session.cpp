// Commands that hand a command to a live session's actor, stop it, or read the
// registry and the events cache.
#include "commands/agent/agent_commands.h"

#include <nlohmann/json.hpp>

#include "acp/agent_state.h"
#include "acp/notify.h"
#include "acp/session_actor.h"
#include "session_cache/session_cache.h"

namespace kd {

void start_session_actor(AppHandle& app, const AppHandlePtr& app_ptr, const std::string& cwd, const Target& target,
                         HandshakeResult handshake) {
    auto [tx, rx] = channel<SessionCommand>(COMMAND_CHANNEL_CAPACITY);
    std::optional<std::string> host = target.is_ssh() ? std::optional<std::string>(target.host) : std::nullopt;
    std::string session_id = handshake.session_id;
    SessionActorArgs args{cwd, session_id, host, app_ptr, std::move(rx), std::move(handshake)};
    spawn_session_actor(std::move(args));
    app.agent_state().register_agent(AgentHandle{cwd, session_id, host, std::move(tx)});
}

}  // namespace kd

namespace kd::commands {

namespace {

// Sends one command and waits for the actor's answer; a closed channel or a
// reply dropped unanswered both mean the session is not live.
Result<std::uint64_t> ask_actor(AppHandle& app, const std::string& cwd, const std::string& sid,
                                std::function<SessionCommand(ActorReply)> make) {
    auto handle = app.agent_state().find_agent(cwd, sid);
    if (!handle) return Error(no_live_agent_error());
    auto [reply_tx, reply_rx] = oneshot<Result<std::uint64_t>>();
    if (!handle->tx.send(make(std::move(reply_tx)))) return Error(no_live_agent_error());
    auto answer = reply_rx.recv();
    if (!answer) return Error(no_live_agent_error());
    return std::move(*answer);
}

Result<Json> null_or_error(Result<std::uint64_t> r) {
    if (!r) return std::move(r).error();
    return Json(nullptr);
}

}  // namespace

Result<Json> agent_prompt(Invocation& inv) {
    const auto& cwd = inv.args.text("cwd");
    const auto& sid = inv.args.text("sessionId");
    auto attachments = read_prompt_attachments(inv.args.json("attachments"));
    if (!attachments)
        return Error(invalid_args(inv.command, "attachments", attachments.error().text), ErrorKind::invalid_args);
    PromptCommand cmd;
    cmd.text = inv.args.text("text");
    cmd.attachments = std::move(*attachments);
    cmd.display_text = inv.args.opt_text("displayText");
    cmd.skill_active = inv.args.opt_bool("skillActive").value_or(false);
    cmd.resend = inv.args.opt_bool("resend").value_or(false);
    auto shared = std::make_shared<PromptCommand>(std::move(cmd));
    auto turn = ask_actor(inv.app, cwd, sid, [shared](ActorReply reply) {
        shared->reply = std::move(reply);
        return SessionCommand(std::move(*shared));
    });
    if (!turn) return std::move(turn).error();
    return Json(*turn);  // the turn id, which its agent://turn_done will carry
}

Result<Json> agent_cancel(Invocation& inv) {
    return null_or_error(ask_actor(inv.app, inv.args.text("cwd"), inv.args.text("sessionId"),
                                   [](ActorReply reply) { return SessionCommand(CancelCommand{std::move(reply)}); }));
}

Result<Json> agent_respond_permission(Invocation& inv) {
    std::string request_id = inv.args.text("requestId");
    Json outcome = inv.args.json("outcome");
    return null_or_error(ask_actor(inv.app, inv.args.text("cwd"), inv.args.text("sessionId"), [&](ActorReply reply) {
        return SessionCommand(RespondPermissionCommand{request_id, outcome, std::move(reply)});
    }));
}

Result<Json> agent_stop(Invocation& inv) {
    const auto& cwd = inv.args.text("cwd");
    const auto& sid = inv.args.text("sessionId");
    if (auto handle = inv.app.agent_state().remove_agent(cwd, sid)) (void)handle->tx.send(StopCommand{});
    emit_agent_status(inv.app, cwd, sid, "stopped");
    emit_active_agents(inv.app.agent_state(), inv.app);
    return Json(nullptr);
}

Result<Json> agent_status(Invocation& inv) {
    auto handle = inv.app.agent_state().find_agent(inv.args.text("cwd"), inv.args.text("sessionId"));
    return Json(handle && handle->live() ? "running" : "stopped");
}

Result<Json> agent_discard_warm(Invocation& inv) {
    inv.app.agent_state().discard_warm(inv.args.text("cwd"));
    return Json(nullptr);
}

Result<Json> agent_active_agents(Invocation& inv) {
    return active_agents_json(inv.app.agent_state().active_agents_snapshot());
}

Result<Json> agent_read_cache_page(Invocation& inv) {
    const auto& cwd = inv.args.text("cwd");
    const auto& sid = inv.args.text("sessionId");
    auto before = inv.args.opt_i64("beforeSeq");
    // The newest page of a live session includes the text its actor holds open,
    // and names the turn that still runs (its last answer is not finished), so
    // that a view attaching to it knows the turn whose end it waits for; a
    // session that is not live has nothing open (an error here means just that).
    std::uint64_t running = 0;
    if (!before && inv.app.agent_state().find_agent(cwd, sid)) {
        auto turn = ask_actor(inv.app, cwd, sid,
                              [](ActorReply reply) { return SessionCommand(FlushCacheCommand{std::move(reply)}); });
        if (turn) running = *turn;
    }
    Json page = read_cache_page(cwd, sid, before, static_cast<std::uint32_t>(inv.args.unsigned_int("limit")));
    if (running != 0) {
        page["turnRunning"] = true;
        page["turnId"] = running;
    }
    // Whether the newest turn is still open in the record (it began on an
    // older page, perhaps): one the program's end cut short reads so.
    if (!before)
        if (auto open = cached_last_turn_open(cwd, sid)) page["turnOpen"] = *open;
    return page;
}

// The lines the page showed at a turn's end, kept with the turn so that the
// conversation reopens as it was shown; a few lines, their texts by key.
constexpr std::size_t k_max_turn_lines = 16;
constexpr std::size_t k_max_turn_lines_bytes = 256 * 1024;

Result<Json> agent_record_lines(Invocation& inv) {
    const Json& lines = inv.args.json("lines");
    if (!lines.is_array() || lines.size() > k_max_turn_lines || lines.dump().size() > k_max_turn_lines_bytes)
        return Error(invalid_args(inv.command, "lines", "at most " + std::to_string(k_max_turn_lines) + " lines of text"),
                     ErrorKind::invalid_args);
    auto turn = inv.args.opt_count("turnId");
    record_turn_lines(inv.args.text("cwd"), inv.args.text("sessionId"), turn, lines);
    return Json(nullptr);
}

}  // namespace kd::commands
