// The program's entry: the first argument alone picks the role, compared
// exactly ("office-mcp", "dunvikai-mcp", "kiro-shim"); anything else, or none,
// starts the windowed application. Each role ends the process itself.
#pragma once

namespace kd {

enum class Mode { office_mcp, dunvikai_mcp, kiro_shim, windowed };

Mode select_mode(int argc, const char* const* argv);

// The roles. None returns to its caller.
[[noreturn]] void office_mcp_main();
[[noreturn]] void dunvikai_mcp_main();
[[noreturn]] void kiro_shim_main();
// The windowed application (lib/startup.cpp). It lives in the window module
// with the shell, apart from the program, which reaches it only through
// windowed_main; that keeps GTK and WebKit out of the helper modes.
[[noreturn]] void run();

// The window module's file, beside the program, and its one entry point (a
// C function taking and returning nothing, which calls run()).
inline constexpr const char* window_module_file = "kelvra-dunvik-window.so";
inline constexpr const char* window_module_entry = "kd_window_main";
// Loads the window module and runs the windowed application in it.
[[noreturn]] void windowed_main();

}  // namespace kd
