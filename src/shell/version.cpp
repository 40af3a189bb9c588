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

std::optional<std::string> version_field_in(std::string_view bytes) {
    // Sought as "VERSION:" after "KD-", so this program holds the marker's
    // text in its field alone (tools that stamp a copy count on one).
    constexpr std::string_view tail = "VERSION:";
    const std::size_t head = version_marker.size() - tail.size();
    std::optional<std::string> found;
    for (auto at = bytes.find(tail); at != std::string_view::npos; at = bytes.find(tail, at + 1)) {
        if (at < head || bytes[at - 3] != 'K' || bytes[at - 2] != 'D' || bytes[at - 1] != '-') continue;
        std::string_view field = bytes.substr(at + tail.size(), version_field_size - version_marker.size());
        if (field.empty() || field.front() < '0' || field.front() > '9') continue;
        if (found) return std::nullopt;
        found = std::string(field.substr(0, field.find('\0')));
    }
    return found;
}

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
