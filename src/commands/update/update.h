// Self-update: ask the update service whether a newer version of the program
// exists, and install it. The package is an archive of the executable and its
// window module (package.h); it is installed only after its minisign signature
// verifies against the configured public key, the two files as one pair
// (platform/module.h: one rename of the executable switches pairs), and the
// program then starts itself anew. A failure anywhere before that rename leaves
// the old pair in place. Blocking; callers use the blocking pool.
//
// Settings: the endpoint and the public key of the application configuration,
// overridden by KELVRA_DUNVIK_UPDATE_ENDPOINT and KELVRA_DUNVIK_UPDATE_PUBKEY.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.h"

namespace kd {

struct UpdaterSettings {
    std::string endpoint;  // "{{target}}" and "{{arch}}" still in place
    std::string pubkey;
};

// The updater's set-up; an error when no endpoint or no public key is configured.
Result<UpdaterSettings> updater_settings();

struct OfferedUpdate {
    std::string version;
    std::string url;
    std::string signature;
};

// Never on Linux: there is no store that updates this program for the user.
bool is_store_install();
// None when the service offers nothing newer than `running`.
Result<std::optional<OfferedUpdate>> check_update(const UpdaterSettings& settings, std::string_view running);
// Downloads the package, checks its signature and installs its program over
// `exe` and its window module beside it. The version that counts is the one in
// the signed program itself, not the service's word: it must be the offered
// one and newer than `running`, so an old signed build cannot be passed off as
// a newer version.
Result<void> download_and_install(const UpdaterSettings& settings, const OfferedUpdate& offer, const std::string& exe,
                                  std::string_view running);

// Ends the agents and terminals and executes `exe` with this process's arguments.
// Returns only on failure.
Result<void> restart_program(AppHandle& app, const std::string& exe);

}  // namespace kd

namespace kd::commands {

Result<Json> check_for_updates(Invocation& inv);
Result<Json> install_update(Invocation& inv);
Result<Json> new_window(Invocation& inv);

}  // namespace kd::commands
