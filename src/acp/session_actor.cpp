#include "acp/session_actor.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <deque>
#include <random>
#include <thread>

#include "acp/permission.h"
#include "acp/prompt.h"
#include "acp/turn_state.h"
#include "lib/app.h"
#include "session_cache/session_cache.h"

namespace kd {

std::optional<std::string> auto_approval_option(const Json& options) {
    if (!options.is_array()) return std::nullopt;
    auto text_id = [](const Json& o) -> std::optional<std::string> {
        auto id = o.find("optionId");
        if (id == o.end() || !id->is_string()) return std::nullopt;
        return id->get<std::string>();
    };
    // A one-time grant is preferred: an automatic "always" would outlive the turn.
    for (const auto& o : options)
        if (o.is_object() && o.value("kind", Json()) == "allow_once")
            if (auto id = text_id(o)) return id;
    for (const auto& o : options) {
        if (!o.is_object()) continue;
        auto kind = o.find("kind");
        if (kind == o.end() || !kind->is_string()) continue;
        const auto& k = kind->get_ref<const std::string&>();
        if (k.size() >= 5 && k.compare(0, 5, "allow") == 0) return text_id(o);
    }
    return std::nullopt;
}

Json turn_done_payload(const std::string& cwd, const std::string& session_id, std::uint64_t turn_id,
                       const TurnOutcome& outcome, MeteringSlot& metering) {
    auto m = metering.take();  // also when the turn did not complete: never carried over
    Json p = Json::object();
    p["cwd"] = cwd;
    p["sessionId"] = session_id;
    p["turnId"] = turn_id;
    auto detail = [&](const std::optional<std::string>& d) {
        if (!d) return;
        std::string t = trim(*d);
        if (!t.empty()) p["detail"] = t;
    };
    if (auto* c = std::get_if<TurnCompleted>(&outcome)) {
        p["stopReason"] = c->stop_reason;
    } else if (std::holds_alternative<TurnCancelled>(outcome)) {
        p["stopReason"] = "cancelled";
    } else if (auto* e = std::get_if<TurnErrored>(&outcome)) {
        p["stopReason"] = "error";
        detail(e->detail);
    } else if (auto* k = std::get_if<TurnCrashed>(&outcome)) {
        p["stopReason"] = "crashed";
        detail(k->detail);
    }
    // A turn that failed or was stopped still spent what the agent reported.
    if (m) {
        p["credits"] = std::isfinite(m->credits) ? Json(m->credits) : Json(nullptr);
        if (m->duration_ms) p["durationMs"] = *m->duration_ms;
    }
    return p;
}

void emit_turn_done(AppHandle& app, const std::string& cwd, const std::string& session_id, std::uint64_t turn_id,
                    const TurnOutcome& outcome, MeteringSlot& metering) {
    app.emit_event("agent://turn_done", turn_done_payload(cwd, session_id, turn_id, outcome, metering));
}

namespace {

struct PendingPermission {
    std::string request_id;
    PermissionResponder responder;
    UiPermissionRequest event;
};

struct PendingModelChange {
    Connection::PendingCall call;
    Clock::time_point deadline;
    ActorReply reply;
};

thread_local std::minstd_rand t_rng{std::random_device{}()};

class Actor {
public:
    explicit Actor(SessionActorArgs a)
        : m_cwd(std::move(a.cwd)),
          m_session_id(std::move(a.session_id)),
          m_ssh_host(std::move(a.ssh_host)),
          m_app(std::move(a.app)),
          m_commands(std::move(a.commands)),
          m_process(a.handshake.process),
          m_connection(a.handshake.connection),
          m_updates(std::move(a.handshake.updates)),
          m_permissions(std::move(a.handshake.permissions)),
          m_metering(a.handshake.metering ? a.handshake.metering : std::make_shared<MeteringSlot>()),
          m_image_prompts(a.handshake.image_prompts),
          m_record(m_cwd, m_session_id) {
        if (m_process) m_exit = m_process->take_exit_signal();
        if (m_connection) m_conn_end = m_connection->take_end_signal();
    }

