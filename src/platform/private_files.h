// Files only this user may see or swap: a private folder (created 0700, its
// owner and kind checked on every use) and reads that never follow a link, for
// caches whose contents are handed back as if they were ours. Also the size and
// modification time of a file with the time's full precision. Callable from any
// thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace kd {

// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::string> user_cache_dir();
// Creates `path` (and missing parents, 0700) and checks that it is a folder,
// not a link, owned by this user and closed to others.
Result<void> ensure_private_dir(const std::string& path);
// Reads a regular file without following a link at its last component; at most
// `limit` bytes (more is an error).
Result<std::string> read_file_no_follow(const std::string& path, std::size_t limit);

struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;  // 0 for times before the epoch
};
std::optional<FileStamp> file_stamp(const std::string& path);

}  // namespace kd
