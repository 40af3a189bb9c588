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

struct stat;

namespace kd {

std::optional<std::string> profile_dir();
std::optional<std::string> local_data_dir();
std::optional<std::string> roaming_data_dir();
std::string temp_dir();
// The running executable's full path, if the system can tell.
std::optional<std::string> current_exe();

// What every read of contents answers for anything that is not a regular file
// (or a link to one): a FIFO, a socket, a device. Such a path is refused before
// it is opened: opening a FIFO waits for a writer, opening a device may act.
inline constexpr std::string_view not_regular_file_text = "not a regular file";
// Opens a regular file, or the one a link names, to read it; a folder gives
// EISDIR and anything else not_regular_file_text. The caller closes the
// descriptor; `st` (optional) receives the opened file's status.
Result<int> open_regular_file(const std::string& path, struct stat* st = nullptr);

// Reads a whole file. Errors carry the system's text.
Result<std::string> read_file(const std::string& path);
// Reads at most `limit` bytes; `*over` tells whether the file held more.
Result<std::string> read_file_bounded(const std::string& path, std::size_t limit, bool* over);
// Reads at most `count` bytes from `offset` of a regular file, and the file's
// size and identity (file_identity_text) as they were when it was opened; past
// the end the bytes are empty.
struct FilePart {
    std::string bytes;
    std::uint64_t size = 0;
    std::string identity;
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

// What a regular file's status says of its contents, as one word: size,
// modification time to the nanosecond, and which file it is (device and
// inode, so a file replaced by another of the same size and time differs).
// Two reads of a file that nobody changed give the same word.
std::string file_identity_text(const struct stat& st);

std::string parent_path(std::string_view path);
std::string join_path(std::string_view a, std::string_view b);

}  // namespace kd
