// JSON alias and the reader's messages. Objects keep their members in insertion
// order everywhere (nlohmann::ordered_json). The messages follow one fixed form
// that the front end and the tests rely on:
//   invalid type: {found}, expected {what}
//   invalid value: {found}, expected {what}
//   missing field `{name}`
// where {found} is e.g. `string "abc"`, `integer `5``, `floating point `5.0``,
// `boolean `true``, `null`, `map`, `sequence`.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

using Json = nlohmann::ordered_json;

std::string describe_json(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string missing_field(std::string_view name);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);
// The detail for a required key that is absent.
std::string missing_key_detail(std::string_view command, std::string_view key);

// Limits for JSON that comes from outside (peers, files, the page). Deep
// nesting is refused while parsing, because copying, dumping and destroying a
// value recurse; duplicate members are refused where a reader asks for it,
// because the parsed value would silently keep only the last one.
struct JsonLimits {
    int max_depth = 256;
    bool reject_duplicate_keys = false;
    // Without refusal a repeated member normally replaces the first; kept, both
    // stand in the object in text order, so a reader that must refuse one member
    // given twice (a target's "host") can count it. Lookups find the first.
    bool keep_duplicate_keys = false;
};

inline constexpr int json_max_depth = 256;

// Parses the whole text. Errors: the parser's own message, "nesting deeper than
// {max_depth} levels", or "duplicate field `{name}`".
Result<Json> parse_json(std::string_view text, const JsonLimits& limits = {});

}  // namespace kd
