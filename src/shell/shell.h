// The windowed shell: GTK 3 windows, each with one WebKitGTK web view showing
// the embedded front end from the application's own scheme, the command bridge
// (bridge.h), events, and the facilities the page may call (capability.h).
//
// Threads: build() and run() on the main thread. The AppHandle the shell hands
// out may be used from any thread: emit_event posts to the main thread, which
// alone touches GTK and WebKit. Command replies may come from any thread too.
// No GTK or WebKit type appears in this header.
//
// Diagnostics (environment): KD_SHELL_CONSOLE writes the page's console to
// standard output; KD_STARTUP_TRACE writes one line to standard error when the
// first command from a page has been answered (bench/startup waits for it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "shell/config.h"

namespace kd {
struct ManagedStates;
}

namespace kd::shell {

// Run events in the order of their kinds; only the exit request carries a way
// to prevent the exit.
enum class RunEventKind { exit, exit_requested, window_event, webview_event, ready, resumed, main_events_cleared, menu_event };

struct RunEvent {
    explicit RunEvent(RunEventKind k = RunEventKind::ready) : kind(k) {}
    RunEventKind kind;
    std::optional<int> exit_code;   // exit_requested
    std::string label;              // window / web-view label, or menu item id
    std::string event;              // what happened to that window or web view
    std::function<void()> prevent_exit;
};

using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;
using CommandHandler = std::function<void(Call)>;
using SetupStep = std::function<void(AppHandle&)>;

enum class Facility { dialog, opener, updater };

struct ShellOptions {
    // Set only when WebKitWebDriver started us (it passes --automation and the
    // inspector address); a normal start never allows automation.
    bool automation = false;
};

class App {
public:
    virtual ~App() = default;
    virtual AppHandlePtr handle() = 0;
    // Runs the event loop until the application exits; then ends the process.
    [[noreturn]] virtual void run(RunEventHandler handler) = 0;
};

class Builder {
public:
    explicit Builder(ShellOptions options = {});
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& facility(Facility f);
    // The managed states; a second registration ends the process.
    Builder& manage(std::unique_ptr<ManagedStates> states);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupStep step);
    // Work that may wait until the page has started: runs once on the main
    // thread, on the loop turn after the first answer to a page's command (the
    // page's start is then not kept waiting by it, nor its memory peak raised).
    Builder& after_first_answer(SetupStep step);
    // Creates the windows of the configuration; runs the set-up step first.
    Result<std::unique_ptr<App>> build(AppContext context);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Whether this start is WebKitWebDriver's: "--automation" on the command line
// and the inspector address it sets in the environment.
bool automation_requested(int argc, const char* const* argv, const char* inspector_env);

}  // namespace kd::shell
