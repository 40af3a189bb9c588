// Roles whose module is not part of this build yet. Each ends the process with
// a clear message and a non-zero status; the module that implements a role
// removes its function from here.
#include <cstdio>
#include <cstdlib>

#include "lib/entry.h"

namespace kd {

[[noreturn, maybe_unused]] static void not_available(const char* what) {
    std::fprintf(stderr, "kelvra-dunvik: %s is not available in this build\n", what);
    std::exit(2);
}

}  // namespace kd
