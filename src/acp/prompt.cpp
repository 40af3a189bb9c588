/*
 * Reads attachments from JSON and combines them with the user's text into the blocks of one
 * prompt. Each attachment is sorted by its normalized type: images pass through as base64, text
 * types are decoded and inlined, and what fits neither way is listed as dropped. That list feeds
 * both a closing note to the agent and the caller's log line. The row for the cache is built
 * separately, from what the user saw rather than from the blocks.
 */
#include "acp/prompt.h"

#include <nlohmann/json.hpp>

#include <array>

#include "platform/base64.h"
#include "platform/process.h"

namespace kd {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// A text shorter than the prefix is safe to pass: substr clamps to its length and the comparison
// fails.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Expects a normalized type, as is_text does. SVG is left out because it is markup, which is_text
// accepts.
bool is_image(std::string_view e) {
    return e.size() >= 6 && starts_with(e, "image/") && e != "image/svg+xml";
}

bool is_text(std::string_view e) {
    static constexpr std::array<std::string_view, 12> exact = {
        "image/svg+xml",      "application/xml",     "application/sql",        "application/csv",
        "application/json",   "application/yaml",    "application/toml",       "application/x-sh",
        "application/x-yaml", "application/x-toml", "application/javascript", "application/typescript"};
    if (starts_with(e, "text/") || ends_with(e, "+json") || ends_with(e, "+xml")) return true;
    for (auto x : exact)
        if (e == x) return true;
    return false;
}

bool blank(std::string_view s) { return trim(s).empty(); }

Result<std::string> read_string_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Error(missing_field(key));
    if (!it->is_string()) return Error(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

}  // namespace

// Null means no attachments. The first bad element fails the whole list, so a caller never gets
// part of it.
Result<std::vector<PromptAttachment>> read_prompt_attachments(const Json& list) {
    std::vector<PromptAttachment> out;
    if (list.is_null()) return out;
    if (!list.is_array()) return Error(invalid_type(list, "a sequence"));
    for (const auto& e : list) {
        PromptAttachment a;
        if (e.is_object()) {
            auto n = read_string_member(e, "name");
            if (!n) return std::move(n).error();
            auto m = read_string_member(e, "mime");
            if (!m) return std::move(m).error();
            auto b = read_string_member(e, "base64");
            if (!b) return std::move(b).error();
            a = {std::move(*n), std::move(*m), std::move(*b)};
        } else if (e.is_array() && e.size() == 3) {
            // The array form goes by position: name, mime, base64.
            for (const auto& v : e)
                if (!v.is_string()) return Error(invalid_type(v, "a string"));
            a = {e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()};
        } else {
            return Error(invalid_type(e, "struct PromptAttachment"));
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::string normalize_mime(std::string_view mime) {
    auto semi = mime.find(';');
    // Without a semicolon semi is npos and substr takes everything. " Text/Plain ; charset=utf-8"
    // ends up as "text/plain".
    std::string e = trim(mime.substr(0, semi));
    for (auto& c : e)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return e;
}

std::string dropped_attachments_line(const std::vector<std::string>& dropped) {
    return "[attachments] dropped " + std::to_string(dropped.size()) + " undeliverable attachment(s): " +
           join(dropped, ", ");
}

AssembledPrompt assemble_prompt(const std::string& text, const std::optional<std::string>& display_text,
                                const std::vector<PromptAttachment>& attachments, const std::string& session_id,
                                bool image_prompts) {
    AssembledPrompt out;
    out.blocks = Json::array();
    auto text_block = [](std::string t) {
        Json b = Json::object();
        b["type"] = "text";
        b["text"] = std::move(t);
        return b;
    };
    // The user's text is the first block even when it is empty, and attachments follow in their
    // given order.
    out.blocks.push_back(text_block(text));

    for (const auto& a : attachments) {
        // Used only to choose the branch; the blocks and the dropped list carry the type as it was
        // sent.
        std::string e = normalize_mime(a.mime);
        bool delivered = false;
        if (is_image(e)) {
            // An image the agent does not take is not tried as text; it stays undelivered and is
            // reported below.
            if (image_prompts) {
                Json b = Json::object();
                b["type"] = "image";
                b["data"] = a.base64;
                b["mimeType"] = a.mime;
                out.blocks.push_back(std::move(b));
                delivered = true;
            }
        } else if (is_text(e)) {
            auto bytes = base64_decode(a.base64);
            // The text goes into a JSON string, which must be valid UTF-8, so a file in another
            // encoding is dropped, as is one whose base64 does not decode.
            if (bytes && is_valid_utf8(*bytes)) {
                out.blocks.push_back(text_block("Attached file \"" + a.name + "\" (" + a.mime + "):\n\n" + *bytes));
                delivered = true;
            }
        }
        if (!delivered) out.dropped.push_back(a.name + " (" + a.mime + ")");
    }
    if (!out.dropped.empty()) {
        // Tells the agent itself what is missing, so that it does not answer as if it had received
        // everything.
        out.blocks.push_back(text_block("[kelvra] " + std::to_string(out.dropped.size()) +
                                        " attachment(s) could not be delivered to the agent and were not included: " +
                                        join(out.dropped, ", ") + ". Let the user know you cannot access them."));
    }

    // A blank display text counts as none: "  " with text "hi" records "hi".
    const std::string& base = (display_text && !blank(*display_text)) ? *display_text : text;
    std::optional<std::string> message;
    if (!blank(base)) {
        message = base;
    } else {
        // With no words to record, the attachment names stand in, including those of dropped
        // attachments. Names "a.png", " " and "b.txt" give "a.png, b.txt" after the prefix.
        std::vector<std::string> names;
        for (const auto& a : attachments) {
            std::string n = trim(a.name);
            if (!n.empty()) names.push_back(std::move(n));
        }
        if (!names.empty()) message = "\xF0\x9F\x93\x8E " + join(names, ", ");
    }
    // Without text or a usable name user_row stays unset, and the caller has to check for that
    // before caching it.
    if (message) {
        Json content = Json::object();
        content["type"] = "text";
        content["text"] = *message;
        Json update = Json::object();
        update["sessionUpdate"] = "user_message_chunk";
        update["content"] = std::move(content);
        Json row = Json::object();
        row["sessionId"] = session_id;
        row["update"] = std::move(update);
        out.user_row = std::move(row);
    }
    return out;
}

}  // namespace kd
