// The self-update commands and the extra-window command of the application
// shell.
#include <nlohmann/json.hpp>

#include <atomic>

#include "acp/agent_state.h"
#include "commands/update/update.h"
#include "platform/exec.h"
#include "platform/paths.h"
#include "platform/self.h"
#include "pty/terminal_state.h"
#include "shell/version.h"

namespace kd {

Result<void> restart_program(AppHandle& app, const std::string& exe) {
    // What the exit path would end: the agents and every terminal's session.
    app.agent_state().stop_all_agents(app);
    for (auto& t : app.terminal_state().take_all())
        if (t) end_terminal(*t);
    ProcessCommand cmd;
    cmd.program = exe;
    auto args = current_args();
    if (!args.empty()) args.erase(args.begin());
    cmd.args = std::move(args);
    return exec_replace(cmd);
}

}  // namespace kd

namespace kd::commands {

namespace {

std::atomic<std::uint32_t> g_window_counter{1};

}  // namespace

Result<Json> new_window(Invocation& inv) {
    // The number is used up even when the window then fails to open.
    std::uint32_t n = g_window_counter.fetch_add(1);
    std::string error = inv.app.open_window("win-" + std::to_string(n), "index.html");
    if (!error.empty()) return Error(error);
    return Json(nullptr);
}

Result<Json> check_for_updates(Invocation&) {
    return run_blocking("check for updates", []() -> Result<Json> {
        if (is_store_install()) return Json(nullptr);
        auto settings = updater_settings();
        if (!settings) return std::move(settings).error();
        // A failed check is not the user's business until they ask to install.
        auto offer = check_update(*settings, program_version());
        if (!offer || !*offer) return Json(nullptr);
        return Json((*offer)->version);
    });
}

Result<Json> install_update(Invocation& inv) {
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("install update", [app]() -> Result<Json> {
        if (is_store_install()) return Error("Updates for the Microsoft Store version are managed by the Store.");
        auto settings = updater_settings();
        if (!settings) return std::move(settings).error();
        auto offer = check_update(*settings, program_version());
        if (!offer) return std::move(offer).error();
        if (!*offer) return Error("No update available.");
        auto exe = current_exe();
        if (!exe) return Error("the running executable cannot be found");
        if (auto r = download_and_install(*settings, **offer, *exe, program_version()); !r) return std::move(r).error();
        auto restarted = restart_program(*app, *exe);
        return Error("the update is installed, but the program could not restart: " + restarted.error().text);
    });
}

}  // namespace kd::commands
