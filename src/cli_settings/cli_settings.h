// Repair of the agent CLI's own settings file (~/.kiro/settings/cli.json): a
// file that is not valid JSON is moved aside and replaced by "{}". Runs at most
// once per process, whoever asks first; later callers wait for that run and
// return. Failures only reach standard error.
#pragma once

#include <string>

namespace kd {

void heal_cli_settings();

// The repair itself on one file, without the once-per-process latch.
void heal_cli_settings_file(const std::string& path);

}  // namespace kd
