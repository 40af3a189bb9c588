// The front end's skill commands: on the view's target when it sends one, else
// the session's current target; the work runs on the blocking pool.
#pragma once

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {
struct Invocation;
}

namespace kd::commands {

Result<Json> list_skills(Invocation& inv);
Result<Json> survey_canonical_skills(Invocation& inv);
Result<Json> set_skill_enabled(Invocation& inv);

}  // namespace kd::commands
