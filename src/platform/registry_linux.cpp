/*
 * Keeps a small two-level store of string values in one JSON file in the user's data folder. No
 * copy stays in memory: a read loads the file and looks the key up, and a change loads it, edits
 * the result and writes the whole document back. One mutex is held across these steps, so threads
 * of this process cannot overwrite each other's changes; it does not cover other processes.
 */
#include "platform/registry.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/json_util.h"
#include "platform/paths.h"

namespace kd {

namespace {

std::mutex g_registry_lock;

// Folds only the letters A to Z, so "Software" equals "SOFTWARE" while bytes outside ASCII must
// match exactly.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The stored keys: {"keys": {key: {name: value}}}. Anything else reads as empty,
// so a damaged file never stops the program; the next change replaces it.
Json load(const std::string& path) {
    auto text = read_file(path);
    if (!text) return Json::object();
    auto j = parse_json(*text);
    if (!j || !j->is_object() || !(*j).contains("keys") || !(*j)["keys"].is_object()) return Json::object();
    Json keys = Json::object();
    for (const auto& [k, v] : (*j)["keys"].items()) {
        // Filtering here lets registry_values read each value as a string without a type check. A
        // skipped entry is also gone from the file after the next store.
        if (!v.is_object()) continue;
        Json values = Json::object();
        for (const auto& [n, s] : v.items())
            if (s.is_string()) values[n] = s;
        keys[k] = std::move(values);
    }
    return keys;
}

Result<void> store(const std::string& path, const Json& keys) {
    KD_TRY_VOID(create_dirs(parent_path(path), 0700));
    Json doc = Json::object();
    doc["keys"] = keys;
    return write_file_atomic(path, doc.dump(2) + "\n", 0600);
}

// A linear scan, because the JSON object's own lookup is case-sensitive. The first match wins, and
// the iterator belongs to the object passed in.
Json::iterator find_key(Json& keys, std::string_view key) {
    for (auto it = keys.begin(); it != keys.end(); ++it)
        if (same_key(it.key(), key)) return it;
    return keys.end();
}

}  // namespace

std::optional<std::string> registry_file_path() {
    auto dir = roaming_data_dir();
    if (!dir) return std::nullopt;
    return *dir + "/kelvra-dunvik/registry.json";
}

// A key without values gives an empty map; only a missing key gives none, which
// registry_key_exists relies on.
std::optional<std::map<std::string, std::string>> registry_values(std::string_view key) {
    auto path = registry_file_path();
    if (!path) return std::nullopt;
    std::lock_guard l(g_registry_lock);
    Json keys = load(*path);
    auto it = find_key(keys, key);
    if (it == keys.end()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [n, s] : it->items()) out[n] = s.get<std::string>();
    return out;
}

bool registry_key_exists(std::string_view key) { return registry_values(key).has_value(); }

// An existing key keeps its stored spelling, but value names are matched exactly: "Path" and
// "path" are two values.
Result<void> registry_set_value(std::string_view key, std::string_view name, std::string_view value) {
    auto path = registry_file_path();
    if (!path) return make_error("the user's config folder is unknown");
    std::lock_guard l(g_registry_lock);
    Json keys = load(*path);
    auto it = find_key(keys, key);
    if (it == keys.end()) {
        keys[std::string(key)] = Json::object();
        // The old iterator is still the end, so look again to get one for the new entry.
        it = find_key(keys, key);
    }
    (*it)[std::string(name)] = std::string(value);
    return store(*path, keys);
}

Result<void> registry_delete_key(std::string_view key) {
    auto path = registry_file_path();
    if (!path) return make_error("the user's config folder is unknown");
    std::lock_guard l(g_registry_lock);
    Json keys = load(*path);
    auto it = find_key(keys, key);
    // Deleting an absent key succeeds without writing the file.
    if (it == keys.end()) return {};
    keys.erase(it);
    return store(*path, keys);
}

}  // namespace kd
