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
[[noreturn]] void run();

}  // namespace kd
