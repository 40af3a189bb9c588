// The launcher mode ("kiro-shim"): runs the real agent CLI with the user's key
// in its environment only.
#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "auth/secrets.h"
#include "lib/entry.h"
#include "platform/exec.h"
#include "platform/process.h"

namespace kd {

namespace {

// Same path component by component, so a trailing "/" makes no difference.
bool same_dir(const std::string& a, const std::string& b) {
    auto norm = [](const std::string& s) {
        auto p = std::filesystem::path(s).lexically_normal();
        if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
        return p;
    };
    return norm(a) == norm(b);
}

bool lies_inside(const std::string& program, const std::string& dir) {
    std::error_code ec;
    auto d = std::filesystem::weakly_canonical(dir, ec);
    if (ec) return false;
    auto p = std::filesystem::weakly_canonical(program, ec);
    if (ec) return false;
    auto di = d.begin();
    for (auto it = p.begin(); di != d.end(); ++di, ++it) {
        if (di->empty()) continue;  // a trailing separator
        if (it == p.end() || *it != *di) return false;
    }
    return true;
}

}  // namespace

// PATH without the launcher folder; exposed for tests through the mode itself.
static void drop_shim_from_path(const std::string& shim) {
    const char* path = std::getenv("PATH");
    if (!path) return;
    std::string p = path, out;
    std::size_t start = 0;
    bool first = true;
    while (start <= p.size()) {
        auto end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string entry = p.substr(start, end - start);
        if (!same_dir(entry, shim)) {
            if (!first) out.push_back(':');
            out += entry;
            first = false;
        }
        start = end + 1;
    }
    ::setenv("PATH", out.c_str(), 1);
}

// Set in the launcher's own environment, so that every process it starts
// (the probes of the CLI search and the CLI itself) inherits it.
constexpr const char* inside_shim_marker = "KELVRA_DUNVIK_IN_KIRO_SHIM";

[[noreturn]] void kiro_shim_main() {
    // A copy of the launcher elsewhere on PATH would be probed, and started,
    // as the real CLI, and it would search again without end: started from
    // inside the launcher, refuse before any search.
    if (const char* mark = std::getenv(inside_shim_marker); mark && *mark) {
        std::fputs("kiro-cli shim: refusing to run from inside the shim (another copy of the launcher is on PATH)\n",
                   stderr);
        std::exit(127);
    }
    ::setenv(inside_shim_marker, "1", 1);
    auto shim = kiro_shim_dir();
    if (shim) drop_shim_from_path(*shim);

    std::string program = "kiro-cli";
    if (auto found = find_kiro_cli()) program = *found;
    else if (auto on_path = which_program("kiro-cli")) program = *on_path;

    if (shim && lies_inside(program, *shim)) {
        std::fputs("kiro-cli shim: refusing to launch a binary inside the shim directory\n", stderr);
        std::exit(127);
    }

    std::vector<std::string> argv = process_arguments();
    ProcessCommand cmd;
    cmd.program = program;
    if (argv.size() > 2) {
        auto first = argv.begin() + 2;
        if (*first == "--") ++first;
        cmd.args.assign(first, argv.end());
    }
    if (auto s = read_secrets(); s.ok() && s->has_value() && !(*s)->s1.empty()) cmd.set_env("KIRO_API_KEY", (*s)->s1);

    // exec keeps the terminal's process group and passes the exit status through.
    auto r = exec_replace(cmd);
    std::fprintf(stderr, "kiro-cli shim: failed to launch kiro-cli: %s\n", r.error().text.c_str());
    std::exit(127);
}

}  // namespace kd
