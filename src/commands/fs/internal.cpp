#include "commands/fs/internal.h"

#include <cstring>

#include "commands/fs/fs.h"
#include "platform/process.h"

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
    // run_with_timeout's own outcomes, minus its conversion of the output to text.
    auto cmd = target_command(t, line);
    if (!cmd) return std::move(cmd).error();
    cmd->in = Stdio::null;
    cmd->out = Stdio::piped;
    cmd->err = Stdio::piped;
    auto child = Child::spawn(*cmd);
    if (!child) return Error("failed to run command: " + child.error().text);
    CollectOptions opts;
    opts.limit = std::chrono::milliseconds(remote_step_seconds * 1000);
    auto res = collect(*child, opts);
    if (!res) return std::move(res).error();
    if (res->timed_out)
        return Error("command timed out after " + std::to_string(remote_step_seconds) + "s", ErrorKind::timed_out);
    if (res->status.success()) return std::move(res->out);
    auto err = trim(lossy_utf8(res->err));
    if (err.empty()) err = trim(lossy_utf8(res->out));
    return Error(std::move(err));
}

std::string remote_parent(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos || pos == 0) return {};
    return path.substr(0, pos);
}

std::string path_text(const std::string& native) { return lossy_utf8(native); }

}  // namespace kd::fs_detail
