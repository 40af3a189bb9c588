// Office documents rendered to PDF by the conversion service, with a cache on
// this computer keyed by (target, path) and checked against the source's size
// and modification time.
#include "convert/convert.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <cstdio>

#include "commands/fs/fs.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/private_files.h"

namespace kd {

namespace {

// office_mime_type compares a lower-cased extension with ext exactly, so an entry must be written
// in lower case and without the dot.
struct OfficeKind {
    std::string_view ext;
    std::string_view mime;
};

constexpr OfficeKind office_kinds[] = {
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    // from_chars reports overflow through ec and stops at the first non-digit, so "12a" fails on
    // the end check. A sign or a leading blank is refused too.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// "sec" or "sec.fraction" (up to nine digits) as nanoseconds.
std::optional<std::uint64_t> parse_time_ns(std::string_view s) {
    auto dot = s.find('.');
    auto secs = parse_u64(s.substr(0, dot));
    if (!secs) return std::nullopt;
    std::uint64_t ns = 0;
    if (dot != std::string_view::npos) {
        std::string_view frac = s.substr(dot + 1);
        if (frac.empty() || frac.size() > 9) return std::nullopt;
        auto f = parse_u64(frac);
        if (!f) return std::nullopt;
        ns = *f;
        // The fraction is scaled by its own length: "12.5" gives 5, multiplied by ten eight times
        // to 500000000, and the result is 12500000000. "12." and "12" differ: the first is
        // refused, the second has no nanoseconds.
        for (std::size_t i = frac.size(); i < 9; ++i) ns *= 10;
    }
    return *secs * 1000000000ull + ns;
}

// Tied to max_download_bytes, so raising that limit also lets larger PDFs be read back from the
// cache.
constexpr std::size_t max_cached_pdf = max_download_bytes;

}  // namespace

// Both separators count on whatever system this runs, since the path may belong to a remote
// target. A path that ends in a separator gives an empty name.
std::string office_file_name(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::string> office_mime_type(std::string_view path) {
    std::string name = office_file_name(path);
    auto dot = name.find_last_of('.');
    // Only the file name is searched, so a dot in a directory ("a.docx/readme") does not count. A
    // name such as ".docx" has nothing before its dot and is treated as having no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& k : office_kinds)
        if (k.ext == ext) return std::string(k.mime);
    return std::nullopt;
}

// Takes the first two blank-separated pieces of the stat output and ignores what follows. "120
// 1700000000.500000000" gives size 120 and time 1700000000500000000; fewer than two pieces, or one
// that is no number, gives none.
std::optional<SourceStamp> parse_stat_stamp(std::string_view out) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < out.size() && pieces.size() < 2) {
        while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
        std::size_t b = i;
        while (i < out.size() && !std::isspace(static_cast<unsigned char>(out[i]))) ++i;
        if (i > b) pieces.push_back(out.substr(b, i - b));
    }
    if (pieces.size() < 2) return std::nullopt;
    auto size = parse_u64(pieces[0]);
    auto time = parse_time_ns(pieces[1]);
    if (!size || !time) return std::nullopt;
    return SourceStamp{*size, *time};
}

// Size and modification time of the source, local or remote, in the same units so that cache
// entries compare alike. None is no error for render_office_pdf: it converts without reading or
// writing the cache.
std::optional<SourceStamp> source_stamp(const Target& t, const std::string& path) {
    if (t.is_local()) {
        auto s = file_stamp(path);
        if (!s) return std::nullopt;
        return SourceStamp{s->size, s->mtime_ns};
    }
    // GNU stat gives the time to the nanosecond; a stat without "%.9Y" fails,
    // and the document is then converted afresh every time.
    auto cmd = target_command(t, "stat -c '%s %.9Y' -- " + shell_quote(path));
    if (!cmd) return std::nullopt;
    auto out = run_with_timeout(std::move(*cmd), remote_step_seconds);
    if (!out) return std::nullopt;
    return parse_stat_stamp(*out);
}

// The "size:time" part of meta.txt, in the field order parse_meta_text reads. The overload below
// appends the PDF's digest as a third field.
std::string meta_text(const SourceStamp& s) { return std::to_string(s.size) + ":" + std::to_string(s.mtime_ns); }

std::string pdf_digest(std::string_view pdf) {
    // Sixteen hex digits and the terminating zero. The format pads with zeros, so the digest has a
    // fixed width and can be compared as text.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(pdf)));
    return hex;
}

std::string meta_text(const SourceStamp& s, std::string_view pdf) { return meta_text(s) + ":" + pdf_digest(pdf); }

// Reads only the first two fields, so it accepts "5:7" as well as "5:7:digest". Whether a digest
// is present and right is checked by load_preview_cache.
std::optional<SourceStamp> parse_meta_text(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    auto size = parse_u64(text.substr(0, colon));
    auto time = parse_u64(rest.substr(0, rest.find(':')));
    if (!size || !time) return std::nullopt;
    return SourceStamp{*size, *time};
}

// SipHash with one round per eight-byte block and three at the end. Its value names cache
// directories and is stored in meta.txt, so a change to the arithmetic makes existing entries
// unreachable or mismatched.
std::uint64_t siphash13(std::string_view bytes) {
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                  v3 = 0x7465646279746573ull;  // both keys zero
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Bytes are joined lowest first by shifting, so the hash is the same whatever the byte
        // order of the machine.
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the at most seven leftover bytes fill the lower
    // ones, so they cannot overlap. With 11 bytes, one block is consumed, bytes 8 to 10 land in
    // bits 0 to 23, and 11 goes into the top byte.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string preview_entry_name(const Target& t, std::string_view path) {
    std::string key = target_id(t);
    // The 0xFF byte does not occur in UTF-8 text, so it marks where the target ends: target "ab"
    // with path "c" and target "a" with path "bc" get different keys.
    key.push_back('\xFF');
    key.append(path);
    key.push_back('\xFF');
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(key)));
    return hex;
}

