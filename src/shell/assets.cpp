/*
 * Turns a request path into a response from the embedded asset table. The path loses one trailing
 * slash and is percent-decoded, then either names the built-in preview page or is expanded into
 * four keys tried in order. The first key in the table whose stream decompresses supplies the
 * bytes, and its extension or leading bytes decide the MIME type. serve_asset and served_size
 * share the decoding and the key order, so a change to either step affects both.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>

#include "platform/process.h"

namespace kd::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the frame's parent may fill it, once.
constexpr std::string_view preview_frame_page =
    "<!doctype html><meta charset=\"utf-8\"><script>(function () {\n"
    "  var filled = false;\n"
    "  addEventListener('message', function (e) {\n"
    "    if (filled || e.source !== parent || typeof e.data !== 'string') return;\n"
    "    filled = true;\n"
    "    document.open();\n"
    "    document.write(e.data);\n"
    "    document.close();\n"
    "  });\n"
    "})();</script>";

}  // namespace

const std::string_view preview_frame_csp =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; "
    "img-src data: blob:; media-src data: blob:; font-src data:; form-action 'none'; "
    "sandbox allow-scripts allow-forms allow-popups allow-modals";

std::string percent_decode(std::string_view s) {
    std::string raw;
    raw.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present and hexadecimal, otherwise the percent sign is copied as it
        // stands and the scan goes on with the next character. "%2F" gives 2 * 16 + 15 = 47, a
        // slash, while "%2" and "%zz" come out unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            raw += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            raw += s[i];
        }
    }
    // UTF-8 is repaired only after the whole string is decoded, because one character may be
    // spread over several escapes, as in "%C3%A9".
    return lossy_utf8(raw);
}

std::string content_type(std::string_view key, std::string_view bytes) {
    std::size_t dot = key.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    // Binary formats are recognised by their first bytes; a text asset never
    // is (a script may well begin with "true").
    if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
    // The explicit length is needed because the signature starts with a NUL: built from the bare
    // literal the view would be empty, and every asset would match it.
    if (bytes.starts_with(std::string_view("\x00\x01\x00\x00", 4)) || bytes.starts_with("OTTO") || bytes.starts_with("true"))
        return "application/font-sfnt";
    if (bytes.starts_with("\x89PNG")) return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "json") return "application/json";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

namespace {

std::string decoded_path(std::string_view path) {
    std::string_view p = path;
    if (ends_with(p, "/")) p.remove_suffix(1);
    return percent_decode(p);
}

// Lists the keys in order of preference. "/docs/" arrives here as "/docs" and gives "/docs",
// "/docs.html", "/docs/index.html" and last "/index.html"; "/" arrives empty and starts with
// "/index.html" at once. The first character is dropped as the leading slash without being looked
// at.
std::array<std::string, 4> candidate_keys(const std::string& decoded) {
    std::string rel = decoded.empty() ? std::string("index.html") : decoded.substr(1);
    return {"/" + rel, "/" + rel + ".html", "/" + rel + "/index.html", "/index.html"};
}

}  // namespace

std::size_t served_size(const AssetTable& table, std::string_view path) {
    std::string decoded = decoded_path(path);
    // The preview page is not in the table, so its size comes from the constant and must be tested
    // before the lookup.
    if (decoded == preview_frame_path) return preview_frame_page.size();
    for (const auto& key : candidate_keys(decoded))
        if (const AssetSlot* slot = find_asset(table, key)) return slot->size;
    return 0;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path, std::string_view csp) {
    std::string decoded = decoded_path(path);
    if (decoded == preview_frame_path) {
        ServedAsset out;
        out.key = std::string(preview_frame_path);
        out.mime = "text/html";
        out.bytes = std::string(preview_frame_page);
        out.csp = std::string(preview_frame_csp);
        return out;
    }
    for (const auto& key : candidate_keys(decoded)) {
        const AssetSlot* slot = find_asset(table, key);
        if (!slot) continue;
        auto stored = stored_bytes(table, *slot);
        // A failure to get the stored bytes ends the request with that error, whereas a failed
        // decompression below moves on to the next key.
        if (!stored) return Error(stored.error().text);
        auto bytes = brotli_decompress(*stored, slot->size);
        if (!bytes) continue;  // a stream that does not decompress names no asset
        ServedAsset out;
        out.key = key;
        out.mime = content_type(key, *bytes);
        // The test is on the key that answered, not on the requested path, so a route that falls
        // back to "/index.html" also gets the caller's policy.
        if (ends_with(key, ".html")) {
            out.bytes = lossy_utf8(*bytes);
            out.csp = std::string(csp);
        } else {
            out.bytes = std::move(*bytes);
        }
        return out;
    }
    return Error("asset not found: " + std::string(path));
}

}  // namespace kd::shell
