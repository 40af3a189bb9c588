/*
 * Tests whether a settings file parses as JSON and, if not, renames it to a timestamped sibling
 * and writes an empty object under the old name. The per-file function does the work; the
 * process-wide entry builds the path from the profile folder and goes through a once flag. The
 * setup hook calls that same entry, so both share one run.
 */
#include "cli_settings/cli_settings.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "lib/setup_hooks.h"
#include "platform/json_util.h"
#include "platform/paths.h"

namespace kd {

void heal_cli_settings_file(const std::string& path) {
    std::error_code ec;
    // A missing file is left missing; only a failed existence check is reported.
    if (!std::filesystem::exists(path, ec)) {
        if (ec) std::fprintf(stderr, "[cli_settings] heal check failed: %s\n", ec.message().c_str());
        return;
    }
    auto bytes = read_file(path);
    if (!bytes) {
        std::fprintf(stderr, "[cli_settings] heal check failed: %s\n", bytes.error().text.c_str());
        return;
    }
    // Only syntax counts: a bare number passes, while a zero-byte file does not parse.
    if (Json::accept(*bytes)) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    if (secs < 0) secs = 0;
    // cli.json -> cli.json.corrupt.<seconds>, beside it.
    std::string backup = path + ".corrupt." + std::to_string(secs);
    std::fprintf(stderr, "[cli_settings] %s is not valid JSON (%zu bytes); restoring default and keeping a copy at %s\n",
                 path.c_str(), bytes->size(), backup.c_str());
    std::filesystem::rename(path, backup, ec);
    if (auto r = write_file_atomic(path, "{}"); !r)
        std::fprintf(stderr, "[cli_settings] heal check failed: %s\n", r.error().text.c_str());
}

void heal_cli_settings() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto home = profile_dir();  // $HOME stands for the profile folder
        if (!home) return;
        heal_cli_settings_file(*home + "/.kiro/settings/cli.json");
    });
}

void heal_cli_settings_at_setup() { heal_cli_settings(); }

}  // namespace kd
