// The agent CLI (kiro-cli): discovery of a working local executable (with a
// process-wide cache of the path found), one-shot runs on a target, the
// API-key sign-in check, installation and repair, the key launcher on SSH
// hosts, and the local launcher mode. All of it is blocking; callers use the
// blocking pool (the launcher mode runs on the process's only thread).
//
// The agent key never stands on a command line: locally it goes into the
// child's environment, on SSH hosts it travels on standard input or is read
// from the 0600 key file by the remote shell.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

class AppHandle;

// Full path of a working local kiro-cli ("--version" exits 0), or none.
std::optional<std::string> find_kiro_cli();
void forget_kiro_cli();

// Combined "stdout\nstderr" whatever the exit status; none when the CLI is not
// found, cannot start or runs past 180 seconds.
std::optional<std::string> run_kiro_cli_in_dir(const Target& target, const std::optional<std::string>& api_key,
                                                const std::vector<std::string>& args, const std::string& cwd);
struct CliRunOutput {
    std::string text;  // "stdout\nstderr"
    bool exited_ok = false;
};
// run_kiro_cli_in_dir that also says whether the CLI exited with status 0.
std::optional<CliRunOutput> run_kiro_cli_in_dir_checked(const Target& target, const std::optional<std::string>& api_key,
                                                         const std::vector<std::string>& args, const std::string& cwd);
// Standard output of a run that exits 0 (30 s locally, 120 s on SSH), else none.
std::optional<std::string> run_kiro_cli_subcommand(const Target& target, const std::optional<std::string>& api_key,
                                                   std::string_view arg);
// Signs the CLI out when it is signed in by other means than the API key;
// true when it did.
bool ensure_api_key_login(const Target& target, std::string_view api_key);
bool kiro_cli_works(const Target& target);

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);

// Installs or repairs the CLI on the target, one auth://progress line per step.
Result<void> ensure_kiro_cli(AppHandle& app, const Target& target);
void emit_install_progress(AppHandle& app, std::string_view line);
// The release's POSIX install script over verified HTTPS, checked against the
// digest its manifest lists; a manifest without one is refused. Blocking.
Result<std::string> fetch_digest_checked_install_script();
// Writes the 0600 key file and the key-free launcher script below `home`.
Result<void> install_remote_kiro_shim(const Target& target, std::string_view home, std::string_view api_key);

// The key file on an SSH host is what the agent there and the launcher read,
// so it must hold the session's key before anything starts there: agent
// starts write it first, one-shot runs refresh it from the key they carry,
// a changed key rewrites it on every host this process wrote it to, and
// sign-out removes it. Replaced in one rename, so a reader never sees half a key.
Result<void> write_remote_key_file(const Target& target, std::string_view api_key);
// Rewrites the key file on every host this process wrote one to.
void rewrite_remote_key_files(std::string_view api_key);
// Removes the key file from every host this process wrote one to and from
// the given ones; unreachable hosts are skipped.
void remove_remote_key_files(const std::vector<Target>& also);

// ~/.local/share/kelvra-dunvik/kiro-shim (the local launcher folder).
std::optional<std::string> kiro_shim_dir();

}  // namespace kd