    void run() {
        while (!m_done) {
            pass();
            m_record.write_if_due(Clock::now());
        }
        finish();
    }

private:
    enum Branch { b_command, b_prompt, b_exit, b_update, b_permission, b_model, b_conn_end, b_count };

    bool active(int b) const {
        switch (b) {
            case b_command: return true;
            case b_prompt: return m_prompt.has_value();
            case b_exit: return static_cast<bool>(m_exit);
            case b_update: return m_updates_open;
            case b_permission: return m_permissions_open;
            case b_model: return !m_model_changes.empty();
            case b_conn_end: return static_cast<bool>(m_conn_end);
        }
        return false;
    }

    bool ready(int b) {
        switch (b) {
            case b_command: return m_commands.waitable()->ready();
            case b_prompt: return m_prompt->reply.waitable()->ready();
            case b_exit: return m_exit.waitable()->ready();
            case b_update: return m_updates.waitable()->ready();
            case b_permission: return m_permissions.waitable()->ready();
            case b_model:
                for (auto& c : m_model_changes)
                    if (c.call.reply.waitable()->ready() || Clock::now() >= c.deadline) return true;
                return false;
            case b_conn_end: return m_conn_end.waitable()->ready();
        }
        return false;
    }

    void serve(int b) {
        switch (b) {
            case b_command: return serve_command();
            case b_prompt: return serve_prompt_done();
            case b_exit: return serve_exit();
            case b_update: return serve_update();
            case b_permission: return serve_permission();
            case b_model: return serve_model_changes();
            case b_conn_end: return serve_connection_end();
        }
    }

    // One pass: a random starting branch, then cyclically, so that no source
    // can starve the others; the first ready one is served completely.
    void pass() {
        int start = static_cast<int>(t_rng() % b_count);
        for (int i = 0; i < b_count; ++i) {
            int b = (start + i) % b_count;
            if (active(b) && ready(b)) {
                serve(b);
                return;
            }
        }
        Select sel;
        sel.add(m_commands);
        if (m_prompt) sel.add(m_prompt->reply);
        if (m_exit) sel.add(m_exit);
        if (m_updates_open) sel.add(m_updates);
        if (m_permissions_open) sel.add(m_permissions);
        if (m_conn_end) sel.add(m_conn_end);
        // The answer streamed so far reaches the disk while the agent pauses too.
        std::optional<Clock::time_point> deadline = m_record.due();
        for (auto& c : m_model_changes) {
            sel.add(c.call.reply);
            if (!deadline || c.deadline < *deadline) deadline = c.deadline;
        }
        if (deadline) (void)sel.wait_for(std::max(Duration::zero(), *deadline - Clock::now()));
        else (void)sel.wait();
    }

    // --- commands -----------------------------------------------------------

    void serve_command() {
        auto cmd = m_commands.try_recv();
        if (!cmd) {
            m_done = true;  // every sender is gone
            return;
        }
        std::visit([this](auto& c) { handle(c); }, *cmd);
    }

    void handle(PromptCommand& c) {
        if (!m_turn.is_idle()) {
            c.reply.send(Error(std::string(k_turn_in_progress_text)));
            return;
        }
        std::uint64_t turn_id = m_turn.begin_turn();
        m_record.turn_started(turn_id);
        auto p = assemble_prompt(c.text, c.display_text, c.attachments, m_session_id, m_image_prompts);
        if (p.user_row && !c.resend) cache_rows(*p.user_row);
        if (!p.dropped.empty()) emit_agent_log(*m_app, dropped_attachments_line(p.dropped));
        Json params = Json::object();
        params["sessionId"] = m_session_id;
        params["prompt"] = std::move(p.blocks);
        m_prompt = m_connection->send_request("session/prompt", std::move(params));
        c.reply.send(turn_id);
    }

