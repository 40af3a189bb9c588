/*
 * Reads single members of a call's JSON arguments as C++ values, or returns an invalid_args error
 * naming the command and the key. Each reader looks its key up through one helper and checks the
 * type before converting, so a wrong type becomes an error value and not an exception from the
 * JSON library. Required readers refuse null as a wrong type, while the optional ones treat it
 * like a missing key. The arguments are held by reference and must outlive the reader.
 */
#include "shell/facility_args.h"

#include <nlohmann/json.hpp>

namespace kd::shell {

namespace {

// Arguments that are not an object count as having no keys. The pointer leads into `args` and is
// valid only as long as that is.
const Json* member(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> FacilityArgs::text(const char* key) const {
    const Json* v = member(m_args, key);
    if (!v) return Error(invalid_args(m_command, key, missing_key_detail(m_command, key)), ErrorKind::invalid_args);
    if (!v->is_string()) return Error(invalid_args(m_command, key, invalid_type(*v, "a string")), ErrorKind::invalid_args);
    return v->get<std::string>();
}

// The Result carries a type error, the inner optional absence. An empty string is still a value
// and differs from a missing one.
Result<std::optional<std::string>> FacilityArgs::optional_text(const char* key) const {
    const Json* v = member(m_args, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Error(invalid_args(m_command, key, invalid_type(*v, "a string")), ErrorKind::invalid_args);
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> FacilityArgs::flag(const char* key) const {
    const Json* v = member(m_args, key);
    if (!v || v->is_null()) return false;
    // Nothing is converted: 0 or "true" is refused.
    if (!v->is_boolean()) return Error(invalid_args(m_command, key, invalid_type(*v, "a boolean")), ErrorKind::invalid_args);
    return v->get<bool>();
}

Result<double> FacilityArgs::number(const char* key) const {
    const Json* v = member(m_args, key);
    if (!v) return Error(invalid_args(m_command, key, missing_key_detail(m_command, key)), ErrorKind::invalid_args);
    // Integers pass too, so 1 reads as 1.0. Range checks are left to the caller, as with the zoom
    // factor.
    if (!v->is_number()) return Error(invalid_args(m_command, key, invalid_type(*v, "f64")), ErrorKind::invalid_args);
    return v->get<double>();
}

Result<std::vector<std::string>> FacilityArgs::texts(const char* key) const {
    const Json* v = member(m_args, key);
    if (!v) return Error(invalid_args(m_command, key, missing_key_detail(m_command, key)), ErrorKind::invalid_args);
    if (!v->is_array()) return Error(invalid_args(m_command, key, invalid_type(*v, "a sequence")), ErrorKind::invalid_args);
    std::vector<std::string> out;
    for (const auto& e : *v) {
        // One wrong element fails the whole list, and the error describes that element. An empty
        // array is accepted.
        if (!e.is_string()) return Error(invalid_args(m_command, key, invalid_type(e, "a string")), ErrorKind::invalid_args);
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::vector<DialogFilter>> FacilityArgs::filters(const char* key) const {
    const Json* v = member(m_args, key);
    if (!v || v->is_null()) return std::vector<DialogFilter>();
    if (!v->is_array()) return Error(invalid_args(m_command, key, invalid_type(*v, "a sequence")), ErrorKind::invalid_args);
    std::vector<DialogFilter> out;
    for (const auto& f : *v) {
        // The order matters: `f` is const, and indexing a const object with a missing key is
        // undefined in this library, so each `contains` comes before its lookup.
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !f["extensions"].is_array())
            return Error(invalid_args(m_command, key, "each filter needs a name and a list of extensions"),
                         ErrorKind::invalid_args);
        DialogFilter d{f["name"].get<std::string>(), {}};
        // The extensions keep their order and spelling, and an empty list is accepted. A single
        // element that is not a string discards the filters read so far.
        for (const auto& e : f["extensions"]) {
            if (!e.is_string()) return Error(invalid_args(m_command, key, invalid_type(e, "a string")), ErrorKind::invalid_args);
            d.extensions.push_back(e.get<std::string>());
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kd::shell
