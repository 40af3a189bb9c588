// Helpers shared by the files of the fs module; not part of its interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"
#include "remote/remote.h"

namespace kd::fs_detail {

// The system's text for a failed file-system call, in the form the rest of the
// program uses ("No such file or directory (os error 2)").
std::string os_error(const std::error_code& ec);
Error os_error_result(const std::error_code& ec);

// A path holding a NUL byte would be cut short by every system call (and by the
// ssh argument vector), silently naming another file.
Result<void> check_path(std::string_view path);

// One shell line on the target with the 120-second limit; output as text.
Result<std::string> run_step(const Target& t, const std::string& line);
// The same, with the output kept as raw bytes (file contents, whose length must
// be judged before any text conversion).
Result<std::string> run_step_bytes(const Target& t, const std::string& line);

// The remote parent folder to create before a write: the part before the last
// "/" when that "/" is not the first character, else nothing.
std::string remote_parent(const std::string& path);

// A shell function for remote copies, put before the line that uses it:
// `kd_fits SRC FOLDER` ends the line with no_room_text when SRC takes more
// room (du: its data, holes left out) than FOLDER's file system has free (df);
// when either cannot tell, the copy goes ahead.
std::string remote_fits_function();

// Paths as text: file-system names with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::string& native);

}  // namespace kd::fs_detail

namespace kd::fs_detail {

// Refuses a folder copy whose destination lies inside (or is) its source.
Result<void> refuse_copy_into_itself(const std::string& src, const std::string& dest);

}  // namespace kd::fs_detail
