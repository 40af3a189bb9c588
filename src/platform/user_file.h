// The local half of the one writer for files the user or the agent owns
// (workspace saves, the agent's MCP file and its backups, service settings,
// exports). A file is replaced whole: the bytes go to a temporary file beside
// the file that is finally written, which is renamed over it once complete, so
// a reader sees the old file or the new one. A link is written through to the
// file it names and stays a link; the replaced file keeps its mode and owner;
// a new file gets what the umask allows; a FIFO, socket or device is never
// replaced. Blocking; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

// A save of a file that was read, refused because the disk no longer holds
// what was read (another program wrote it, or it is gone); nothing was written.
inline constexpr std::string_view file_changed_text = "the file changed on disk since it was read";
// A save of a file that was read, refused because its folder is gone (renamed,
// moved or removed): saving never makes that folder again.
inline constexpr std::string_view folder_missing_text = "the folder this file was in no longer exists";
// The identity of a path that names nothing (a dangling link included): what a
// save of a file that is still to be made expects.
inline constexpr std::string_view absent_identity = "-";
// What a save expects once the user, asked, chose to replace whatever the disk
// holds where its identity could not be told: any file there, or none.
inline constexpr std::string_view any_identity = "*";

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
    // A save of a file that was read: the identity (file_identity_local) it
    // had then, or any_identity. Unless the file still has it, the write is
    // refused with file_changed_text; a missing folder is folder_missing_text.
    std::optional<std::string> expect_identity;
};

// Answers the identity of the file as written (file_identity_local).
Result<std::string> write_user_file_local(const std::string& path, std::string_view bytes,
                                          const UserFileOptions& opts = {});

// What the disk holds at a path, as one word that changes whenever its
// contents may have (see file_identity_text): a regular file, or the one a
// link names; absent_identity when nothing is there. A folder gives EISDIR,
// anything else not_regular_file_text.
Result<std::string> file_identity_local(const std::string& path);

// The file a path finally names once every link in its last component is
// followed (a dangling link names the file it would create).
Result<std::string> follow_links_local(const std::string& path);

// Copies a regular file (or the one a link names) to `dest` with its mode,
// keeping its holes: only the parts that hold data are written. Anything but
// a regular file is refused, as is a file that cannot fit in the free space
// of dest's folder, before anything is written. `replace` allows an existing
// dest to be replaced.
inline constexpr std::string_view no_room_text = "not enough free space for the copy";
Result<void> copy_file_local(const std::string& src, const std::string& dest, bool replace);
// The bytes a file takes on disk (its allocated blocks, holes left out), or an
// error as open_regular_file gives it.
Result<std::uint64_t> allocated_bytes_local(const std::string& path);
// The bytes free for an ordinary user in the file system holding `folder`.
Result<std::uint64_t> free_bytes_local(const std::string& folder);

}  // namespace kd
