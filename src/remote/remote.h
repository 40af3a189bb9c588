// Targets and the command runner: where a workspace lives (this machine or an
// SSH host) and how one shell line runs there. Every other module reaches a
// target only through these functions.
//
// Locally a line runs through /bin/sh -c (the counterpart of "cmd /C"); on an
// SSH host through the OpenSSH client with the fixed batch options, as
// REMOTE_PATH_EXPORT then `exec /bin/sh -c '<line>'` (remote_line), so the host's
// login shell never parses the line itself, and the remote command ends when
// its connection does. Values placed in a remote line must go through
// shell_quote. Stateless; callable from any thread (callers use the blocking pool).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_util.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/user_file.h"

namespace kd {

struct Target {
    enum class Kind { local, ssh };
    Kind kind = Kind::local;
    std::string host;  // only for ssh

    static Target local() { return {}; }
    static Target ssh(std::string h) { return {Kind::ssh, std::move(h)}; }
    bool is_local() const { return kind == Kind::local; }
    bool is_ssh() const { return kind == Kind::ssh; }
    bool operator==(const Target&) const = default;
};

inline constexpr std::string_view REMOTE_PATH_EXPORT =
    "export PATH=\"$HOME/.local/bin:$HOME/bin:/usr/local/bin:/opt/homebrew/bin:$PATH\"; ";

inline constexpr std::array<std::string_view, 4> ssh_no_multiplex_args = {"-o", "ControlMaster=no", "-o",
                                                                          "ControlPath=none"};
inline constexpr std::array<std::string_view, 14> ssh_args = {
    "-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes",
    "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3",
    "-o", "ControlMaster=no", "-o", "ControlPath=none"};

std::string target_id(const Target& t);
Json target_to_json(const Target& t);
// Strict reader: the detail text on failure is the JSON reader's message.
Result<Target> target_from_json(const Json& v);

// An SSH destination that would be read as an option or split by the remote
// side is refused before any process starts. Empty error text = acceptable.
Result<void> check_ssh_host(std::string_view host);

// The remote line for one shell line: the PATH export, then the line run by
// /bin/sh under a watchdog that ends its process group when the connection ends.
std::string remote_line(std::string_view line);
// The process for one shell line on the target (streams left at defaults).
// Fails only for an SSH host refused by check_ssh_host.
Result<ProcessCommand> target_command(const Target& t, std::string_view line);
// An ssh command line (options, host, then `remote_line` as one argument) for
// the callers that build their own remote lines (agent process, terminal).
Result<ProcessCommand> ssh_command(std::string_view host, std::string_view remote_line);

// The ssh client's own failures (it exits 255 for them), one fixed text per
// kind, followed by ": " and ssh's own line when it gave one. The page words
// each kind in the interface's language; the remote command's own failures
// keep their text.
inline constexpr std::string_view ssh_connection_lost = "the connection to the SSH host was lost";
inline constexpr std::string_view ssh_timed_out = "the SSH host did not answer in time";
inline constexpr std::string_view ssh_unreachable = "the SSH host could not be reached";
inline constexpr std::string_view ssh_login_refused = "the SSH host refused the login";
inline constexpr std::string_view ssh_host_key_changed = "the SSH host's key is not the one on record";

Result<std::string> run_with_timeout(ProcessCommand cmd, std::uint64_t seconds);
// run_with_timeout with the standard output as raw bytes (no UTF-8 repair), for
// callers that carry file contents.
Result<std::string> run_with_timeout_bytes(ProcessCommand cmd, std::uint64_t seconds);
// The outcome depends on the command alone: the payload is written while both
// outputs are drained, and a command that closes its input (or exits) before
// taking all of it simply gets no more; its exit status decides, as for one
// that read everything. A command that needs the whole payload checks it
// itself (the file writes count the bytes before they install anything).
Result<void> run_with_stdin(const Target& t, std::string_view line, std::string_view payload);
// run_with_stdin with a time limit that ends the whole group.
Result<void> run_with_stdin_limited(const Target& t, std::string_view line, std::string_view payload,
                                    std::uint64_t seconds);
// run_with_stdin_limited that answers the command's standard output as text.
Result<std::string> run_with_stdin_output(const Target& t, std::string_view line, std::string_view payload,
                                          std::uint64_t seconds);

// The one writer for files the user or the agent owns, on any target: see
// platform/user_file.h for what it keeps. A path beginning "~/" (also in
// `mode_of`) lies in the target's home folder. Over SSH the payload goes to a
// temporary file beside the file, whose size is checked before it is renamed
// over it, so a connection dropped mid-transfer leaves the old file whole.
Result<void> write_user_file(const Target& t, const std::string& path, std::string_view bytes,
                             const UserFileOptions& opts = {});
// The SSH form with the contents as base64 text, decoded by the host;
// `decoded_size` is what the text decodes to.
Result<void> write_user_file_base64_remote(const Target& t, const std::string& path, std::string_view base64,
                                           std::uint64_t decoded_size, const UserFileOptions& opts = {});
// A save of a file that was read (the editor's): written as write_user_file
// writes, but only while the disk still holds what `expected` names (the
// identity taken when it was read, absent_identity for a file still to be
// made, any_identity once the user chose to replace what is there), else
// file_changed_text; never into a folder that is gone
// (folder_missing_text), which it does not make again. Answers the identity
// of the file as written.
Result<std::string> save_user_file(const Target& t, const std::string& path, std::string_view bytes,
                                   const std::string& expected);

// Shell functions for remote lines about files, put before the line that uses
// them (remote_file_functions() + line):
//   kd_id PATH       prints one word for what the disk holds at PATH: "f:"
//                    and its size, time and inode for a regular file (or the
//                    one a link names), "-" for nothing, "d" for a folder, "x"
//                    for anything else, "?" when the host's stat cannot tell.
//   kd_regular PATH  ends the line with not_regular_file_text when PATH names
//                    something that is neither a regular file nor a folder, so
//                    that no tool after it opens a FIFO or a device.
const std::string& remote_file_functions();
// The identity (as file_identity_local gives it locally) of a kd_id word.
// "?" stays "?": it matches nothing, not even itself, in a save.
Result<std::string> remote_identity(std::string_view word);

std::string shell_quote(std::string_view s);
Result<std::string> home_dir_on(const Target& t);

// Whether the target answers at all: the local machine always does; an SSH host
// runs one `true`. A host that does not is told by the marker, then ": ", the
// kind of ssh failure (one of the texts above) and ssh's own line after it;
// the page words the kind.
inline constexpr std::string_view k_host_unreachable_marker = "__ssh_unreachable__";
Result<void> check_reachable(const Target& t);

// The command's optional "target": missing or null gives none. Errors are the
// dispatcher's invalid-args text for `key`.
Result<std::optional<Target>> read_target_arg(const Json& args, std::string_view command, std::string_view key);
Result<Target> read_required_target_arg(const Json& args, std::string_view command, std::string_view key);

}  // namespace kd
