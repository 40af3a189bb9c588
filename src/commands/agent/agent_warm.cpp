// Pre-started agents: agent_warm brings a workspace's session to life ahead of
// agent_start and parks its id in the workspace's warm slot.
//
// The slot stays "spawning" from the first check until the id is parked (or the
// attempt is given up), and the generation is compared again in the lock hold
// that parks the id: a discard, a model change or a second agent_warm that comes
// while the session is being registered can neither park a stale session nor
// leave an agent process behind.
#include "commands/agent/agent_commands.h"

#include <nlohmann/json.hpp>

#include "acp/agent_state.h"
#include "acp/session_actor.h"
#include "auth/accounts.h"
#include "session/session.h"

namespace kd {

namespace {

std::function<void()>& park_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_warm_park_hook(std::function<void()> hook) { park_hook() = std::move(hook); }

}  // namespace kd

namespace kd::commands {

namespace {

constexpr int WARM_ATTEMPTS = 3;

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void release(HandshakeResult& hs) {
    if (hs.process) hs.process->kill();
    if (hs.connection) hs.connection->close();
}

enum class Park { parked, stale };

}  // namespace

Result<Json> agent_warm(Invocation& inv) {
    const std::string cwd = inv.args.text("cwd");
    AppHandle& app = inv.app;
    AgentState& state = app.agent_state();

    Target target = Target::local();
    std::optional<std::string> key;
    if (auto t = inv.args.opt_target("target")) {
        target = *t;
        auto creds = load_creds();
        if (creds.account && !creds.account->api_key.empty()) key = creds.account->api_key;
    } else {
        auto current = app.session_state().session_target_and_key();
        target = std::move(current.target);
        key = std::move(current.api_key);
    }
    std::optional<std::string> host = target.is_ssh() ? std::optional<std::string>(target.host) : std::nullopt;

    for (int attempt = 1; attempt <= WARM_ATTEMPTS; ++attempt) {
        std::uint64_t generation = 0;
        bool busy = false;
        state.with_warm_slots([&](auto& slots) {
            WarmSlot& slot = slots[cwd];
            if (slot.spawning || slot.session_id) {
                busy = true;
                return;
            }
            slot.spawning = true;
            generation = slot.generation;
        });
        if (busy) return Json(nullptr);
        auto idle = [&] {
            state.with_warm_slots([&](auto& slots) { slots[cwd].spawning = false; });
        };

        auto model = state.model_pref_for(cwd);
        auto launch = compose_launch_servers({}, cwd, target);
        auto config = load_config_servers(cwd, target);
        auto spawned = spawn_agent_cli(AgentSpawnRequest{cwd, target, launch, key, model});
        if (!spawned) {
            idle();
            emit_agent_log(app, "[acp] warm spawn failed (ignored): " + spawned.error().text);
            return Json(nullptr);
        }
        auto t0 = Clock::now();
        auto hs = run_handshake(HandshakeRequest{std::move(*spawned), inv.app_ptr, cwd, launch, config, std::nullopt});
        auto ms = elapsed_ms(t0);
        if (!hs) {
            idle();
            emit_agent_log(app, "[acp] warm handshake FAILED after " + std::to_string(ms) +
                                    "ms (ignored): " + hs.error().text);
            return Json(nullptr);
        }
        std::string session_id = hs->session_id;
        auto reaped = [&] {
            emit_agent_log(app, "[acp] warm session " + session_id + " reaped (stale generation, handshake " +
                                    std::to_string(ms) + "ms)");
        };

        bool stale = false;
        state.with_warm_slots([&](auto& slots) {
            WarmSlot& slot = slots[cwd];
            stale = slot.generation != generation;
            if (stale) slot.spawning = false;
        });
        if (stale) {
            release(*hs);
            reaped();
            continue;
        }

        if (park_hook()) park_hook()();
        start_session_actor(app, inv.app_ptr, cwd, target, std::move(*hs));

        // Parked only if nothing changed meanwhile, in the same hold that ends
        // the spawning state; an id parked by someone else is never replaced.
        Park outcome = Park::stale;
        state.with_warm_slots([&](auto& slots) {
            WarmSlot& slot = slots[cwd];
            slot.spawning = false;
            if (slot.generation != generation || slot.session_id) return;
            slot.session_id = session_id;
            outcome = Park::parked;
        });
        if (outcome == Park::stale) {
            // Its actor ends its agent on the way out.
            if (auto h = state.remove_agent(cwd, session_id)) (void)h->tx.send_for(StopCommand{}, Duration::zero());
            reaped();
            continue;
        }
        emit_agent_log(app, "[acp] warm session ready: " + session_id + " (handshake " + std::to_string(ms) + "ms)");
        return Json(nullptr);
    }
    return Json(nullptr);
}

}  // namespace kd::commands
