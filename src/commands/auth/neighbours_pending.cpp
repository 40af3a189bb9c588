// Weak stand-ins for the neighbours of neighbours.h; each owning area's own
// definition takes precedence at link time.
#include "commands/auth/neighbours.h"

#define KD_PENDING __attribute__((weak))

namespace kd {

// Filled by the sandbox area; without it every error passes unchanged.
KD_PENDING std::string sandbox_connect_error(const Target&, const std::string& error) { return error; }
// Filled by the agent conversation area (skills).
KD_PENDING Result<void> refresh_skills_for_target(const Target&) { return {}; }

}  // namespace kd
