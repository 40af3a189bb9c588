/*
 * Turns the JSON arguments of a command into typed values and hands them out by key. Args::read
 * walks the specs in order, lets read_arg_value check and convert each member, and wraps the first
 * failure in a message naming the command and key. What passes is kept in a map of variants, where
 * the type stored depends on the kind. The getters ask for one exact variant type, so a handler
 * must use the getter that fits the kind in its spec; a mismatch looks the same as an absent key.
 */
#include "lib/args.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace kd {

std::string_view office_app_name(OfficeApp a) {
    switch (a) {
        case OfficeApp::word: return "word";
        case OfficeApp::excel: return "excel";
        case OfficeApp::powerpoint: return "powerpoint";
    }
    return "word";
}

namespace {

// Kinds listed here may be missing or null; read then stores nothing for them. A new optional kind
// has to be added here as well as in read_arg_value, because the default branch makes it required.
bool is_optional(ArgKind k) {
    switch (k) {
        case ArgKind::opt_text:
        case ArgKind::opt_bool:
        case ArgKind::opt_i64:
        case ArgKind::opt_count:
        case ArgKind::opt_target:
        case ArgKind::opt_text_list:
        case ArgKind::opt_server_list:
        case ArgKind::opt_attachment_list: return true;
        default: return false;
    }
}

// Separates a wrong value from a wrong type. With max 65535, 65535 is stored, 65536 and -1 answer
// invalid_value, and 1.5 or "7" answers invalid_type. Every width is stored as uint64, so one
// getter serves them all.
Result<Args::Value> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
    // A value built in C++ (Json(50)) is stored signed even when it is not negative.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return Error(invalid_value(v, name));
        return Args::Value(n);
    }
    if (v.is_number_integer()) return Error(invalid_value(v, name));  // negative
    return Error(invalid_type(v, name));
}

// Accepts a variant as plain text, "word", or as an object with that single key and a null value,
// {"word": null}. An unlisted name in either form gets the list of choices; {"word": 1} is a type
// error. Matching is case-sensitive.
Result<Args::Value> read_office_app(const Json& v) {
    auto word = [](const std::string& s) -> std::optional<OfficeApp> {
        if (s == "word") return OfficeApp::word;
        if (s == "excel") return OfficeApp::excel;
        if (s == "powerpoint") return OfficeApp::powerpoint;
        return std::nullopt;
    };
    auto unknown = [](const std::string& s) {
        return Error("unknown variant `" + s + "`, expected one of `word`, `excel`, `powerpoint`");
    };
    if (v.is_string()) {
        if (auto a = word(v.get<std::string>())) return Args::Value(*a);
        return unknown(v.get<std::string>());
    }
    // The size test comes before begin() is used, so an empty object never has its first member
    // read.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        if (auto a = word(v.begin().key())) return Args::Value(*a);
        return unknown(v.begin().key());
    }
    return Error(invalid_type(v, "enum OfficeApp"));
}

}  // namespace

Result<Args::Value> read_arg_value(ArgKind kind, const Json& v) {
    switch (kind) {
        case ArgKind::text:
        case ArgKind::opt_text:
            if (!v.is_string()) return Error(invalid_type(v, "a string"));
            return Args::Value(v.get<std::string>());
        case ArgKind::boolean:
        case ArgKind::opt_bool:
            if (!v.is_boolean()) return Error(invalid_type(v, "a boolean"));
            return Args::Value(v.get<bool>());
        case ArgKind::u16: return read_unsigned(v, 65535, "u16");
        case ArgKind::u32: return read_unsigned(v, 4294967295ull, "u32");
        case ArgKind::u64:
        case ArgKind::opt_count: return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        case ArgKind::opt_i64:
            // Unsigned numbers are compared before the cast, which would otherwise turn
            // 9223372036854775808 into a negative number. Up to 9223372036854775807 they are
            // stored as int64, the only type Args::opt_i64 looks for.
            if (v.is_number_unsigned()) {
                auto n = v.get<std::uint64_t>();
                if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return Error(invalid_value(v, "i64"));
                return Args::Value(static_cast<std::int64_t>(n));
            }
            if (v.is_number_integer()) return Args::Value(v.get<std::int64_t>());
            return Error(invalid_type(v, "i64"));
        case ArgKind::number:
            if (!v.is_number()) return Error(invalid_type(v, "f64"));
            return Args::Value(v.get<double>());
        case ArgKind::text_list:
        case ArgKind::opt_text_list: {
            if (!v.is_array()) return Error(invalid_type(v, "a sequence"));
            std::vector<std::string> out;
            // One element that is not a string fails the whole list, and the error describes that
            // element rather than the array. An empty array passes.
            for (auto& e : v) {
                if (!e.is_string()) return Error(invalid_type(e, "a string"));
                out.push_back(e.get<std::string>());
            }
            return Args::Value(std::move(out));
        }
        // Null is a value here: it is stored as Json null, so has() answers true for it.
        case ArgKind::json: return Args::Value(v);
        case ArgKind::target:
        case ArgKind::opt_target: {
            auto t = target_from_json(v);
            if (!t) return std::move(t).error();
            return Args::Value(std::move(*t));
        }
        case ArgKind::office_app: return read_office_app(v);
        case ArgKind::opt_server_list:
        case ArgKind::opt_attachment_list:
            if (!v.is_array()) return Error(invalid_type(v, "a sequence"));
            return Args::Value(v);
    }
    return Error("unsupported argument kind");
}

