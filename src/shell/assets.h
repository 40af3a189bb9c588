// Answers the web view's requests to the application's own origin from the
// embedded table: path resolution with its fallbacks, decompression (nothing is
// cached: every request decompresses again), the content type, and the
// content-security policy on HTML. GTK-free; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/asset_table.h"

namespace kd::shell {

struct ServedAsset {
    std::string key;   // the key that answered, e.g. "/index.html"
    std::string mime;
    std::string bytes;
    std::optional<std::string> csp;  // only on HTML
};

// `path` is the request's URL path, still percent-encoded. Only a table without
// /index.html fails, with "asset not found: " and the path.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path, std::string_view csp);
// The size serve_asset would answer `path` with (decompressed, before any
// change to the HTML); 0 when no asset answers it.
std::size_t served_size(const AssetTable& table, std::string_view path);

// The empty document HTML previews load into: its own policy lets the
// inline scripts of the previewed page run, offline, in an opaque-origin
// sandbox (the policy's own sandbox holds even if a frame forgot its
// attribute). The page posts the markup in; the document writes it into itself.
inline constexpr std::string_view preview_frame_path = "/__html-preview";
extern const std::string_view preview_frame_csp;

// Percent-decoding with invalid UTF-8 replaced by U+FFFD.
std::string percent_decode(std::string_view s);
std::string content_type(std::string_view key, std::string_view bytes);

}  // namespace kd::shell
