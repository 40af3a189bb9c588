// The commands that run the agent CLI's plain chat mode once (stored sessions,
// task suggestions, usage, the model list) and the model choice of a folder.
// The one-shot ones never fail on the CLI's behalf: they answer an empty or
// null result instead.
#include "commands/agent/agent_commands.h"

#include <nlohmann/json.hpp>

#include "acp/agent_state.h"
#include "chat/chat.h"
#include "session/session.h"

namespace kd::commands {

namespace {

Json models_json(const ModelList& list, const std::optional<std::string>& preference) {
    Json models = Json::array();
    for (const auto& m : list.models) {
        Json j = Json::object();
        j["id"] = m.id;
        j["name"] = m.name;
        if (m.description) j["description"] = *m.description;
        models.push_back(std::move(j));
    }
    Json out = Json::object();
    out["models"] = std::move(models);
    if (auto selected = preference ? preference : list.default_id) out["selectedId"] = *selected;
    if (list.default_id) out["defaultId"] = *list.default_id;
    return out;
}

// The view's own target when it names one, else the session's; the key is the
// session's agent key either way.
SessionState::TargetAndKey where_to_run(Invocation& inv) {
    auto at = inv.app.session_state().session_target_and_key();
    if (auto target = inv.args.opt_target("target")) at.target = *target;
    return at;
}

Result<Json> store_preference(AgentState& agents, const std::string& cwd, const std::optional<std::string>& model) {
    if (auto r = agents.set_model_pref(cwd, model); !r) return std::move(r).error();
    return Json(nullptr);
}

}  // namespace

Result<Json> agent_list_sessions(Invocation& inv) {
    auto [target, key] = where_to_run(inv);
    std::string cwd = inv.args.text("cwd");
    return run_blocking("list sessions", [target, key, cwd]() -> Result<Json> {
        Json out = Json::array();
        for (const auto& e : list_chat_sessions(target, key, cwd)) out.push_back(session_entry_json(e));
        return out;
    });
}

Result<Json> agent_suggest_tasks(Invocation& inv) {
    auto [target, key] = where_to_run(inv);
    std::string cwd = inv.args.text("cwd"), prompt = inv.args.text("prompt");
    return run_blocking("suggest tasks", [target, key, cwd, prompt]() -> Result<Json> {
        Json out = Json::array();
        for (const auto& s : suggest_tasks(target, key, cwd, prompt)) out.push_back({{"title", s.title}, {"prompt", s.prompt}});
        return out;
    });
}

Result<Json> agent_usage(Invocation& inv) {
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("usage", [app]() -> Result<Json> { return account_usage(app->session_state()); });
}

Result<Json> agent_list_models(Invocation& inv) {
    auto [target, key] = where_to_run(inv);
    std::string cwd = inv.args.text("cwd");
    // Copied first: no lock is held while the CLI runs.
    auto preference = inv.app.agent_state().model_pref_for(cwd);
    return run_blocking("list models", [target, key, cwd, preference]() -> Result<Json> {
        return models_json(list_models(target, key, cwd), preference);
    });
}

Result<Json> agent_set_model(Invocation& inv) {
    const std::string cwd = inv.args.text("cwd");
    const auto session_id = inv.args.opt_text("sessionId");
    const auto model_id = inv.args.opt_text("modelId");
    AgentState& agents = inv.app.agent_state();
    if (!session_id || !model_id) return store_preference(agents, cwd, model_id);
    {
        auto handle = agents.find_agent(cwd, *session_id);
        if (!handle) return store_preference(agents, cwd, model_id);
        // The actor keeps serving the session's updates while the agent answers.
        auto [reply_tx, reply_rx] = oneshot<Result<std::uint64_t>>();
        if (!handle->tx.send(SessionCommand(SetModelCommand{*model_id, std::move(reply_tx)})))
            return Error(no_live_agent_error());
        auto answer = reply_rx.recv();
        if (!answer) return Error(no_live_agent_error());
        if (!answer->ok()) return std::move(*answer).error();
    }
    // A live session's switch is that session's alone: the folder's preference
    // (what the composer shows, and what the next session starts with) stays.
    return Json(nullptr);
}

}  // namespace kd::commands
