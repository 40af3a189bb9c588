// Permission requests of the agent ("session/request_permission"): the
// connection's handler packs each into an envelope for the session actor, on
// the reader thread and so in the agent's order. The request travels in the
// envelope's responder and is answered, without a time limit, with the outcome
// the actor sends; a responder dropped unsent answers "cancelled".
#pragma once

#include <optional>
#include <string>

#include "acp/connection.h"
#include "platform/json_util.h"
#include "platform/runtime.h"

namespace kd {

// The request's answer for an outcome from the front end: the selected option
// when it is {"kind": "selected", "optionId": text}, "cancelled" otherwise.
Json permission_answer(const std::optional<Json>& outcome);

// Answers one permission request once.
class PermissionResponder {
public:
    PermissionResponder() = default;
    explicit PermissionResponder(IncomingRequest request) : m_request(std::move(request)) {}
    PermissionResponder(PermissionResponder&&) noexcept = default;
    PermissionResponder& operator=(PermissionResponder&& o) noexcept;
    ~PermissionResponder();

    void send(const std::optional<Json>& outcome);
    explicit operator bool() const { return m_request.has_value(); }

private:
    std::optional<IncomingRequest> m_request;
};

struct PermissionEnvelope {
    std::string tool_call_id;
    std::string title;
    Json kind;     // a text, or null when absent or of another type
    Json options;  // the option objects as sent; null unless a list
    Json raw;      // the whole request parameters
    PermissionResponder responder;
};

// Runs on the connection's reader thread; waits only while the channel is full.
void handle_request_permission(Sender<PermissionEnvelope>& permissions, const Json& params, IncomingRequest request);

}  // namespace kd
