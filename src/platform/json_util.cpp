#include "platform/json_util.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <vector>

namespace kd {

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: {
            double d = v.get<double>();
            char buf[64];
            if (d == static_cast<double>(static_cast<long long>(d)) && d > -1e15 && d < 1e15)
                std::snprintf(buf, sizeof buf, "%.1f", d);
            else
                std::snprintf(buf, sizeof buf, "%g", d);
            return std::string("floating point `") + buf + "`";
        }
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
    return "invalid value: " + describe_json(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

namespace {

// Builds the value through the library's own DOM builder and stops the parse
// (by answering false) at the first breach of the limits.
class LimitedSax {
public:
    LimitedSax(Json& out, const JsonLimits& limits) : m_dom(out, false), m_limits(limits) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool v) { return m_dom.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return m_dom.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return m_dom.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return m_dom.number_float(v, s); }
    bool string(Json::string_t& v) { return m_dom.string(v); }
    bool binary(Json::binary_t& v) { return m_dom.binary(v); }
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (m_limits.reject_duplicate_keys) m_keys.emplace_back();
        return m_dom.start_object(n);
    }
    bool key(Json::string_t& k) {
        if (m_limits.reject_duplicate_keys && !m_keys.back().insert(k).second) {
            m_error = "duplicate field `" + k + "`";
            return false;
        }
        return m_dom.key(k);
    }
    bool end_object() {
        --m_depth;
        if (m_limits.reject_duplicate_keys) m_keys.pop_back();
        return m_dom.end_object();
    }
    bool start_array(std::size_t n) { return enter() && m_dom.start_array(n); }
    bool end_array() {
        --m_depth;
        return m_dom.end_array();
    }
    bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
        if (m_error.empty()) m_error = ex.what();
        return m_dom.parse_error(pos, tok, ex);
    }

    const std::string& error() const { return m_error; }

private:
    bool enter() {
        if (++m_depth > m_limits.max_depth) {
            m_error = "nesting deeper than " + std::to_string(m_limits.max_depth) + " levels";
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    const JsonLimits& m_limits;
    int m_depth = 0;
    std::vector<std::set<std::string>> m_keys;
    std::string m_error;
};

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonLimits& limits) {
    Json out;
    LimitedSax sax(out, limits);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) {
        // A partial value may hold the nesting we refused; release it flat.
        out = Json();
        return Error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    }
    return out;
}

}  // namespace kd