Result<Args> Args::read(std::string_view command, std::initializer_list<ArgSpec> specs, const Json& raw,
                        bool bytes_payload) {
    Args args;
    static const Json empty = Json::object();
    // Arguments that are not an object count as an empty one: a command with only optional keys
    // still succeeds, and otherwise the first required key is reported missing.
    const Json& obj = raw.is_object() ? raw : empty;
    for (const auto& spec : specs) {
        auto fail = [&](const std::string& detail) {
            return Error(invalid_args(command, spec.key, detail), ErrorKind::invalid_args);
        };
        // The test sits inside the loop, so a command without specs accepts a bytes payload.
        if (bytes_payload)
            return fail("command " + std::string(command) + " expected a value for key " + std::string(spec.key) +
                        " but the IPC call used a bytes payload");
        auto it = obj.find(std::string(spec.key));
        bool absent = it == obj.end();
        if (absent && spec.kind == ArgKind::json) return fail(missing_key_detail(command, spec.key));
        // Skipping before the conversion keeps null away from read_arg_value, which would reject
        // it as a wrong type for kinds such as opt_text.
        if (is_optional(spec.kind) && (absent || it->is_null())) continue;
        if (absent) return fail(missing_key_detail(command, spec.key));
        auto v = read_arg_value(spec.kind, *it);
        if (!v) return fail(v.error().text);
        args.m_values[std::string(spec.key)] = std::move(*v);
    }
    return args;
}

// An absent key yields a shared monostate, which no getter's get_if matches, so each getter needs
// just one test for both absence and another type.
const Args::Value& Args::get(std::string_view key) const {
    static const Value none;
    auto it = m_values.find(key);
    return it == m_values.end() ? none : it->second;
}

bool Args::has(std::string_view key) const { return m_values.find(key) != m_values.end(); }

// The reference points into the map or at a shared empty string. It must not outlive this Args,
// nor be held while set() replaces the same key.
const std::string& Args::text(std::string_view key) const {
    static const std::string empty;
    auto* s = std::get_if<std::string>(&get(key));
    return s ? *s : empty;
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
    if (auto* s = std::get_if<std::string>(&get(key))) return *s;
    return std::nullopt;
}
// Absent and false look alike here; opt_bool tells them apart.
bool Args::boolean(std::string_view key) const {
    auto* b = std::get_if<bool>(&get(key));
    return b && *b;
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
    if (auto* b = std::get_if<bool>(&get(key))) return *b;
    return std::nullopt;
}
std::uint64_t Args::unsigned_int(std::string_view key) const {
    auto* n = std::get_if<std::uint64_t>(&get(key));
    return n ? *n : 0;
}
std::optional<std::uint64_t> Args::opt_count(std::string_view key) const {
    if (auto* n = std::get_if<std::uint64_t>(&get(key))) return *n;
    return std::nullopt;
}
std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
    if (auto* n = std::get_if<std::int64_t>(&get(key))) return *n;
    return std::nullopt;
}
double Args::number(std::string_view key) const {
    auto* d = std::get_if<double>(&get(key));
    return d ? *d : 0.0;
}
// Gives an empty list for an absent key too; has() shows whether an array was sent.
const std::vector<std::string>& Args::text_list(std::string_view key) const {
    static const std::vector<std::string> empty;
    auto* l = std::get_if<std::vector<std::string>>(&get(key));
    return l ? *l : empty;
}
const Json& Args::json(std::string_view key) const {
    static const Json null_json;
    auto* j = std::get_if<Json>(&get(key));
    return j ? *j : null_json;
}
// Falls back to a default-constructed Target when the key was left out; opt_target reports the
// absence instead.
const Target& Args::target(std::string_view key) const {
    static const Target local;
    auto* t = std::get_if<Target>(&get(key));
    return t ? *t : local;
}
std::optional<Target> Args::opt_target(std::string_view key) const {
    if (auto* t = std::get_if<Target>(&get(key))) return *t;
    return std::nullopt;
}
OfficeApp Args::office_app(std::string_view key) const {
    auto* a = std::get_if<OfficeApp>(&get(key));
    return a ? *a : OfficeApp::word;
}

}  // namespace kd
