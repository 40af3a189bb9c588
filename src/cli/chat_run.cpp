// One-shot CLI runs that also tell whether the CLI ended well: a listing that
// failed must not pass for an empty one.
#include "cli/cli.h"

#include "cli/run_input.h"
#include "platform/process.h"

namespace kd {

std::optional<CliRunOutput> run_kiro_cli_in_dir_checked(const Target& target, const std::optional<std::string>& api_key,
                                                         const std::vector<std::string>& args, const std::string& cwd) {
    ProcessCommand cmd;
    std::optional<std::string_view> input;
    if (target.is_local()) {
        auto exe = find_kiro_cli();
        if (!exe) return std::nullopt;
        cmd.program = *exe;
        cmd.args = args;
        cmd.cwd = cwd;
        cmd.set_env("NO_COLOR", "1");
        if (api_key) cmd.set_env("KIRO_API_KEY", *api_key);
    } else {
        // As run_kiro_cli_in_dir: the key on standard input, never in the line.
        std::string line = std::string(REMOTE_PATH_EXPORT);
        if (api_key) line += cli_detail::key_from_stdin;
        line += "cd " + shell_quote(cwd) + " && NO_COLOR=1 exec kiro-cli";
        for (const auto& a : args) line += " " + shell_quote(a);
        line += " </dev/null";
        auto c = ssh_command(target.host, line);
        if (!c) return std::nullopt;
        cmd = std::move(*c);
        if (api_key) input = *api_key;
    }
    auto res = cli_detail::run_collect(std::move(cmd), input, 180);
    if (!res || res->timed_out) return std::nullopt;
    return CliRunOutput{lossy_utf8(res->out) + "\n" + lossy_utf8(res->err), res->status.success()};
}

}  // namespace kd
