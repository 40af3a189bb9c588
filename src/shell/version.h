// The program's version. It sits in one marked, fixed-size field of the
// executable ("KD-VERSION:" and the version, padded with NUL bytes), read at
// run time, so a copy of the program can be stamped with another version
// without a rebuild (the update tests build their package that way).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kd {

inline constexpr std::string_view version_marker = "KD-VERSION:";
inline constexpr std::size_t version_field_size = 32;  // the marker included

std::string_view program_version();

// The version in the field of a program's bytes (another build's executable);
// none unless it holds exactly one such field with a version in it.
std::optional<std::string> version_field_in(std::string_view executable);

// The window module is loaded by the executable and answers with the
// executable's version, so the field that counts is the executable's own.
void adopt_program_version(std::string_view version);

}  // namespace kd
