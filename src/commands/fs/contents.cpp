#include "commands/fs/fs.h"

#include <filesystem>

#include "commands/fs/internal.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kd {

namespace stdfs = std::filesystem;
using namespace fs_detail;

namespace {

// The bound is the read itself (at most one byte past the limit is taken), so
// a file that grows after its size was asked cannot slip past it.
Result<std::string> read_local(const std::string& path, std::string_view too_large) {
    std::error_code ec;
    auto st = stdfs::status(path, ec);
    if (ec) return os_error_result(ec);
    if (stdfs::is_regular_file(st)) {
        auto size = stdfs::file_size(path, ec);
        if (!ec && size > max_file_bytes) return Error(std::string(too_large));
    }
    bool over = false;
    auto data = read_file_bounded(path, max_file_bytes, &over);
    if (!data) return data;
    if (over) return Error(std::string(too_large));
    return data;
}

// An unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_size(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Result<std::string> read_remote(const Target& t, const std::string& path, std::string_view too_large) {
    const std::string q = shell_quote(path);
    const std::string regular = remote_file_functions() + "kd_regular " + q + " && ";
    // A cheap size question first refuses an oversized file before any of it is
    // sent; when it cannot be answered the bounded read below still holds.
    if (auto size = run_step(t, regular + "wc -c < " + q)) {
        auto n = parse_size(trim(*size));
        if (n && *n > max_file_bytes) return Error(std::string(too_large));
    }
    auto bytes = run_step_bytes(t, regular + "head -c " + std::to_string(max_file_bytes + 1) + " -- " + q);
    if (!bytes) return bytes;
    if (bytes->size() > max_file_bytes) return Error(std::string(too_large));
    return bytes;
}

// What the remote decoder will produce from a base64 text: three bytes per four
// symbols, one or two for a short last quad; padding and anything outside the
// alphabet count for nothing.
std::uint64_t decoded_len(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') ++n;
    std::uint64_t rem = n % 4;
    return n / 4 * 3 + (rem >= 2 ? rem - 1 : 0);
}

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `bytes` were read from `offset` and run up to 3 bytes past the range's
// `length`: the range's text is cut from them at character starts.
Result<TextRange> cut_range(std::string bytes, std::uint64_t offset, std::uint64_t length, std::uint64_t size,
                            std::string identity) {
    if (size > max_file_bytes) return Error(std::string(too_large_for_editor));
    // The first character that begins at or after offset: a character's bytes
    // are at most four, so more continuation bytes in a row are not UTF-8,
    // which the check below refuses.
    std::size_t from = 0;
    while (from < 3 && from < bytes.size() && continues(bytes[from])) ++from;
    // The last character begun inside the range, to its end.
    std::size_t to = std::max(from, static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size())));
    while (to < bytes.size() && continues(bytes[to])) ++to;
    TextRange r;
    r.text = bytes.substr(from, to - from);
    if (!is_valid_utf8(r.text)) return Error(std::string(not_valid_utf8));
    r.start = std::min(offset, size) + from;
    r.end = r.start + r.text.size();
    r.size = size;
    r.identity = std::move(identity);
    return r;
}

}  // namespace

Result<TextRange> read_text_range_on_target(const Target& t, const std::string& path, std::uint64_t offset,
                                            std::uint64_t length) {
    KD_TRY_VOID(check_path(path));
    length = std::min(length, max_file_bytes);
    const std::uint64_t want = length + 3;
    if (t.is_local()) {
        auto part = read_file_part(path, offset, static_cast<std::size_t>(want));
        if (!part) return std::move(part).error();
        return cut_range(std::move(part->bytes), offset, length, part->size, std::move(part->identity));
    }
    // One connection: the identity and the size on the first two lines, the
    // bytes after them; the identity is taken first, so the bytes are never
    // older than it. head runs first so that a missing file is reported in
    // head's own words, as a whole read reports it.
    const std::string q = shell_quote(path);
    auto out = run_step_bytes(t, remote_file_functions() + "kd_regular " + q + " && head -c 0 -- " + q +
                                     " && kd_id " + q + " && wc -c < " + q + " && tail -c +" +
                                     std::to_string(offset + 1) + " -- " + q + " | head -c " + std::to_string(want));
    if (!out) return std::move(out).error();
    auto first = out->find('\n');
    auto second = first == std::string::npos ? first : out->find('\n', first + 1);
    if (second == std::string::npos) return Error("unexpected size reply for " + path);
    auto identity = remote_identity(std::string_view(*out).substr(0, first));
    auto size = parse_size(trim(std::string_view(*out).substr(first + 1, second - first - 1)));
    if (!identity || !size) return Error("unexpected size reply for " + path);
    return cut_range(out->substr(second + 1), offset, length, *size, std::move(*identity));
}

Result<std::string> read_text_on_target(const Target& t, const std::string& path) {
    KD_TRY_VOID(check_path(path));
    if (t.is_local()) {
        auto data = read_local(path, too_large_for_editor);
        if (!data) return data;
        if (!is_valid_utf8(*data)) return Error(std::string(not_valid_utf8));
        return data;
    }
    // Refused alike on every target: text with replacement characters in it
    // would be saved back over the file's own bytes.
    auto data = read_remote(t, path, too_large_for_editor);
    if (!data) return data;
    if (!is_valid_utf8(*data)) return Error(std::string(not_valid_utf8));
    return data;
}

Result<std::string> read_base64_on_target(const Target& t, const std::string& path) {
    KD_TRY_VOID(check_path(path));
    auto data = t.is_local() ? read_local(path, too_large_to_preview) : read_remote(t, path, too_large_to_preview);
    if (!data) return data;
    return base64_encode(*data);
}

Result<std::string> save_opened_file_on_target(const Target& t, const std::string& path, std::string_view bytes,
                                               const std::string& expected) {
    KD_TRY_VOID(check_path(path));
    return save_user_file(t, path, bytes, expected);
}

Result<void> write_bytes_on_target(const Target& t, const std::string& path, std::string_view bytes) {
    KD_TRY_VOID(check_path(path));
    return write_user_file(t, path, bytes);
}

Result<void> write_base64_on_target(const Target& t, const std::string& path, std::string_view base64) {
    KD_TRY_VOID(check_path(path));
    if (t.is_local()) {
        auto bytes = base64_decode(base64);
        if (!bytes) return std::move(bytes).error();
        if (bytes->size() > max_file_bytes) return Error(std::string(too_large_to_import));
        return write_user_file(t, path, *bytes);
    }
    // Remotely the bound is on the text, which is decoded by the host's base64.
    if (base64.size() > max_remote_base64_chars) return Error(std::string(too_large_to_import));
    return write_user_file_base64_remote(t, path, base64, decoded_len(base64));
}

}  // namespace kd
