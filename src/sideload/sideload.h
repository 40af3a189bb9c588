// Office add-in sideloading: each Office application's add-in manifest is
// copied into Office's per-user add-in folder ("Wef" below the local
// application-data folder, ~/.local/share here), from which Office loads it.
// Whether an application is installed is read from its "App Paths" key in the
// program's own registry (platform/registry.h). Manifests are taken only from
// the "resources" folder beside the program. Blocking file work: the commands
// run on the blocking pool.
#pragma once

#include <string>

#include "lib/args.h"
#include "lib/dispatcher.h"

namespace kd {

// The "App Paths" key that tells an application is installed.
std::string office_app_paths_key(OfficeApp app);
// The manifest's file name, e.g. "kelvra-dunvik-word-addin-manifest.xml".
std::string office_manifest_name(OfficeApp app);
// <local data>/Microsoft/Office/16.0/Wef, or "Cannot determine %LOCALAPPDATA% directory".
Result<std::string> wef_dir();

// The bodies, given the program's path (the running program's in the commands).
Json sideload_survey_rows();
Result<void> sideload_install_from(const std::string& exe_path, OfficeApp app);
Result<void> sideload_uninstall_app(OfficeApp app);

}  // namespace kd

namespace kd::commands {

Result<Json> sideload_survey(Invocation& inv);
Result<Json> sideload_install(Invocation& inv);
Result<Json> sideload_uninstall(Invocation& inv);

}  // namespace kd::commands
