// Small process and file helpers several areas share. None keeps state and none
// reports an error: each absorbs its failures (fewer results, none, or nothing).
// All may be called from any thread; the ones that run programs block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace kd {

// The user's PATH folders as a login shell sets them up, followed by the usual
// per-user bin folders. (Windows reads the user's and the machine's PATH from the
// registry; the login shell's PATH is the Linux counterpart, independent of this
// process's own environment.) Entries are returned as found, duplicates kept.
std::vector<std::string> registry_path_dirs();
// Splits a PATH-style value at `sep`, trimming each piece and dropping empty ones.
std::vector<std::string> split_path_list(std::string_view value, char sep);

// The first entry named `name` (exact bytes) that is not a real folder, searched
// in `root` and two levels of folders below it; matches of a folder are found
// before any of its subfolders, and the subfolder found last is searched first.
std::optional<std::string> find_file_shallow(const std::string& root, std::string_view name);

// True when a component of the path is "WindowsApps" under ASCII case folding.
// No Linux install lives in such a folder; the test is kept for the update
// commands, which refuse to update a store-managed copy.
bool path_in_windows_apps(std::string_view path);

// kill_process_tree (platform/process.h) ends a process and all its
// descendants: taskkill /T on Windows, here the process group plus any
// descendant that left it.

}  // namespace kd
