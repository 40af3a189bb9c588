// The front end's container sandbox commands. Each reads its arguments and
// runs the sandbox core on the blocking pool; a failed blocking job answers
// "sandbox {words} task failed: …".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {

struct Invocation;

namespace commands {
Result<Json> sandbox_engine_status(Invocation& inv);
Result<Json> sandbox_detect(Invocation& inv);
Result<Json> sandbox_list(Invocation& inv);
Result<Json> sandbox_propose_name(Invocation& inv);
Result<Json> sandbox_create(Invocation& inv);
Result<Json> sandbox_start(Invocation& inv);
Result<Json> sandbox_stop(Invocation& inv);
Result<Json> sandbox_delete(Invocation& inv);
Result<Json> sandbox_list_mounts(Invocation& inv);
Result<Json> sandbox_add_mount(Invocation& inv);
Result<Json> sandbox_remove_mount(Invocation& inv);
Result<Json> sandbox_config_aliases(Invocation& inv);
}  // namespace commands

}  // namespace kd
