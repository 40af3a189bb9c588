// The relay area's native side: what the host keeps of each remote
// participant (workspace, target, what the host granted it, tool mode),
// the folder tree and uploads it serves them, and the Office bridges of their
// add-ins (start, stop, the front end's answers to relayed Office commands).
// The front end holds the relay connection; nothing here talks to the relay.
// A participant's rights are decided by rights_of alone, and applied again
// to every participant of a room whenever the host changes anything. The state
// commands run on the main loop and only touch RelayState; the
// folder tree and uploads copy what they need under its lock and do their
// file work on the blocking pool, on the participant's workspace target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.h"
#include "relay/relay_state.h"

namespace kd::relay {

// Fixed texts of this area.
inline constexpr std::string_view invalid_tool_mode = "Invalid tool mode: ";
inline constexpr std::string_view client_not_found = "Client not found";
inline constexpr std::string_view no_relay_session = "No relay session for client ";
inline constexpr std::string_view remote_edits_disabled = "remote_edits_disabled";
inline constexpr std::string_view not_granted = "not_granted";
inline constexpr std::string_view missing_file_name = "Missing fileName";
inline constexpr std::string_view missing_content = "Missing content";
inline constexpr std::string_view uploads_need_edits =
    "This device paired with remote edits disabled, so it cannot upload files.";
inline constexpr std::string_view invalid_upload_name = "invalid upload file name: ";
inline constexpr std::string_view target_not_relative = "upload target path must be relative to the workspace";
inline constexpr std::string_view target_has_control = "upload target path may not contain control characters";
inline constexpr std::string_view target_has_dots = "upload target path may not contain '..'";
inline constexpr std::string_view hidden_upload_part = "uploads may not go into or create hidden entries: ";
inline constexpr std::string_view upload_too_large = "file is too large to upload (>64 MB)";
inline constexpr std::string_view bad_base64 = "Failed to decode base64: ";
// Details of a remote write's failures (after confined_files.h's kinds).
inline constexpr std::string_view upload_outside = "upload path leads outside the workspace";
inline constexpr std::string_view upload_cut_short = "the transfer was cut short";
inline constexpr std::string_view upload_no_free_name = "no free name";
inline constexpr std::string_view upload_cannot_create = "cannot create the file";
inline constexpr std::string_view default_workspace_name = "Workspace";
inline constexpr std::string_view participant_left = "the participant left before its Office bridge started";

std::optional<ToolMode> parse_tool_mode(std::string_view wire);
std::string_view tool_mode_wire_name(ToolMode mode);
// What a participant may do, decided in this one place from what the host
// set: its switch for the room ("allow remote edits"), its grant for the
// participant (none named: the least) and the participant's own mode.
struct Rights {
    ToolMode ceiling = ToolMode::read_only;  // the highest mode it may choose
    ToolMode mode = ToolMode::read_only;     // its mode, held within the ceiling
    bool edits = false;                      // the host's switch
    bool may_upload = false;                 // edits on and a grant above read-only
};
Rights rights_of(const RemoteClient& client, const RelayRoom& room);

// The last component of a path as text (invalid UTF-8 replaced), or
// "Workspace" for a path without one.
std::string display_name(const std::string& path);

// Folder tree for a participant: the workspace's entries down to max_depth
// (its own entries are level 0), at most max_items nodes in all. Values above
// the caps are lowered to them.
struct FolderTreeLimits {
    std::uint64_t max_depth = 3;
    std::uint64_t max_items = 100;
};
inline constexpr std::uint64_t folder_tree_depth_cap = 8;
inline constexpr std::uint64_t folder_tree_items_cap = 2000;
bool skip_tree_name(std::string_view name);
// The list of nodes {name, type, children?}; an unreadable or missing folder
// gives an empty list.
Json folder_tree_on_target(const Target& t, const std::string& root, FolderTreeLimits limits);

// Where an upload goes, checked before anything is decoded or written.
struct UploadPlan {
    std::vector<std::string> folders;  // below the workspace folder
    std::string name;
};
// file_name and target_path as received (target_path absent when not text).
Result<UploadPlan> plan_upload(const std::string& file_name, const std::optional<std::string>& target_path);
// Writes the bytes as a new file under root: no link is followed on the way,
// missing folders are made, an existing name gets " (1)", " (2)" … before its
// extension. Returns the full path written.
Result<std::string> write_upload_on_target(const Target& t, const std::string& root, const UploadPlan& plan,
                                           std::string_view bytes);

}  // namespace kd::relay

namespace kd::commands {

Result<Json> relay_client_joined(Invocation& inv);
Result<Json> relay_client_left(Invocation& inv);
Result<Json> relay_set_tool_mode(Invocation& inv);
Result<Json> relay_get_client_mode(Invocation& inv);
Result<Json> relay_set_client_grant(Invocation& inv);
Result<Json> relay_set_remote_edits(Invocation& inv);
Result<Json> relay_get_workspace_name(Invocation& inv);
Result<Json> relay_get_folder_tree(Invocation& inv);
Result<Json> relay_handle_upload(Invocation& inv);

Result<Json> relay_office_bridge_start(Invocation& inv);
Result<Json> relay_office_bridge_stop(Invocation& inv);
Result<Json> relay_office_command_result(Invocation& inv);
// The relay endpoint the page connects to (the same the page's policy admits).
Result<Json> relay_endpoint(Invocation& inv);

}  // namespace kd::commands

namespace kd::relay {

// Makes agent_start accept exactly the launch records of live bridges.
void install_office_bridge_check();
// Stops every Office bridge and ends every reverse forward (the program's exit).
void end_all_at_exit(RelayState& state);

}  // namespace kd::relay
