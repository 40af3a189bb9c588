// The windowed application's start-up (`kd::run`, declared in lib/entry.h) and
// its run-event handler. Both run on the main thread.
#pragma once

#include "lib/app.h"
#include "shell/shell.h"

namespace kd {

// Acts on the exit request only: every terminal's process tree is killed and
// the terminal table is left empty, and every agent session's process group is
// ended. The exit is never prevented.
void handle_run_event(AppHandle& app, shell::RunEvent& event);

}  // namespace kd
