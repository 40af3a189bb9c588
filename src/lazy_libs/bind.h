// Private to lazy_libs: forwards a call of `name` to the library's own
// function, bound once on the first call.
#pragma once

#include "platform/lazy_library.h"

#define KD_LAZY_CALL(soname, name, ...)                                                                   \
    do {                                                                                                  \
        static const auto fn = reinterpret_cast<decltype(&::name)>(::kd::bind_library_function(soname, #name)); \
        return fn(__VA_ARGS__);                                                                           \
    } while (0)
