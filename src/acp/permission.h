// Permission requests of the agent ("session/request_permission"): the
// connection's handler packs each into an envelope for the session actor and
// waits, without a time limit, for the outcome that comes back on the
// envelope's responder; a dropped responder answers "cancelled".
#pragma once

#include <string>

#include "acp/connection.h"
#include "platform/json_util.h"
#include "platform/runtime.h"

namespace kd {

struct PermissionEnvelope {
    std::string tool_call_id;
    std::string title;
    Json kind;     // null when absent
    Json options;  // the option objects as sent
    Json raw;      // the whole request parameters
    OneshotSender<Json> responder;
};

// The request's answer for an outcome from the front end: the selected option
// when it is {"kind": "selected", "optionId": text}, "cancelled" otherwise.
Json permission_answer(const std::optional<Json>& outcome);

// Runs on a task of its own per request.
void handle_request_permission(Sender<PermissionEnvelope>& permissions, const Json& params, IncomingRequest request);

}  // namespace kd
