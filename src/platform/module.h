// Loading a shared object that ships beside the program and finding one entry
// point in it. The windowed mode lives in such a module so that the helper
// modes never map GTK, WebKit or their dependencies.
//
// The program and its module are one pair: an update replaces both, and a
// start never sees a new program with an old module or the reverse. The one
// step that switches pairs is the rename of the new executable over the old.
// Before it, the new module waits under a hidden name that carries the new
// executable's file identity (its inode, which the rename keeps); after it,
// that module is renamed into place, and should the process die in between,
// the next start of the new executable finds its module by that name and
// finishes the job. Callable from any thread; blocking.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

// Opens `file_name` from the folder of the running executable and returns the
// address of `symbol` in it, first finishing an update whose module still
// waits for this executable. The module stays loaded for the process's life.
Result<void*> load_module_entry(const std::string& file_name, const char* symbol);

// A new executable and module written beside the installed ones, not yet in use.
struct StagedModulePair {
    std::string exe;          // where the executable goes
    std::string exe_staged;   // the new executable, under its temporary name
    std::string module;       // where the module goes
    std::string module_staged;
};

// Writes both files beside `exe` (durably), removing what an earlier
// interrupted update left there. Nothing a start sees changes.
Result<StagedModulePair> stage_module_pair(const std::string& exe, std::string_view exe_bytes,
                                           const std::string& module_file, std::string_view module_bytes);
// Switches pairs: renames the executable, then the module. An error means the
// old pair is still in place (the staged files are removed); once the first
// rename is done, the call succeeds even if the second waits for the next start.
Result<void> commit_module_pair(const StagedModulePair& staged);
void discard_module_pair(const StagedModulePair& staged);

// The path the executable `exe` loads its module `file_name` from, after
// moving into place a module an update left waiting for this executable.
std::string module_path_for(const std::string& exe, const std::string& file_name);

}  // namespace kd
