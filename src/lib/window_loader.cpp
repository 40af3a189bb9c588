// The program's side of the windowed mode: load the window module and jump in.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/entry.h"
#include "platform/module.h"
#include "shell/version.h"

namespace kd {

void windowed_main() {
    auto entry = load_module_entry(window_module_file, window_module_entry);
    if (!entry) {
        std::fprintf(stderr, "kelvra-dunvik: cannot load the window module: %s\n", entry.error().text.c_str());
        std::exit(1);
    }
    // The module answers with this executable's version: an update replaces the
    // executable, whose field is the one that counts.
    const std::string version(program_version());
    reinterpret_cast<void (*)(const char*)>(*entry)(version.c_str());
    std::abort();  // the windowed application ends the process itself
}

}  // namespace kd
