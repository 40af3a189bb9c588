#include "platform/json_util.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>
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
            // The range test comes first: converting a double outside the range
            // of long long (1e300 from the page) is undefined behaviour.
            if (d > -1e15 && d < 1e15 && d == std::trunc(d))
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

// Builds the value and stops the parse (by answering false) at the first
// breach of the limits. The library's own builder cannot keep a repeated
// member, so values are placed here.
class LimitedSax {
public:
    LimitedSax(Json& out, const JsonLimits& limits) : m_root(out), m_limits(limits) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
    bool string(Json::string_t& v) { return place(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
    bool start_object(std::size_t) {
        if (!enter()) return false;
        m_keys.emplace_back();
        return open(Json::object());
    }
    bool key(Json::string_t& k) {
        if (auto first = find_member(k)) {
            if (m_limits.reject_duplicate_keys) {
                m_error = "duplicate field `" + k + "`";
                return false;
            }
            m_repeat = first;
        }
        m_key = std::move(k);
        return true;
    }
    bool end_object() {
        --m_depth;
        m_keys.pop_back();
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return enter() && open(Json::array()); }
    bool end_array() {
        --m_depth;
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (m_error.empty()) m_error = ex.what();
        return false;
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

    // Puts a value where the parse stands and gives its address. Values inside
    // a container are never moved while it is open (only its last member grows).
    Json* put(Json&& v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json& top = *m_stack.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        // Straight to the end of the list: key() already looked the name up
        // (the map's own insert would scan every member again).
        auto& members = members_of(top);
        if (auto repeat = std::exchange(m_repeat, std::nullopt); repeat && !m_limits.keep_duplicate_keys) {
            members[*repeat].second = std::move(v);
            return &members[*repeat].second;
        }
        // A repeat that is kept stands as a second member of the same name, after the first.
        members.emplace_back(std::move(m_key), std::move(v));
        return &members.back().second;
    }
    // The place of the first member named `k` in the open object. A small
    // object is scanned; a larger one keeps its names in an index, so that an
    // object of n members costs n, not n squared.
    std::optional<std::size_t> find_member(const std::string& k) {
        auto& members = members_of(*m_stack.back());
        if (members.size() < k_scanned_members) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k) return i;
            return std::nullopt;
        }
        auto& index = m_keys.back();
        // try_emplace keeps a repeated name at its first place.
        for (; index.placed < members.size(); ++index.placed) index.names.try_emplace(members[index.placed].first, index.placed);
        auto it = index.names.find(k);
        if (it == index.names.end()) return std::nullopt;
        return it->second;
    }
    static Json::object_t::Container& members_of(Json& object) {
        return static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    }
    bool place(Json&& v) {
        put(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        m_stack.push_back(put(std::move(container)));
        return true;
    }

    Json& m_root;
    const JsonLimits& m_limits;
    int m_depth = 0;
    std::vector<Json*> m_stack;
    static constexpr std::size_t k_scanned_members = 16;
    // Per open object: its names and their first places, once it is large;
    // `placed` members are in `names`.
    struct MemberIndex {
        std::unordered_map<std::string, std::size_t> names;  // copies: members move as the list grows
        std::size_t placed = 0;
    };
    std::vector<MemberIndex> m_keys;
    std::string m_key;
    std::optional<std::size_t> m_repeat;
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
