/*
 * Looks up library functions at run time through the dynamic loader, and asks it whether a library
 * is loaded.
 */
#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kd {

void* bind_library_function(const char* soname, const char* symbol) {
    void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    void* fn = h ? ::dlsym(h, symbol) : nullptr;
    if (!fn) {
        std::fprintf(stderr, "kelvra-dunvik: cannot use %s from %s: %s\n", symbol, soname, ::dlerror());
        std::fflush(stderr);
        std::abort();
    }
    return fn;
}

bool library_loaded(const char* soname) {
    // RTLD_NOLOAD loads nothing, but a successful call adds a reference, which dlclose gives back.
    void* h = ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

}  // namespace kd
