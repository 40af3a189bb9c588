// Loading a shared object that ships beside the program and finding one entry
// point in it. The windowed mode lives in such a module so that the helper
// modes never map GTK, WebKit or their dependencies.
#pragma once

#include <string>

#include "platform/result.h"

namespace kd {

// Opens `file_name` from the folder of the running executable and returns the
// address of `symbol` in it. The module stays loaded for the process's life.
Result<void*> load_module_entry(const std::string& file_name, const char* symbol);

}  // namespace kd
