#include "platform/module.h"

#include <dlfcn.h>

#include "platform/paths.h"

namespace kd {

Result<void*> load_module_entry(const std::string& file_name, const char* symbol) {
    auto exe = current_exe();
    if (!exe) return Error("cannot tell where the program is");
    std::string path = join_path(parent_path(*exe), file_name);
    // Lazy binding: most of GTK's functions are never called by a given start.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return Error(why ? why : "cannot load " + path);
    }
    void* entry = ::dlsym(handle, symbol);
    if (!entry) return Error(path + " has no entry " + symbol);
    return entry;
}

}  // namespace kd