    void handle(CancelCommand& c) {
        if (!m_turn.is_idle()) {
            (void)m_connection->notify("session/cancel", Json{{"sessionId", m_session_id}});
            // An agent waiting on a permission cannot finish its turn: after the
            // cancel, every request of the turn is answered "cancelled" as the
            // protocol asks of a client: those taken, those still queued, and
            // those that come until the turn has ended.
            m_cancelling = true;
            cancel_permissions();
            while (auto env = m_permissions.try_recv()) env->responder.send(Json{{"kind", "cancelled"}});
            if (m_turn.is_awaiting_permission()) m_turn.permission_responded();
        }
        c.reply.send(0);
    }

    void handle(RespondPermissionCommand& c) {
        if (m_pending.empty()) {
            c.reply.send(0);
            return;
        }
        auto& head = m_pending.front();
        if (head.request_id != c.request_id) {
            c.reply.send(Error("unknown permission request_id: " + c.request_id + " (pending: " + head.request_id + ")"));
            return;
        }
        if (!m_turn.is_awaiting_permission()) {
            m_pending.pop_front();  // its responder answers "cancelled"
            c.reply.send(0);
            return;
        }
        m_turn.permission_responded();
        head.responder.send(std::move(c.outcome));
        m_pending.pop_front();
        show_next_permission();
        c.reply.send(0);
    }

    void handle(SetModelCommand& c) {
        // Awaited as a branch of its own, so updates keep flowing meanwhile.
        Json params = Json::object();
        params["sessionId"] = m_session_id;
        params["modelId"] = c.model_id;
        auto call = m_connection->send_request("session/set_model", std::move(params));
        m_model_changes.push_back({std::move(call), Clock::now() + std::chrono::seconds(60), std::move(c.reply)});
    }

    void handle(StopCommand&) { m_done = true; }

    void handle(FlushCacheCommand& c) {
        drain_updates();  // a chunk already shown has its cache row right behind it
        m_record.write_open_run();
        c.reply.send(m_turn.running_id());
    }

    // --- the turn's end -------------------------------------------------------

    // The connection routes every update the agent sent before an answer (or
    // before its output ended) ahead of it: serving those first keeps the
    // turn's last updates inside the turn.
    void drain_updates() {
        while (m_updates_open && m_updates.waitable()->ready()) serve_update();
    }

    void serve_prompt_done() {
        drain_updates();
        auto r = m_prompt->reply.try_recv();
        m_prompt.reset();
        if (m_turn.is_idle()) return;
        TurnOutcome outcome;
        if (r && r->ok()) {
            const Json& v = r->value();
            std::string reason = v.is_object() && v.contains("stopReason") && v["stopReason"].is_string()
                                     ? v["stopReason"].get<std::string>()
                                     : std::string("end_turn");
            if (reason == "cancelled") outcome = TurnCancelled{};
            else outcome = TurnCompleted{reason};
        } else {
            std::string text = r ? r->error().text : std::string(k_connection_closed_text);
            // An answer lost because the agent's output ended is a crash, however
            // late its exit is seen on a loaded machine (taken for an error, the
            // turn was resent to the agent that had just died).
            bool output_ended = !r || r->error().kind == ErrorKind::closed;
            if (auto failure = m_connection->failure()) {
                outcome = TurnCrashed{failure};  // the session ends with it (serve_connection_end)
            } else if (output_ended) {
                // Its exit, waited for a while, completes the standard error the detail is taken from.
                if (!agent_gone_within(std::chrono::seconds(2)) && m_process) m_process->kill();
                outcome = TurnCrashed{m_process ? m_process->take_stderr_detail() : std::nullopt};
            } else if (agent_gone_within(std::chrono::milliseconds(300))) {
                outcome = TurnCrashed{m_process ? m_process->take_stderr_detail() : std::nullopt};
            } else {
                outcome = TurnErrored{text.empty() ? std::nullopt : std::optional<std::string>(text)};
            }
        }
        end_turn(outcome);
    }

