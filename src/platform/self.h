// This process's own command line, as the system holds it (the restart after
// an update starts the new executable with the same arguments).
#pragma once

#include <string>
#include <vector>

namespace kd {

// argv, program name first; empty when the system cannot tell.
std::vector<std::string> current_args();

}  // namespace kd
