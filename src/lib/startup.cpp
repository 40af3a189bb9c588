#include "lib/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "lib/entry.h"
#include "lib/model_prefs.h"
#include "lib/setup_hooks.h"
#include "lib/states.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/thread.h"
#include "relay/relay.h"
#include "session_cache/session_cache.h"

namespace kd {

namespace {

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::abort();  // a fatal start-up error ends the process without unwinding
}

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

}  // namespace

void handle_run_event(AppHandle& app, shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::exit_requested) return;
    // std::mutex cannot be poisoned: a failure while the table lock is held
    // ends the process, so the table here is always readable.
    auto terminals = app.terminal_state().take_all();
    for (auto& t : terminals)
        if (t) end_terminal(*t);
    // The answers streaming now are written as far as they came; the turns
    // this exit cuts short stay open in the record, and read so when reopened.
    end_recording_at_exit();
    // Agent sessions too: an agent that ignores the end of its input would
    // otherwise outlive the program.
    app.agent_state().end_all_at_exit();
    // Office bridges and their SSH reverse forwards: a forward left running
    // would keep the host's port open after the program is gone.
    relay::end_all_at_exit(app.relay_state());
    // And every command still running on any target (a read of a remote FIFO,
    // a copy, an install): its ssh client would otherwise keep the remote
    // side going, re-parented, long after the program is gone.
    end_running_commands();
}

void run() {
    // 1. The process error mode (critical-error and missing-file boxes) is a
    //    Windows notion with no Linux counterpart: nothing to set here.

    // 2. The shell builder; automation only when WebKitWebDriver started us.
    auto argv = process_arguments();
    std::vector<const char*> raw;
    for (const auto& a : argv) raw.push_back(a.c_str());
    shell::ShellOptions options;
    options.automation = shell::automation_requested(static_cast<int>(raw.size()), raw.data(),
                                                     std::getenv("WEBKIT_INSPECTOR_SERVER"));
    if (!options.automation) {
        // A normal start serves no inspector to other processes either.
        ::unsetenv("WEBKIT_INSPECTOR_SERVER");
        ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    shell::Builder builder(options);

    // 3. Facilities, in this order.
    builder.facility(shell::Facility::dialog).facility(shell::Facility::opener).facility(shell::Facility::updater);

    // 4. Model preferences.
    ModelPrefs prefs = read_model_prefs(model_prefs_path());

    // 5. The managed states, in their order (the struct's member order).
    builder.manage(std::make_unique<ManagedStates>(std::move(prefs)));

    // 6. Every named command from the front end goes to the dispatcher.
    builder.invoke_handler([](Call call) { dispatch(std::move(call)); });

    // 7. The set-up step, run by the shell while it builds the application.
    builder.setup([](AppHandle&) {
        heal_cli_settings_at_setup();
        install_tool_services_at_setup();
        prepare_secrets_key_at_setup();
    });
    // The events cache opens once the page has started, on the blocking pool:
    // nothing reads it before the page asks for a conversation (and a use
    // before then opens it itself), and SQLite then stays out of the start.
    builder.after_first_answer([](AppHandle&) { blocking_pool().submit([] { open_session_cache_at_setup(); }); });

    // 8. The application context, on a thread of its own with an 8 MiB stack.
    shell::AppContext context;
    std::exception_ptr failure;
    auto started = run_on_thread_with_stack(context_stack_bytes, [&] {
        try {
            context = shell::generate_context();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (!started) fatal("unable to create thread with 8MiB stack");
    if (failure) {
        std::fprintf(stderr, "kelvra-dunvik: the generated application context failed during its creation: %s\n",
                     describe_exception(failure).c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }

    // 9. Build: windows from the configuration, facilities, states, handler.
    auto app = builder.build(std::move(context));
    if (!app) fatal("error while running Kelvra Dunvik: " + app.error().text);

    // 10. The event loop, for the rest of the process's life.
    (*app)->run(handle_run_event);
    std::abort();  // run() ends the process itself
}

}  // namespace kd
