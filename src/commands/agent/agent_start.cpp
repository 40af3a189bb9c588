// Commands that bring an agent session to life: a new session (agent_start) or
// an earlier one loaded from the agent (agent_resume).
#include "commands/agent/agent_commands.h"

#include <nlohmann/json.hpp>

#include "acp/agent_state.h"
#include "acp/office_bridges.h"
#include "auth/accounts.h"
#include "auth/portal.h"
#include "session/session.h"
#include "session_cache/session_cache.h"

namespace kd::commands {

namespace {

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The caller's list is accepted or refused as a whole: a parse failure, or the first record that
// is_native_office_bridge turns down, ends the call with an invalid_args error naming mcpServers.
// The accepted records go into the launch list of the new agent, so a foreign one has to stop
// here.
Result<std::vector<OfficeBridgeLaunch>> read_extra_servers(Invocation& inv) {
    auto records = read_office_bridge_launches(inv.args.json("mcpServers"));
    if (!records) return Error(invalid_args(inv.command, "mcpServers", records.error().text), ErrorKind::invalid_args);
    for (const auto& r : *records)
        if (!is_native_office_bridge(r))
            return Error(invalid_args(inv.command, "mcpServers",
                                      "`" + r.name + "` is not an Office bridge this application started"),
                         ErrorKind::invalid_args);
    return records;
}

}  // namespace

// Hands out the workspace's warm session when one can be claimed; otherwise spawns an agent, runs
// the handshake and starts the session's actor. Either way the answer is the session id.
Result<Json> agent_start(Invocation& inv) {
    const std::string cwd = inv.args.text("cwd");
    auto extra = read_extra_servers(inv);
    if (!extra) return std::move(extra).error();
    AppHandle& app = inv.app;

    auto token = app.session_state().session_token();
    // Checked before the warm slot is touched, so a refused start leaves a parked session where it
    // is.
    auto credits = run_blocking("credit check", [token]() -> Result<std::optional<CreditBalance>> {
        return fetch_kiro_credits(token);
    });
    if (!credits) return std::move(credits).error();
    // An absent balance lets the start go on. With a total of 50, used 49 passes and used 50 is
    // refused.
    if (*credits && (*credits)->used >= (*credits)->total) return Error("kiro-credits-exhausted");

    // The workspace's own target when the caller names it (a background tab's
    // participant), else the session's current one.
    auto [target, key] = app.session_state().session_target_and_key();
    // Target and key are replaced together. The key then comes from the saved account, and an
    // empty one becomes no key at all rather than an empty string.
    if (auto t = inv.args.opt_target("target")) {
        target = *t;
        auto creds = load_creds();
        key = creds.account && !creds.account->api_key.empty() ? std::optional<std::string>(creds.account->api_key)
                                                                : std::nullopt;
    }
    AgentState& state = app.agent_state();
    // agent_warm composes its launch list without extra servers, so a session from the slot would
    // lack the bridges asked for here. A claimed session already has its actor, started by
    // agent_warm, so none is started for it.
    if (extra->empty()) {
        if (auto claimed = state.claim_warm_session(cwd)) {
            emit_agent_log(app, "[acp] claimed warm session: " + *claimed);
            emit_active_agents(state, app);
            return Json(*claimed);
        }
    }

    auto model = state.model_pref_for(cwd);
    auto launch = compose_launch_servers(std::move(*extra), cwd, target);
    auto config = load_config_servers(cwd, target);
    auto spawned = spawn_agent_cli(AgentSpawnRequest{cwd, target, launch, key, model});
    if (!spawned) return std::move(spawned).error();

    // The id is not known until the handshake returns, so "starting" and "error" go out with an
    // empty one.
    emit_agent_status(app, cwd, "", "starting");
    auto t0 = Clock::now();
    auto hs = run_handshake(HandshakeRequest{std::move(*spawned), inv.app_ptr, cwd, launch, config, std::nullopt});
    auto ms = elapsed_ms(t0);
    if (!hs) {
        emit_agent_status(app, cwd, "", "error");
        emit_agent_log(app, "[acp] cold-start handshake FAILED after " + std::to_string(ms) + "ms (cwd=" + cwd +
                                "): " + hs.error().text);
        return std::move(hs).error();
    }
    // Copied out first, because the handshake result is moved into the actor below.
    std::string session_id = hs->session_id;
    emit_agent_log(app, "[acp] cold-start handshake ok in " + std::to_string(ms) + "ms (session " + session_id + ")");
    // Registers the agent before "running" is announced, so a listener that prompts at once finds
    // it in the registry.
    start_session_actor(app, inv.app_ptr, cwd, target, std::move(*hs));
    emit_agent_status(app, cwd, session_id, "running");
    emit_agent_log(app, "[acp] started session: " + session_id);
    emit_active_agents(state, app);
    return Json(session_id);
}

// Loads an earlier session by passing its id to the handshake, then brings the cached record in
// line with the events the agent replayed. A session that is already live is left alone.
Result<Json> agent_resume(Invocation& inv) {
    const std::string cwd = inv.args.text("cwd");
    const std::string session_id = inv.args.text("sessionId");
    AppHandle& app = inv.app;
    AgentState& state = app.agent_state();
    auto [target, key] = app.session_state().session_target_and_key();
    if (auto h = state.find_agent(cwd, session_id); h && h->live()) return Json(nullptr);

    auto model = state.model_pref_for(cwd);
    auto launch = compose_launch_servers({}, cwd, target);
    auto config = load_config_servers(cwd, target);
    auto spawned = spawn_agent_cli(AgentSpawnRequest{cwd, target, launch, key, model});
    if (!spawned) return std::move(spawned).error();

    emit_agent_status(app, cwd, session_id, "starting");
    auto hs = run_handshake(HandshakeRequest{std::move(*spawned), inv.app_ptr, cwd, launch, config, session_id});
    if (!hs) {
        emit_agent_status(app, cwd, session_id, "error");
        return std::move(hs).error();
    }

    PendingChunk pending;
    std::vector<Json> rows;
    // An unfinished row is carried in pending from one event to the next, so the events must go
    // through in replay order.
    for (const auto& ev : hs->replayed_events)
        for (auto& r : coalesce_chunk_events(pending, ev)) rows.push_back(std::move(r));
    // The last row has no later event to close it; without this step it would be missing from the
    // rows and from the count below.
    if (auto last = take_pending_row(pending)) rows.push_back(std::move(*last));
    // The record's own rows (turn starts and ends) are no agent's to replay.
    if (!rows.empty()) {
        // Rows are compared by number: 40 replayed against 40 cached keeps the record, 41 against
        // 40 rewrites it.
        bool same = cache_available() &&
                    count_cached_agent_events(cwd, session_id) == static_cast<std::int64_t>(rows.size());
        if (!same) rewrite_session_events(cwd, session_id, rows);
    }

    start_session_actor(app, inv.app_ptr, cwd, target, std::move(*hs));
    emit_agent_status(app, cwd, session_id, "running");
    emit_agent_log(app, "[acp] resumed session: " + session_id);
    emit_active_agents(state, app);
    return Json(nullptr);
}

}  // namespace kd::commands
