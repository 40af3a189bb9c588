#include "shell/version.h"

#include <cstring>
#include <string>

namespace kd {

namespace {

// Volatile, so the compiler reads the field instead of folding the text in.
[[gnu::used]] volatile const char k_version_field[version_field_size] = "KD-VERSION:1.3.2";

std::string& adopted_version() {
    static std::string v;
    return v;
}

}  // namespace

void adopt_program_version(std::string_view version) { adopted_version() = std::string(version); }

std::string_view program_version() {
    if (!adopted_version().empty()) return adopted_version();
    static const std::string version = [] {
        char copy[version_field_size + 1] = {};
        for (std::size_t i = 0; i < version_field_size; ++i) copy[i] = k_version_field[i];
        return std::string(copy + version_marker.size());
    }();
    return version;
}

}  // namespace kd
