// Writing a new file beneath a folder without leaving it: every folder below
// `root` is opened (or made) without following a link, so a link planted in
// the folder cannot carry the write elsewhere. The file appears whole (written
// under a temporary name, then renamed without replacing anything) and never
// takes the place of an existing entry. Blocking; callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kd {

// Tries names(0), names(1), … (at most `attempts`) until one is free and
// returns the full path of the file written. Errors: "Failed to create dir: …",
// "Failed to write file: …" (with the system's text) and
// "upload path leads through a link: {folder}".
Result<std::string> write_new_file_beneath(const std::string& root, const std::vector<std::string>& folders,
                                           const std::function<std::string(unsigned)>& names, unsigned attempts,
                                           std::string_view bytes);

}  // namespace kd
