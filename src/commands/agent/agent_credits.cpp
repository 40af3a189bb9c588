// The credit ledger on the portal: the account's summary, and the booking of
// credits an agent spent. Neither fails on the portal's behalf: an unreadable
// summary is null and a failed booking only reaches the agent log.
#include "commands/agent/agent_commands.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "acp/notify.h"
#include "auth/portal.h"
#include "lib/http.h"
#include "session/session.h"

namespace kd {

namespace {

// Limits the booking POST as well as the summary read.
constexpr std::uint64_t ledger_read_timeout_secs = 30;

HttpHeaders ledger_headers(const std::string& token) {
    return {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
}

// A body that is not JSON reads as null, which no caller takes for success.
Json body_or_null(const std::string& body) {
    auto j = parse_json(body);
    return j ? std::move(*j) : Json(nullptr);
}

}  // namespace

// Null means there was no usable answer. An object, even an empty one, means the portal confirmed
// the request with "ok": true.
Json fetch_credit_summary(const std::optional<std::string>& token) {
    if (!token || token->empty()) return nullptr;
    auto resp = http_agent(ledger_read_timeout_secs)
                    .send({"GET", portal_base_url() + "/api/desktop/credits", ledger_headers(*token), {}});
    if (!resp || resp->status >= 400) return nullptr;
    Json body = body_or_null(resp->body);
    if (!body.is_object()) return nullptr;
    auto ok = body.find("ok");
    // A status below 400 is not enough: the body must also carry a boolean true under "ok".
    if (ok == body.end() || !ok->is_boolean() || !ok->get<bool>()) return nullptr;
    Json summary = Json::object();
    // A field that is absent or not a number is left out instead of being set to zero, so a reader
    // must expect gaps. Integers come out as doubles.
    for (const char* name : {"total", "used", "remaining"}) {
        auto it = body.find(name);
        if (it != body.end() && it->is_number()) summary[name] = it->get<double>();
    }
    return summary;
}

std::optional<std::string> book_agent_credits(const std::optional<std::string>& token, const std::string& agent_type,
                                              double credits) {
    // A missing token skips the booking silently, while an empty one is reported. That test
    // precedes the amount check, so an empty token with zero credits still gives "not signed in".
    if (!token) return std::nullopt;
    if (token->empty()) return std::string("not signed in");
    // The finite test is needed beside the comparison: NaN <= 0 is false, so NaN would pass, and
    // the JSON library writes NaN and infinity as null.
    if (!std::isfinite(credits) || credits <= 0) return std::nullopt;
    Json booking = Json::object();
    booking["agent_type"] = agent_type;
    booking["credits"] = credits;
    HttpHeaders headers = ledger_headers(*token);
    headers.emplace_back("Content-Type", "application/json");
    auto resp = http_agent(ledger_read_timeout_secs)
                    .send({"POST", portal_base_url() + "/api/desktop/consume-agent-credits", headers, booking.dump()});
    if (!resp) return "consume-agent-credits request failed: " + resp.error().text;
    // Success is judged by the status alone; unlike the summary, the body is read only to word a
    // failure. If it isn't JSON, the portal helper receives null along with the fallback text
    // naming the status.
    if (resp->status >= 400)
        return portal_error_message(body_or_null(resp->body),
                                    "consume-agent-credits failed (HTTP " + std::to_string(resp->status) + ")");
    return std::nullopt;
}

}  // namespace kd

namespace kd::commands {

Result<Json> agent_addon_credits(Invocation& inv) {
    auto token = inv.app.session_state().session_token();
    return run_blocking("addon credits", [token]() -> Result<Json> { return fetch_credit_summary(token); });
}

// The command's result is null whether or not the booking went through, so a caller can't learn
// the outcome from it. The app pointer is captured because the log entry is written from inside
// the task.
Result<Json> agent_consume_credits(Invocation& inv) {
    auto token = inv.app.session_state().session_token();
    std::string agent_type = inv.args.text("agentType");
    double credits = inv.args.number("credits");
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("consume credits", [app, token, agent_type, credits]() -> Result<Json> {
        if (auto failure = book_agent_credits(token, agent_type, credits))
            emit_agent_log(*app, "[credits] consume-agent-credits failed (ignored): " + *failure);
        return Json(nullptr);
    });
}

}  // namespace kd::commands
