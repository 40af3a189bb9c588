// Per-user folders, mapped from the Windows known folders to XDG ones:
// profile -> $HOME, local application data -> ~/.local/share ($XDG_DATA_HOME),
// roaming application data -> ~/.config ($XDG_CONFIG_HOME). Read afresh on
// every call (tests point HOME elsewhere); callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

std::optional<std::string> profile_dir();
std::optional<std::string> local_data_dir();
std::optional<std::string> roaming_data_dir();
std::string temp_dir();
// The running executable's full path, if the system can tell.
std::optional<std::string> current_exe();

// Reads a whole file. Errors carry the system's text.
Result<std::string> read_file(const std::string& path);
// Reads at most `limit` bytes; `*over` tells whether the file held more.
Result<std::string> read_file_bounded(const std::string& path, std::size_t limit, bool* over);
// Reads at most `count` bytes from `offset` of a regular file, and the file's
// size as it was then; past the end the bytes are empty.
struct FilePart {
    std::string bytes;
    std::uint64_t size = 0;
};
Result<FilePart> read_file_part(const std::string& path, std::uint64_t offset, std::size_t count);

enum class Durability { plain, fsync };
// Writes to a unique temporary file beside `path` (a short hidden name of its
// own, ".kd-tmp-" and six characters) and renames it over `path`, so a reader
// sees the old file or the new one, never a torn one. `mode` applies to the new
// file as given (e.g. 0600 for secrets); the umask is not applied to it.
Result<void> write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode = 0644,
                               Durability durability = Durability::fsync);
// The mode a plain new file gets from this process's umask (0666 without it).
unsigned new_file_mode();
// Writes all of `bytes` to `fd`, again after a short write or a signal; 0 or the errno.
int write_all_fd(int fd, std::string_view bytes);
// mkdir -p with the given mode for the folders it creates.
Result<void> create_dirs(const std::string& path, unsigned mode = 0755);

std::string parent_path(std::string_view path);
std::string join_path(std::string_view a, std::string_view b);

}  // namespace kd
