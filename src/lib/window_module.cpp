// The window module's entry (built only into kelvra-dunvik-window.so; the
// version script cmake/window_module.map exports this symbol alone, so the
// module's copies of the libraries never mix with the program's).
#include "lib/entry.h"
#include "shell/version.h"

extern "C" [[noreturn]] void kd_window_main(const char* program_version) {
    kd::adopt_program_version(program_version);
    kd::run();
}
