/*
 * Picks the role from argv[1] alone; a missing or null first argument gives the windowed mode
 * before any text is compared.
 */
#include "lib/entry.h"

#include <string_view>

namespace kd {

Mode select_mode(int argc, const char* const* argv) {
    if (argc < 2 || !argv[1]) return Mode::windowed;
    std::string_view first(argv[1]);
    if (first == "office-mcp") return Mode::office_mcp;
    if (first == "dunvikai-mcp") return Mode::dunvikai_mcp;
    if (first == "kiro-shim") return Mode::kiro_shim;
    return Mode::windowed;
}

}  // namespace kd