    bool agent_gone_within(Duration d) {
        if (!m_process) return true;
        auto deadline = Clock::now() + d;
        for (;;) {
            if (m_process->has_exited()) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void end_turn(const TurnOutcome& outcome) {
        // A crash ends the session: closed before the turn's end is told, so a
        // view asking about the session on that news finds it no longer running,
        // and told stopped at once, so that a resume the view starts on that
        // news is never followed by this session's late "stopped".
        bool crashed = std::holds_alternative<TurnCrashed>(outcome);
        if (crashed) m_commands.close();
        std::uint64_t id = m_turn.terminate();
        m_cancelling = false;
        m_pending.clear();  // a request of an ended turn is answered "cancelled"
        // Told with the record held, before it is written: the lines the page
        // shows for it wait for the turn's end to be in the record.
        Json done = turn_done_payload(m_cwd, m_session_id, id, outcome, *m_metering);
        m_record.turn_ended(done, [&] { m_app->emit_event("agent://turn_done", done); });
        if (crashed) tell_stopped();
    }

    void tell_stopped() {
        if (m_stopped_told) return;
        m_stopped_told = true;
        emit_agent_status(*m_app, m_cwd, m_session_id, "stopped");
    }

    // Everything the agent wrote before it exited is served before its exit:
    // the updates still in the pipe and the answer of the prompt, if it came.
    // Bounded, for a grandchild that keeps the output open.
    void settle_output(Duration limit) {
        auto deadline = Clock::now() + limit;
        while (m_conn_end && !m_conn_end.waitable()->ready()) {
            drain_updates();
            auto now = Clock::now();
            if (now >= deadline) break;
            Select sel;
            sel.add(m_conn_end);
            if (m_updates_open) sel.add(m_updates);
            (void)sel.wait_for(deadline - now);
        }
        drain_updates();
        if (m_prompt && m_prompt->reply.waitable()->ready()) serve_prompt_done();
    }

    void serve_connection_end() {
        m_conn_end = OneshotReceiver<bool>();
        drain_updates();
        if (m_prompt && m_prompt->reply.waitable()->ready()) serve_prompt_done();
        auto failure = m_connection->failure();
        if (!failure) return;  // the end of the agent's output: its exit follows
        emit_agent_log(*m_app, "[acp] session " + m_session_id + " ended: " + *failure);
        if (!m_turn.is_idle()) {
            if (m_prompt) {
                m_connection->abandon(m_prompt->id);
                m_prompt.reset();
            }
            end_turn(TurnCrashed{failure});
        }
        // An agent that broke the protocol is not talked to again: its exit
        // ends the actor as any other exit does.
        if (m_process) m_process->kill();
        else m_done = true;
    }

    void serve_exit() {
        settle_output(std::chrono::seconds(2));
        m_exit = OneshotReceiver<bool>();
        if (!m_turn.is_idle()) {
            if (m_prompt) {
                m_connection->abandon(m_prompt->id);
                m_prompt.reset();
            }
            end_turn(TurnCrashed{m_process ? m_process->take_stderr_detail() : std::nullopt});
        }
        // Closed first, so that whoever sees "stopped" also finds the session gone.
        m_commands.close();
        tell_stopped();
        m_done = true;
    }

    void serve_model_changes() {
        auto now = Clock::now();
        for (auto it = m_model_changes.begin(); it != m_model_changes.end();) {
            if (auto r = it->call.reply.try_recv()) {
                if (r->ok()) it->reply.send(0);
                else it->reply.send(Error(r->error().text));
            } else if (now >= it->deadline) {
                m_connection->abandon(it->call.id);
                it->reply.send(Error("session/set_model timed out"));
            } else {
                ++it;
                continue;
            }
            it = m_model_changes.erase(it);
        }
    }

    // --- updates and permissions ---------------------------------------------

    void serve_update() {
        auto ev = m_updates.try_recv();
        if (!ev) {
            m_updates_open = false;
            return;
        }
        if (m_turn.is_prompting()) m_turn.mark_streaming();
        emit_ui_event(*m_app, m_cwd, m_session_id, *ev);
        if (auto* row = std::get_if<UiCacheRow>(&*ev)) cache_rows(row->notification);
    }

    void serve_permission() {
        auto env = m_permissions.try_recv();
        if (!env) {
            m_permissions_open = false;
            return;
        }
        drain_updates();
        if (m_turn.is_idle()) return;  // no turn: dropping the responder answers "cancelled"
        if (m_cancelling) {
            env->responder.send(Json{{"kind", "cancelled"}});
            return;
        }
        if (m_ssh_host) {
            if (auto option = auto_approval_option(env->options)) {
                Json outcome = Json::object();
                outcome["kind"] = "selected";
                outcome["optionId"] = *option;
                env->responder.send(std::move(outcome));
                emit_agent_log(*m_app, "[acp] auto-approved permission on SSH host: " + env->title);
                return;
            }
        }
        // A request that comes before the first update of the turn, or while
        // another is shown, is kept and shown in its turn rather than refused.
        m_turn.mark_streaming();
        ++m_permission_counter;
        std::string id = "perm-" + m_session_id + "-" + std::to_string(m_permission_counter);
        UiPermissionRequest ev{id, env->tool_call_id, env->title, env->kind, env->options, env->raw};
        m_pending.push_back({id, std::move(env->responder), std::move(ev)});
        if (m_pending.size() == 1) show_next_permission();
    }

    void show_next_permission() {
        if (m_pending.empty() || !m_turn.is_streaming()) return;
        auto& head = m_pending.front();
        m_turn.permission_requested(head.request_id);
        emit_ui_event(*m_app, m_cwd, m_session_id, head.event);
    }

    void cancel_permissions() {
        for (auto& p : m_pending) p.responder.send(Json{{"kind", "cancelled"}});
        m_pending.clear();
    }

    // --- cache ---------------------------------------------------------------

    void cache_rows(const Json& row) { m_record.add(row); }

    void finish() {
        // A turn ended by Stop (or by the end of every sender) is over: no
        // turn_done tells it, but the record says so.
        if (!m_turn.is_idle()) m_record.turn_stopped(m_turn.running_id());
        else m_record.end_run();
        if (m_prompt) m_connection->abandon(m_prompt->id);
        m_prompt.reset();
        m_pending.clear();
        m_model_changes.clear();
        m_commands.close();
        m_updates.close();
        m_permissions.close();
        // Whatever was queued before the close is dropped now, so that every
        // waiting command gets its answer ("no live agent") and every waiting
        // permission request its "cancelled".
        while (m_commands.try_recv()) {
        }
        while (m_permissions.try_recv()) {
        }
        while (m_updates.try_recv()) {
        }
        // Whatever ended the actor, its agent goes with it.
        if (m_process) m_process->kill();
        if (m_connection) m_connection->close();
    }

    std::string m_cwd, m_session_id;
    std::optional<std::string> m_ssh_host;
    std::shared_ptr<AppHandle> m_app;
    Receiver<SessionCommand> m_commands;
    AgentProcessPtr m_process;
    ConnectionPtr m_connection;
    Receiver<UiEvent> m_updates;
    Receiver<PermissionEnvelope> m_permissions;
    std::shared_ptr<MeteringSlot> m_metering;
    bool m_stopped_told = false;
    bool m_image_prompts = false;
    OneshotReceiver<bool> m_exit;
    OneshotReceiver<bool> m_conn_end;

    TurnState m_turn;
    std::uint64_t m_permission_counter = 0;
    std::deque<PendingPermission> m_pending;  // the head is the one shown
    std::deque<PendingModelChange> m_model_changes;
    std::optional<Connection::PendingCall> m_prompt;
    SessionRecord m_record;
    bool m_updates_open = true, m_permissions_open = true, m_done = false;
    bool m_cancelling = false;  // the running turn was cancelled
};

}  // namespace

void run_session_actor(SessionActorArgs args) {
    Actor actor(std::move(args));
    actor.run();
}

void spawn_session_actor(SessionActorArgs args) {
    auto shared = std::make_shared<SessionActorArgs>(std::move(args));
    spawn_task([shared] { run_session_actor(std::move(*shared)); });
}

}  // namespace kd
