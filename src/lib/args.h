// Command arguments as the dispatcher reads them: each command lists its keys
// and kinds in reading order; the first that fails ends the call with
// "invalid args `{key}` for command `{command}`: {detail}". Handlers then take
// typed values by key. Unknown members are ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

enum class ArgKind {
    text, opt_text, boolean, opt_bool, u16, u32, u64, opt_i64, opt_count, number,
    text_list, opt_text_list, json, target, opt_target, office_app, opt_server_list, opt_attachment_list,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

enum class OfficeApp { word, excel, powerpoint };
std::string_view office_app_name(OfficeApp a);

class Args {
public:
    using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, double,
                               std::vector<std::string>, Json, Target, OfficeApp>;

    // Reads `raw` against `specs` for `command`; a bytes payload fails the first key.
    static Result<Args> read(std::string_view command, std::initializer_list<ArgSpec> specs, const Json& raw,
                             bool bytes_payload = false);

    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::uint64_t unsigned_int(std::string_view key) const;  // u16, u32, u64
    std::optional<std::uint64_t> opt_count(std::string_view key) const;
    std::optional<std::int64_t> opt_i64(std::string_view key) const;
    double number(std::string_view key) const;
    const std::vector<std::string>& text_list(std::string_view key) const;
    // json, and the arrays of opt_server_list / opt_attachment_list (null when absent)
    const Json& json(std::string_view key) const;
    const Target& target(std::string_view key) const;
    std::optional<Target> opt_target(std::string_view key) const;
    OfficeApp office_app(std::string_view key) const;
    bool has(std::string_view key) const;

    // For tests and handlers that build arguments by hand.
    void set(std::string key, Value v) { m_values[std::move(key)] = std::move(v); }

private:
    const Value& get(std::string_view key) const;
    std::map<std::string, Value, std::less<>> m_values;
};

// Reads one value of `kind`; the error is the detail text only.
Result<Args::Value> read_arg_value(ArgKind kind, const Json& v);

}  // namespace kd