Result<std::string> preview_cache_root() {
    auto cache = user_cache_dir();
    if (!cache) return Error("could not resolve home directory");
    std::string app = join_path(*cache, "kelvra-dunvik");
    std::string root = join_path(app, "office-preview");
    // The parent comes first, since the second directory lies inside it. A failure of either is
    // returned, and render_office_pdf then works without a cache.
    KD_TRY_VOID(ensure_private_dir(app));
    KD_TRY_VOID(ensure_private_dir(root));
    return root;
}

std::optional<std::string> load_preview_cache(const std::string& entry_dir, const SourceStamp& s) {
    // The limit leaves ample room: two 20-digit numbers, a 16-digit digest and two colons make 58
    // bytes.
    auto meta = read_file_no_follow(join_path(entry_dir, "meta.txt"), 128);
    if (!meta) return std::nullopt;
    auto stored = parse_meta_text(*meta);
    if (!stored || !(*stored == s)) return std::nullopt;
    auto pdf = read_file_no_follow(join_path(entry_dir, "rendered.pdf"), max_cached_pdf);
    if (!pdf) return std::nullopt;
    // The stamp names the PDF it was written with: one written over by another
    // render (or left from an earlier one) does not pass for it.
    auto last = meta->rfind(':');
    // Exactly two colons means that a digest field exists, so the text after the last one is the
    // digest and not the time. A stamp without a digest counts as a miss.
    if (std::count(meta->begin(), meta->end(), ':') != 2 || meta->substr(last + 1) != pdf_digest(*pdf))
        return std::nullopt;
    return std::move(*pdf);
}

void store_preview_cache(const std::string& entry_dir, const SourceStamp& s, std::string_view pdf) {
    // Failures only cost a later conversion. The stamp goes last and only over
    // a PDF written whole; a stamp is dropped first, so an interleaved render
    // or a failed write never leaves a stamp vouching for another PDF.
    if (!ensure_private_dir(entry_dir)) return;
    std::string meta = join_path(entry_dir, "meta.txt");
    std::error_code ec;
    std::filesystem::remove(meta, ec);
    // If the old stamp cannot be removed, the PDF is left untouched as well, since replacing it
    // would put a new PDF beside an old stamp.
    if (ec && ec != std::errc::no_such_file_or_directory) return;
    if (!write_file_atomic(join_path(entry_dir, "rendered.pdf"), pdf, 0600, Durability::plain)) return;
    (void)write_file_atomic(meta, meta_text(s, pdf), 0600, Durability::plain);
}

namespace {

// Runs the service's steps in order: ask for an upload slot, put the bytes there, have the file at
// the slot's public URL converted, then download the result. The slot is requested and filled with
// the same MIME type. The first failure ends the chain.
Result<std::string> convert_office_bytes(const std::string& key, const std::string& mime, const std::string& name,
                                         const std::string& bytes) {
    auto slot = request_upload_url(key, mime, name);
    if (!slot) return std::move(slot).error();
    KD_TRY_VOID(put_upload(slot->upload_url, mime, bytes));
    auto out = convert_remote_file(key, slot->public_url, "pdf");
    if (!out) return std::move(out).error();
    auto pdf = download_result(*out, "Tải bản xem trước tài liệu thất bại");
    if (!pdf) return pdf;
    // Checked before it is cached or saved: a wrong body is never kept.
    KD_TRY_VOID(check_result_format(*pdf, "pdf", "PDF"));
    return pdf;
}

}  // namespace

Result<std::string> render_office_pdf(const Target& t, const std::optional<std::string>& workspace,
                                      const std::string& path) {
    auto mime = office_mime_type(path);
    if (!mime) return Error("Định dạng tài liệu không được hỗ trợ: " + path);
    // The stamp is taken before the document is read. If the file changes in between, the PDF is
    // stored under the old stamp, so the next call finds a different one and converts again.
    auto stamp = source_stamp(t, path);
    std::optional<std::string> entry;
    // A cache directory that cannot be set up only leaves entry empty; the conversion still runs.
    if (auto root = preview_cache_root()) entry = join_path(*root, preview_entry_name(t, path));
    if (stamp && entry)
        if (auto hit = load_preview_cache(*entry, *stamp)) return std::move(*hit);

    auto b64 = read_base64_on_target(t, path);
    if (!b64) return std::move(b64).error();
    auto bytes = base64_decode(*b64);
    if (!bytes) return Error("Không thể giải mã tài liệu (" + bytes.error().text + ").");
    // The key is looked up only after a cache miss, so a cached preview opens without one.
    auto key = conversion_api_key(workspace);
    if (!key) return std::move(key).error();
    auto pdf = convert_office_bytes(*key, *mime, office_file_name(path), *bytes);
    if (!pdf) return without_key(std::move(pdf).error(), *key);
    if (stamp && entry) store_preview_cache(*entry, *stamp, *pdf);
    return std::move(*pdf);
}

}  // namespace kd
