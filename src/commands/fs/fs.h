// Workspace files on any target: listing, whole-file contents, path operations,
// copy-in from this computer and attachment import.
//
// The operations are a typed core that knows nothing of JSON; the command
// handlers at the bottom read arguments, run one operation on the blocking pool
// through the dispatcher's target step and shape the reply. Locally the file
// system is used directly; on an SSH host every step is one POSIX shell line
// whose paths all go through shell_quote. Every operation blocks and shares no
// state (the attachment counter excepted), so any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

struct Invocation;

// Whole files travel in memory: exactly this many bytes are allowed.
inline constexpr std::uint64_t max_file_bytes = 67108864;
// Remote base64 writes are bounded on the text: max_file_bytes * 4 / 3, rounded down.
inline constexpr std::uint64_t max_remote_base64_chars = 89478485;
// Reads and folder operations on an SSH host.
inline constexpr std::uint64_t remote_step_seconds = 120;

inline constexpr std::string_view too_large_for_editor = "file is too large to open in the editor (>64 MB)";
inline constexpr std::string_view too_large_to_preview = "file is too large to preview (>64 MB)";
inline constexpr std::string_view too_large_to_import = "file is too large to import (>64 MB)";
inline constexpr std::string_view too_large_to_upload = "file is too large to upload (>64 MB)";
inline constexpr std::string_view not_valid_utf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view destination_exists = "destination already exists";
inline constexpr std::string_view source_has_no_name = "source has no file name";
inline constexpr std::string_view name_has_dots = "a path cannot have \"..\" as a component";
inline constexpr std::string_view name_is_empty = "a name cannot be empty or \".\"";

struct FsEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool operator==(const FsEntry&) const = default;
};

// Listing: one level, folders first, then by Unicode lower-case name.
bool skip_listing_name(std::string_view name, bool include_hidden);
Result<std::vector<FsEntry>> list_dir_on_target(const Target& t, const std::string& path, bool include_hidden);
// Several folders at once, each as list_dir_on_target would list it, with one
// remote command on SSH (the tree's poll costs one connection, not one per
// open folder). A folder that cannot be listed has its error in its place; the
// whole call fails only when the target cannot be reached.
struct FolderListing {
    std::string path;
    Result<std::vector<FsEntry>> entries;
};
// The tree's poll: those folders and, in the same call, what the disk holds
// at each of `files` (file_identity_local; kd_id on SSH), so the editor can
// tell which of its open files changed without reading any of them.
struct FileIdentity {
    std::string path;
    Result<std::string> identity;
};
struct TreeListing {
    std::vector<FolderListing> folders;
    std::vector<FileIdentity> files;
};
struct TreeQuery {
    std::vector<std::string> folders;
    bool include_hidden = false;
    std::vector<std::string> files;
};
Result<TreeListing> list_tree_on_target(const Target& t, const TreeQuery& query);
// The tree's poll, kept on this side so that an idle page is not woken: a
// listing asked with a watch key is listed again every tree_poll_period on the
// blocking pool (one at a time per key), and `changed` runs once when what it
// finds differs from what the page was last given (a folder's entries, an
// error, an open file's identity). Then the key rests until the page lists
// again with it, which makes that listing the one compared with. Any thread.
inline constexpr std::chrono::milliseconds tree_poll_period{2000};
bool same_tree(const Result<TreeListing>& a, const Result<TreeListing>& b);
class TreeWatches {
public:
    using List = std::function<Result<TreeListing>(const Target&, const TreeQuery&)>;
    TreeWatches(std::chrono::milliseconds period, List list);
    ~TreeWatches();
    TreeWatches(const TreeWatches&) = delete;
    TreeWatches& operator=(const TreeWatches&) = delete;

    void watch(const std::string& key, const Target& t, TreeQuery query, Result<TreeListing> given,
               std::function<void()> changed);
    void unwatch(const std::string& key);
    std::size_t size() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m;
};
// The program's own, polling with list_tree_on_target; never destroyed.
TreeWatches& tree_watches();
inline constexpr std::string_view tree_changed_event = "fs://tree_changed";

// The order used by every listing (stable: equal keys keep the given order).
void sort_listing(std::vector<FsEntry>& entries);

