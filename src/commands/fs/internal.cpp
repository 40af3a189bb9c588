/*
 * Turns paths into shell lines for the target and runs them, passing a failure to build or run the
 * command back as the error. Callers put check_path first, then join the text pieces made here
 * into one line for run_step.
 */
#include "commands/fs/internal.h"

#include <cstring>

#include "commands/fs/fs.h"
#include "platform/process.h"
#include "platform/user_file.h"

namespace kd::fs_detail {

std::string os_error(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Error os_error_result(const std::error_code& ec) { return Error(os_error(ec)); }

Result<void> check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return Error("path contains a NUL byte");
    return {};
}

Result<std::string> run_step(const Target& t, const std::string& line) {
    auto cmd = target_command(t, line);
    if (!cmd) return std::move(cmd).error();
    return run_with_timeout(std::move(*cmd), remote_step_seconds);
}

Result<std::string> run_step_bytes(const Target& t, const std::string& line) {
    auto cmd = target_command(t, line);
    if (!cmd) return std::move(cmd).error();
    return run_with_timeout_bytes(std::move(*cmd), remote_step_seconds);
}

std::string remote_parent(const std::string& path) {
    // "/a/b" gives "/a", while "/b" and "b" both give an empty string, so the caller picks its own
    // fallback folder.
    auto pos = path.rfind('/');
    if (pos == std::string::npos || pos == 0) return {};
    return path.substr(0, pos);
}

std::string remote_fits_function() {
    // Both sizes are in 1024-byte units: du's first word against df's fourth, so 500 needed with
    // 300 free ends the whole line, not just the function. tail hides a failing df, which the word
    // count then catches.
    return "kd_fits() { kd_n=$(du -sk -- \"$1\" 2>/dev/null) && kd_a=$(df -Pk -- \"$2\" 2>/dev/null | tail -n 1) || return 0; "
           "set -- $kd_n; kd_n=$1; set -- $kd_a; "
           "if test $# -ge 4 && test \"$kd_n\" -gt \"$4\" 2>/dev/null; then echo " +
           shell_quote(no_room_text) + " >&2; exit 1; fi; }; ";
}

std::string path_text(const std::string& native) { return lossy_utf8(native); }

}  // namespace kd::fs_detail
