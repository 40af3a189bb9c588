#include "acp/permission.h"

#include <nlohmann/json.hpp>

namespace kd {

Json permission_answer(const std::optional<Json>& outcome) {
    Json inner = Json::object();
    if (outcome && outcome->is_object()) {
        auto kind = outcome->find("kind");
        auto option = outcome->find("optionId");
        if (kind != outcome->end() && *kind == "selected" && option != outcome->end() && option->is_string()) {
            inner["outcome"] = "selected";
            inner["optionId"] = *option;
        }
    }
    if (inner.empty()) inner["outcome"] = "cancelled";
    Json answer = Json::object();
    answer["outcome"] = std::move(inner);
    return answer;
}

void handle_request_permission(Sender<PermissionEnvelope>& permissions, const Json& params, IncomingRequest request) {
    PermissionEnvelope env;
    const Json empty = Json::object();
    const Json& tool = params.is_object() && params.contains("toolCall") && params["toolCall"].is_object()
                           ? params["toolCall"]
                           : empty;
    if (auto id = tool.find("toolCallId"); id != tool.end())
        env.tool_call_id = id->is_string() ? id->get<std::string>() : id->dump();
    if (auto t = tool.find("title"); t != tool.end() && t->is_string()) env.title = t->get<std::string>();
    env.kind = tool.contains("kind") ? tool["kind"] : Json(nullptr);
    env.options = params.is_object() && params.contains("options") ? params["options"] : Json(nullptr);
    env.raw = params;
    auto [tx, rx] = oneshot<Json>();
    env.responder = std::move(tx);
    if (!permissions.send(std::move(env))) {
        request.respond_error(k_rpc_internal_error, rpc_standard_message(k_rpc_internal_error),
                              "session actor unavailable");
        return;
    }
    request.respond(permission_answer(rx.recv()));
}

}  // namespace kd
