// Started by the update test: the first run restarts itself through
// restart_program; the restarted run prints its pid and arguments.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "commands/update/update.h"
#include "lib/states.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
    if (std::getenv("KD_PROBE_RESTARTED")) {
        std::printf("restarted pid=%d args=", static_cast<int>(::getpid()));
        for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? "," : "", argv[i]);
        std::printf("\n");
        return 0;
    }
    std::printf("first pid=%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    ::setenv("KD_PROBE_RESTARTED", "1", 1);
    kd::HeadlessApp app;
    auto r = kd::restart_program(app, kd::current_exe().value_or(argv[0]));
    std::fprintf(stderr, "restart failed: %s\n", r.error().text.c_str());
    return 3;
}
