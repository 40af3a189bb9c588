// The program's own small registry: the few Windows registry keys the program
// reads (for example an application's "App Paths" entry), kept in one JSON file
// of this user, registry.json in ~/.config/kelvra-dunvik, so the same steps run
// on this system. Keys are backslash paths compared without regard to ASCII
// case, as Windows compares them; each key holds named text values ("" is the
// default value). Every change rewrites the file atomically. Callable from any
// thread (changes are serialised within the process); blocking file work, so
// not for the main loop.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

// The file's path, or none when the user's config folder is unknown.
std::optional<std::string> registry_file_path();

// Whether the key exists (`reg query` succeeding). A missing or unreadable file
// holds no keys.
bool registry_key_exists(std::string_view key);
// The key's values, or none when the key does not exist.
std::optional<std::map<std::string, std::string>> registry_values(std::string_view key);

// Creates the key when needed and sets one of its values.
Result<void> registry_set_value(std::string_view key, std::string_view name, std::string_view value);
// Removes the key and its values; removing an absent key succeeds.
Result<void> registry_delete_key(std::string_view key);

}  // namespace kd
