/*
 * Packs a permission request's parameters into an envelope and turns an outcome into the agent's
 * answer. The request itself moves into the envelope's responder, whose send does the answering,
 * whether the actor calls it, the destructor runs or a move assignment is about to overwrite it.
 */
#include "acp/permission.h"

#include <nlohmann/json.hpp>

namespace kd {

// The result nests one object in another: {"kind": "selected", "optionId": "a"} gives {"outcome":
// {"outcome": "selected", "optionId": "a"}}. A selection without a text id counts as cancelled.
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

PermissionResponder& PermissionResponder::operator=(PermissionResponder&& o) noexcept {
    if (this != &o) {
        send(std::nullopt);
        m_request = std::move(o.m_request);
        // A moved-from optional still holds a value, so without this reset o would try to answer
        // as well.
        o.m_request.reset();
    }
    return *this;
}

PermissionResponder::~PermissionResponder() { send(std::nullopt); }

void PermissionResponder::send(const std::optional<Json>& outcome) {
    if (!m_request) return;
    // Emptied before answering, so that a later send or the destructor finds nothing left to
    // answer.
    auto request = std::move(*m_request);
    m_request.reset();
    // The destructor comes through here, and an exception leaving it would end the program.
    try {
        request.respond(permission_answer(outcome));
    } catch (...) {
        // Dropped unanswered, the request still answers the protocol's error.
    }
}

void handle_request_permission(Sender<PermissionEnvelope>& permissions, const Json& params, IncomingRequest request) {
    PermissionEnvelope env;
    const Json empty = Json::object();
    const Json* tool = &empty;
    if (params.is_object())
        if (auto t = params.find("toolCall"); t != params.end() && t->is_object()) tool = &*t;
    if (auto id = tool->find("toolCallId"); id != tool->end()) {
        if (id->is_string()) env.tool_call_id = id->get<std::string>();
        else if (id->is_number()) env.tool_call_id = id->dump();
    }
    if (auto t = tool->find("title"); t != tool->end() && t->is_string()) env.title = t->get<std::string>();
    if (auto k = tool->find("kind"); k != tool->end() && k->is_string()) env.kind = *k;
    if (params.is_object())
        if (auto o = params.find("options"); o != params.end() && o->is_array()) env.options = *o;
    env.raw = params;
    env.responder = PermissionResponder(std::move(request));
    // A refused send drops the envelope, whose responder answers "cancelled".
    (void)permissions.send(std::move(env));
}

}  // namespace kd
