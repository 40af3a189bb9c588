/*
 * Answers list_ssh_hosts with one row per entry of ssh_config_hosts; an entry without a hostname
 * carries null, so both keys are present in each row.
 */
#include "lib/builtin_commands.h"

#include <nlohmann/json.hpp>

#include "session/session.h"

namespace kd::commands {

Result<Json> list_ssh_hosts(Invocation&) {
    Json out = Json::array();
    for (auto& h : ssh_config_hosts()) {
        Json row = Json::object();
        row["name"] = h.name;
        row["hostname"] = h.hostname ? Json(*h.hostname) : Json(nullptr);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kd::commands
