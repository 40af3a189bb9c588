// The local half of the one writer for files the user or the agent owns
// (workspace saves, the agent's MCP file and its backups, service settings,
// exports). A file is replaced whole: the bytes go to a temporary file beside
// the file that is finally written, which is renamed over it once complete, so
// a reader sees the old file or the new one. A link is written through to the
// file it names and stays a link; the replaced file keeps its mode and owner;
// a new file gets what the umask allows. Blocking; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

struct UserFileOptions {
    // A new file takes this file's mode (a backup or a copy of it), when it
    // exists, instead of the umask's.
    std::string mode_of;
    // Permission bits the written file may keep at most: 0600 for a backup or
    // a copy of a file that holds secrets.
    unsigned max_mode = 07777;
    // Refuse to replace an existing file (a backup under a name just chosen).
    bool exclusive = false;
    // Create missing parent folders (under the umask); a save path the user
    // chose in a dialog names a folder that exists, or the save fails.
    bool make_parents = true;
};

Result<void> write_user_file_local(const std::string& path, std::string_view bytes, const UserFileOptions& opts = {});

// The file a path finally names once every link in its last component is
// followed (a dangling link names the file it would create).
Result<std::string> follow_links_local(const std::string& path);

}  // namespace kd
