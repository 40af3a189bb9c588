// Documents through the maker's hosted services: the conversion service's REST
// client (upload slot, upload, conversion, download), the small MCP client of
// the render services, and the Office preview cache.
//
// Every operation blocks for its requests and keeps no state between calls, so
// any blocking-pool thread may call it; each builds its own HTTP client. Error
// texts are Vietnamese and reach the front end unchanged.
//
// Addresses the service hands back (upload slots, results) are used only over
// HTTPS and never receive the key; every download is capped in size and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http.h"
#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

// Downloads larger than this are refused while they stream.
inline constexpr std::size_t max_download_bytes = 104857600;
// A download as a whole, connecting included.
inline constexpr std::uint64_t download_overall_seconds = 300;

inline constexpr std::string_view no_api_key_text = "Chưa tìm thấy khóa API Kelvra Dunvik. Vui lòng đăng nhập lại.";
inline constexpr std::string_view default_protocol_version = "2025-06-18";

struct UploadSlot {
    std::string upload_url;
    std::string public_url;
};

// The conversion service's REST client.
Result<std::string> conversion_api_key(const std::optional<std::string>& workspace);
Result<UploadSlot> request_upload_url(const std::string& key, const std::string& content_type,
                                      const std::string& file_name);
Result<void> put_upload(const std::string& upload_url, const std::string& content_type, std::string_view body);
Result<std::string> convert_remote_file(const std::string& key, const std::string& file_url,
                                        const std::string& target_format);
// `label` is the caller's whole sentence ("Tải PDF thất bại").
Result<std::string> download_result(const std::string& url, const std::string& label);
struct DownloadLimits {
    std::size_t bytes = max_download_bytes;
    std::chrono::milliseconds overall = std::chrono::seconds(download_overall_seconds);
};
Result<std::string> download_result(const std::string& url, const std::string& label, const DownloadLimits& limits);
Result<Json> read_api_reply(const Result<HttpResponse>& outcome, const std::string& fallback);
Result<std::string> pick_url_field(const Json& value, const std::vector<std::string>& names,
                                   const std::string& fallback);

// A service that echoes the request back must not hand the key on: every
// occurrence of it in an error text becomes "***".
Error without_key(Error e, const std::string& key);

// The hosted render services' MCP client.
struct RenderTexts {
    std::string unreadable;      // "{}" = the read error
    std::string error_reply;     // "{}" = the error's message
    std::string tool_failure;    // "{}" = the detail
    std::string default_detail;
    std::string missing_result;
};
const RenderTexts& slides_texts();
const RenderTexts& poster_texts();

std::string slides_mcp_url();
std::string fileconversion_mcp_url();
Result<HttpResponse> post_render_rpc(HttpClient& http, const std::string& endpoint, const std::string& key,
                                     const std::optional<std::string>& session_id,
                                     const std::optional<std::string>& protocol_version, const Json& message);
Result<Json> parse_render_reply(std::string_view content_type, std::string_view body);
// A version fit for a header: printable ASCII only (a server's value with a
// line break or another control character is refused).
bool usable_protocol_version(std::string_view v);
Result<Json> call_render_tool(const std::string& endpoint, const std::string& key, const std::string& tool,
                              const Json& arguments, const RenderTexts& texts);

// Slide decks and posters.
Json slide_deck_arguments(const std::vector<std::string>& slides, const std::string& title);
Result<std::string> slide_deck_url(const Json& result);
Result<std::string> render_slide_deck(const std::string& key, const std::vector<std::string>& slides,
                                      const std::string& title);
std::string poster_upload_name(std::string_view title);
Json poster_arguments(const std::string& file_url, const std::string& format);
Result<std::string> render_output_url(const Json& result);

// The export bodies. `label` is "PDF", "DOCX", "PNG" or "PPTX".
Result<void> export_markdown(const std::optional<std::string>& workspace, const std::string& file_name,
                             const std::string& markdown, const std::string& save_path, const std::string& format,
                             const std::string& label);
enum class DeckFormat { pptx, pdf };
Result<void> export_slides(const std::optional<std::string>& workspace, const std::vector<std::string>& slides,
                           const std::string& title, const std::string& save_path, DeckFormat format);
Result<void> render_poster(const std::optional<std::string>& workspace, const std::string& html,
                           const std::string& title, const std::string& save_path, const std::string& format,
                           const std::string& label);
// Whether bytes are a file of `format` ("pdf", "docx", "pptx", "png") by their
// content: the PDF and PNG signatures; DOCX and PPTX as a ZIP whose content
// types name the document's main part.
bool is_result_format(std::string_view bytes, std::string_view format);
// Error: "Máy chủ trả về dữ liệu không phải tệp {label} (…)."
Result<void> check_result_format(std::string_view bytes, std::string_view format, const std::string& label);
// Writes a finished result: a temporary file beside `path`, then a rename, so a
// failure leaves the old file whole. Error: "Không thể ghi tệp {label} ({})."
Result<void> save_result(const std::string& path, std::string_view bytes, const std::string& label);

// Office documents.
std::optional<std::string> office_mime_type(std::string_view path);
std::string office_file_name(std::string_view path);
// Size and modification time in nanoseconds since the epoch.
struct SourceStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    bool operator==(const SourceStamp&) const = default;
};
std::optional<SourceStamp> source_stamp(const Target& t, const std::string& path);
// "size mtime" as GNU stat prints it with "%s %.9Y"; none when it does not parse.
std::optional<SourceStamp> parse_stat_stamp(std::string_view out);
std::string meta_text(const SourceStamp& s);
// The stamp as stored beside its PDF: "size:mtime:digest", the digest being
// 16 hex digits of the PDF's hash, so a stamp never vouches for another PDF.
std::string meta_text(const SourceStamp& s, std::string_view pdf);
std::string pdf_digest(std::string_view pdf);
std::optional<SourceStamp> parse_meta_text(std::string_view text);
std::uint64_t siphash13(std::string_view bytes);
// The entry folder's name: 16 hex digits of the (target, path) hash.
std::string preview_entry_name(const Target& t, std::string_view path);
// The private cache root (created 0700, owner checked), or an error text.
Result<std::string> preview_cache_root();
std::optional<std::string> load_preview_cache(const std::string& entry_dir, const SourceStamp& s);
void store_preview_cache(const std::string& entry_dir, const SourceStamp& s, std::string_view pdf);
Result<std::string> render_office_pdf(const Target& t, const std::optional<std::string>& workspace,
                                      const std::string& path);

}  // namespace kd
