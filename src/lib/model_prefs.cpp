#include "lib/model_prefs.h"

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/process.h"

namespace kd {

namespace {

// Accepts one flat object of string-or-null values and nothing else; the first
// value of another kind stops the parse, so the whole map is dropped.
struct PrefsReader {
    ModelPrefs prefs;
    std::string current;
    int depth = 0;

    bool null() {
        if (depth != 1) return false;
        prefs[current] = std::nullopt;
        return true;
    }
    bool boolean(bool) { return false; }
    bool number_integer(Json::number_integer_t) { return false; }
    bool number_unsigned(Json::number_unsigned_t) { return false; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return false; }
    bool string(Json::string_t& s) {
        if (depth != 1) return false;
        prefs[current] = s;  // a repeated key: the later value wins
        return true;
    }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return ++depth == 1; }
    bool key(Json::string_t& k) {
        current = k;
        return true;
    }
    bool end_object() {
        --depth;
        return true;
    }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

ModelPrefs parse_model_prefs(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size() || text[i] != '{') return {};
    PrefsReader sax;
    // Strict: after the object only blanks may follow.
    bool ok = Json::sax_parse(text.substr(i), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return {};
    return std::move(sax.prefs);
}

ModelPrefs read_model_prefs(const std::optional<std::string>& path) {
    if (!path) return {};
    auto text = read_file(*path);
    if (!text || !is_valid_utf8(*text)) return {};
    return parse_model_prefs(*text);
}

}  // namespace kd