// Whole-file contents. Writes replace the file atomically: the old contents
// stay whole until the new ones are complete.
Result<std::string> read_text_on_target(const Target& t, const std::string& path);
Result<std::string> read_base64_on_target(const Target& t, const std::string& path);
// A part of a text file: the characters that begin in [offset, offset +
// length), each whole (a character begun before offset is left to the range
// before), so ranges asked from one reply's end onwards tile the file and no
// reply holds more than about `length` bytes. Refused as read_text_on_target
// refuses: over max_file_bytes, or not UTF-8 within the range.
struct TextRange {
    std::string text;
    std::uint64_t start = 0;  // the byte offset of the text's first byte
    std::uint64_t end = 0;    // the byte offset just past it: the next range's offset
    std::uint64_t size = 0;   // the file's size in bytes when it was read
    std::string identity;     // what the disk held when the read began (file_identity_local)
};
Result<TextRange> read_text_range_on_target(const Target& t, const std::string& path, std::uint64_t offset,
                                            std::uint64_t length);
Result<void> write_bytes_on_target(const Target& t, const std::string& path, std::string_view bytes);
// The editor's save of a file it read: see save_user_file (no folder is made,
// a changed file is refused); answers the identity of the file as written.
Result<std::string> save_opened_file_on_target(const Target& t, const std::string& path, std::string_view bytes,
                                               const std::string& expected);
Result<void> write_base64_on_target(const Target& t, const std::string& path, std::string_view base64);

// Path operations. Creating a file, renaming and copying refuse an existing
// destination; creating a folder is not recursive; removing is.
Result<void> create_file_on_target(const Target& t, const std::string& path);
Result<void> create_dir_on_target(const Target& t, const std::string& path);
Result<void> remove_path_on_target(const Target& t, const std::string& path);
Result<void> rename_path_on_target(const Target& t, const std::string& from, const std::string& to);
Result<void> copy_path_on_target(const Target& t, const std::string& src, const std::string& dest);
// Local folder-tree copy: links inside are skipped, existing files replaced,
// holes kept. Refused before anything is written when the tree holds a FIFO,
// socket or device, or does not fit in the free space where it goes.
Result<void> copy_recursive(const std::string& src, const std::string& dest);

// Copy-in of a file or folder of this computer into a folder of the target;
// never refuses an existing destination. An empty dest_name means src's own name.
Result<void> copy_in_to_target(const Target& t, const std::string& src, const std::string& dest_dir,
                               const std::string& dest_name);
// The SSH half of copy-in: remote path = "{remote_dir}/{name}".
Result<void> upload_to_target(const Target& t, const std::string& local_path, const std::string& remote_dir,
                              const std::string& name);

// Attachments stored under ".kelvra-dunvik/attachments/{stamp}/{name}".
struct ImportedAttachment {
    std::string path;  // relative to the workspace, "/"-separated
    std::string name;  // the cleaned name
};
std::string clean_attachment_name(std::string_view name);
std::string attachment_guide(std::string_view base_url);
// `base_url` fills the guide for the agent (the portal's base address).
Result<ImportedAttachment> import_attachment_on_target(const Target& t, const std::string& workspace,
                                                       const std::string& name, std::string_view contents_b64,
                                                       std::string_view base_url);

}  // namespace kd

namespace kd::commands {

Result<Json> list_dir(Invocation& inv);
Result<Json> list_dirs(Invocation& inv);
Result<Json> unwatch_dirs(Invocation& inv);
Result<Json> read_text_file(Invocation& inv);
Result<Json> read_text_range(Invocation& inv);
Result<Json> read_file_base64(Invocation& inv);
Result<Json> write_text_file(Invocation& inv);
Result<Json> write_file_base64(Invocation& inv);
Result<Json> create_file(Invocation& inv);
Result<Json> create_dir(Invocation& inv);
Result<Json> remove_path(Invocation& inv);
Result<Json> rename_path(Invocation& inv);
Result<Json> copy_path(Invocation& inv);
Result<Json> copy_in(Invocation& inv);
Result<Json> import_attachment(Invocation& inv);
Result<Json> read_clipboard_image(Invocation& inv);

}  // namespace kd::commands
