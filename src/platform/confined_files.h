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

// The kinds of failure, each followed by its detail: the system's text, or
// the folder that is a link. The page words each kind for the user.
inline constexpr std::string_view confined_dir_failed = "Failed to create dir: ";
inline constexpr std::string_view confined_write_failed = "Failed to write file: ";
inline constexpr std::string_view confined_through_link = "upload path leads through a link: ";

// Tries names(0), names(1), … (at most `attempts`) until one is free and
// returns the full path of the file written, or one of the failures above.
Result<std::string> write_new_file_beneath(const std::string& root, const std::vector<std::string>& folders,
                                           const std::function<std::string(unsigned)>& names, unsigned attempts,
                                           std::string_view bytes);

}  // namespace kd
