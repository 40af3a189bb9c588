// The agent's MCP configuration: one global `mcp.json` under the user's home
// folder and an optional one per workspace, on the local machine or an SSH host
// (`Target`). Loading tolerates comments and repairs an unparsable file into an
// empty document after saving its text as "mcp.json.bak.<ms>"; saving writes
// only when the document changed, and every rewrite replaces the file whole
// (a temporary file in the same folder, then a rename), so a dropped
// connection or a crash never leaves a truncated file.
//
// Every operation is blocking (SSH steps run shell lines with a 120-second
// limit) and keeps no state; call it from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dunvikai_config/dunvikai_config.h"
#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

using Workspace = std::optional<std::string>;

// The loaded file: the document (an object whose "mcpServers" is an object)
// and the file's text as read, comments included.
struct McpConfig {
    Json document;
    std::string source;
};

bool mcp_config_exists(const Target& t, const Workspace& ws);
// Locally any failure reads as the empty text; on SSH a failed run is the error.
Result<std::string> read_mcp_config_text(const Target& t, const Workspace& ws);
Result<McpConfig> load_mcp_config(const Target& t, const Workspace& ws);
Result<void> save_mcp_config(const Target& t, const Workspace& ws, const Json& document, const std::string& source);
Result<void> write_mcp_config_text(const Target& t, const Workspace& ws, std::string_view text);

// Shell texts of the file and its folder on an SSH host ($HOME-based for the
// global file, the quoted workspace otherwise).
std::string remote_mcp_config_path(const Workspace& ws);
std::string remote_settings_dir(const Workspace& ws);
std::string mcp_config_display_path(const Target& t, const Workspace& ws);

bool entry_has_hosted_url(const Json& entry);
// Removes one member; the object's last member moves into its place.
void remove_member_moving_last(Json& object, const std::string& name);

// Removes the hosted-URL entries of the file named by (t, ws), keeping the old
// text first as "mcp.json.bak.<ms>" beside it so that a hand-made entry and its
// key are never lost. A missing file or one without such entries is untouched.
Result<void> reconcile_mcp_config(const Target& t, const Workspace& ws);

// Saves `text` as a backup "mcp.json.bak.<ms>[-n]" in the settings folder,
// unless a backup there already holds it; returns the backup's path.
Result<std::string> backup_mcp_config(const Target& t, const Workspace& ws, std::string_view text);

// A file that is there and yields no servers because it cannot be read: it
// is unreadable, not UTF-8, or not JSON once comments are removed. Its text is
// kept first (backup_mcp_config), so that nothing written later loses it.
struct McpConfigDamage {
    std::string backup;  // the backup's path; empty when none could be made
};
// `text` is what read_mcp_config_text gave for (t, ws); none when the file is
// missing, blank or parses.
std::optional<McpConfigDamage> mcp_config_damage(const Target& t, const Workspace& ws, std::string_view text);

// Writes the workspace's own file as a copy of the global one (`text`).
Result<void> seed_workspace_mcp_config(const Target& t, const std::string& workspace, std::string_view text);

}  // namespace kd
