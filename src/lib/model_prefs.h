// Reading the user's model preferences at start-up. Every problem (no path, no
// file, bad UTF-8, not exactly one JSON object of texts or nulls) gives an empty
// map, silently: the preferences are a convenience, never a reason to fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acp/agent_state.h"

namespace kd {

ModelPrefs parse_model_prefs(std::string_view text);
ModelPrefs read_model_prefs(const std::optional<std::string>& path);

}  // namespace kd
