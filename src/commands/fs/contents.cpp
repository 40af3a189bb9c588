#include "commands/fs/fs.h"

#include <filesystem>
#include <random>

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
    // A cheap size question first refuses an oversized file before any of it is
    // sent; when it cannot be answered the bounded read below still holds.
    if (auto size = run_step(t, "wc -c < " + q)) {
        auto n = parse_size(trim(*size));
        if (n && *n > max_file_bytes) return Error(std::string(too_large));
    }
    auto bytes = run_step_bytes(t, "head -c " + std::to_string(max_file_bytes + 1) + " -- " + q);
    if (!bytes) return bytes;
    if (bytes->size() > max_file_bytes) return Error(std::string(too_large));
    return bytes;
}

Result<void> write_local(const std::string& path, std::string_view bytes) {
    std::error_code ec;
    auto parent = stdfs::path(path).parent_path();
    if (!parent.empty()) {
        stdfs::create_directories(parent, ec);
        if (ec) return os_error_result(ec);
    }
    // A save through a link updates the file it names and keeps the link.
    std::string dest = path;
    if (stdfs::is_symlink(path, ec)) {
        auto real = stdfs::weakly_canonical(path, ec);
        if (ec) return os_error_result(ec);
        dest = real.string();
    }
    // The replacement keeps the old file's permissions (an executable stays one);
    // a new file gets what the umask allows, as any program's new file does.
    unsigned mode = new_file_mode();
    auto st = stdfs::status(dest, ec);
    if (!ec && stdfs::is_regular_file(st)) mode = static_cast<unsigned>(st.permissions()) & 07777u;
    return write_file_atomic(dest, bytes, mode);
}

std::string random_suffix() {
    std::random_device rd;
    std::string s;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 3; ++i) {
        auto v = rd();
        for (int k = 0; k < 4; ++k) s.push_back(hex[(v >> (4 * k)) & 15]);
    }
    return s;
}

// The payload lands in a temporary file beside the target and is renamed over
// it only once it is complete: `sink` must have written exactly `expected`
// bytes. A transfer cut short (the connection dropped) ends the remote input
// early, and a plain "cat > tmp && mv" would then install the torn file.
std::string remote_write_line(const std::string& path, std::string_view sink, std::uint64_t expected) {
    // `m` carries the refusal text to the end, where it is printed after the
    // clean-up (stderr may already be gone when the connection dropped).
    const std::string tmp_name = ".kd-tmp-" + random_suffix();
    std::string line = "t=; m=; ";
    auto parent = remote_parent(path);
    if (!parent.empty()) line += "mkdir -p -- " + shell_quote(parent) + " && ";
    line += "p=" + shell_quote(path) +
            " && { test ! -L \"$p\" || p=$(readlink -f -- \"$p\"); }"
            // mv onto a folder would move the file into it instead.
            " && { test ! -d \"$p\" || { m=\"$p: Is a directory\"; false; }; }"
            // A short name of its own beside the file: the file's name plus a
            // suffix would not fit when the name is near the length limit.
            " && case $p in */*) t=\"${p%/*}/" + tmp_name + "\";; *) t=" + tmp_name + ";; esac"
            " && { test ! -f \"$p\" || cp -p -- \"$p\" \"$t\"; }"
            " && " + std::string(sink) + " > \"$t\""
            " && { test $(wc -c < \"$t\") -eq " + std::to_string(expected) +
            " || { m='write incomplete: the file was left unchanged'; false; }; }"
            " && mv -f -- \"$t\" \"$p\""
            " || { test -z \"$t\" || rm -f -- \"$t\"; test -z \"$m\" || echo \"$m\" >&2; exit 1; }";
    return line;
}

// Writes have no fixed limit, but a stalled one must end: two minutes plus a
// second for every 128 KiB of payload.
std::uint64_t remote_write_seconds(std::size_t payload) { return remote_step_seconds + payload / (128 * 1024); }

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

}  // namespace

Result<std::string> read_text_on_target(const Target& t, const std::string& path) {
    KD_TRY_VOID(check_path(path));
    if (t.is_local()) {
        auto data = read_local(path, too_large_for_editor);
        if (!data) return data;
        if (!is_valid_utf8(*data)) return Error(std::string(not_valid_utf8));
        return data;
    }
    auto data = read_remote(t, path, too_large_for_editor);
    if (!data) return data;
    return lossy_utf8(*data);
}

Result<std::string> read_base64_on_target(const Target& t, const std::string& path) {
    KD_TRY_VOID(check_path(path));
    auto data = t.is_local() ? read_local(path, too_large_to_preview) : read_remote(t, path, too_large_to_preview);
    if (!data) return data;
    return base64_encode(*data);
}

Result<void> write_bytes_on_target(const Target& t, const std::string& path, std::string_view bytes) {
    KD_TRY_VOID(check_path(path));
    if (t.is_local()) return write_local(path, bytes);
    return run_with_stdin_limited(t, remote_write_line(path, "cat", bytes.size()), bytes,
                                  remote_write_seconds(bytes.size()));
}

Result<void> write_base64_on_target(const Target& t, const std::string& path, std::string_view base64) {
    KD_TRY_VOID(check_path(path));
    if (t.is_local()) {
        auto bytes = base64_decode(base64);
        if (!bytes) return std::move(bytes).error();
        if (bytes->size() > max_file_bytes) return Error(std::string(too_large_to_import));
        return write_local(path, *bytes);
    }
    // Remotely the bound is on the text, which is decoded by the host's base64.
    if (base64.size() > max_remote_base64_chars) return Error(std::string(too_large_to_import));
    return run_with_stdin_limited(t, remote_write_line(path, "base64 -d", decoded_len(base64)), base64,
                                  remote_write_seconds(base64.size()));
}

}  // namespace kd
