/*
 * Turns a folder of front-end files into one compressed blob and a collision-free slot layout.
 * read_asset_folder yields inputs sorted by key, and pack_assets searches a seed for each bucket
 * of keys, then compresses the entries in slot order. HTML goes through normalize_html first, so
 * the recorded size and the round-trip check refer to the rewritten text. Bucket and slot must be
 * computed here exactly as find_asset computes them, with the same asset_hash and the same two
 * moduli, or lookups would land on other slots.
 */
#include "shell/asset_pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/asset_table.h"

namespace kd::shell {

namespace {

// Unlike std::isspace, this does not depend on the locale and does not count a vertical tab.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_name_end(char c) { return is_space(c) || c == '>' || c == '/' || c == '='; }

// A value that stood in single quotes or none may hold a '"', which would end the new
// double-quoted value early. '&' stays as it is: the value is still source text, and escaping it
// would turn &amp; into &amp;amp;.
std::string quote_value(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// Rewrites one start tag's attribute list; `tag` is the text between '<' and '>'.
std::string rewrite_tag(std::string_view tag) {
    std::size_t i = 0;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '/') ++i;
    std::string out(tag.substr(0, i));
    // Every branch moves i forward, so malformed markup cannot stall the loop. Whitespace between
    // attributes shrinks to one space.
    while (i < tag.size()) {
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i >= tag.size()) break;
        if (tag[i] == '/') {  // self-closing mark
            // normalize_html has already cut a slash at the very end, so this one stands
            // elsewhere: "a/b" becomes `a / b=""`.
            out += " /";
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < tag.size() && !is_name_end(tag[i])) ++i;
        if (i == start) { ++i; continue; }  // a stray '=' with no name
        std::string_view name = tag.substr(start, i - start);
        // j looks ahead for '=' while i stays at the name's end, so a name without a value does
        // not swallow the next one: `async src=x` gives `async="" src="x"`, and `a = b` gives
        // `a="b"`.
        std::size_t j = i;
        while (j < tag.size() && is_space(tag[j])) ++j;
        std::string value;
        if (j < tag.size() && tag[j] == '=') {
            ++j;
            while (j < tag.size() && is_space(tag[j])) ++j;
            if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'')) {
                char q = tag[j++];
                std::size_t end = tag.find(q, j);
                if (end == std::string_view::npos) end = tag.size();
                value = tag.substr(j, end - j);
                j = end < tag.size() ? end + 1 : end;
            } else {
                // An unquoted value ends at whitespace and not at '/', so href=/a/b keeps its
                // whole path.
                std::size_t vs = j;
                while (j < tag.size() && !is_space(tag[j]) && tag[j] != '>') ++j;
                value = tag.substr(vs, j - vs);
            }
            i = j;
        }
        out += ' ';
        out += name;
        out += "=\"" + quote_value(value) + "\"";
    }
    return out;
}

}  // namespace

std::string normalize_html(std::string_view html) {
    std::string out;
    std::size_t i = 0;
    // i is the first input character not yet written; each branch copies or rewrites up to some
    // end and moves i there.
    while (i < html.size()) {
        std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            out += html.substr(i);
            break;
        }
        out += html.substr(i, lt - i);
        // Tested before the search for '>', since a comment may hold tags and '>' of its own. An
        // unclosed comment runs to the end of the input.
        if (html.compare(lt, 4, "<!--") == 0) {
            std::size_t end = html.find("-->", lt + 4);
            end = end == std::string_view::npos ? html.size() : end + 3;
            out += html.substr(lt, end - lt);
            i = end;
            continue;
        }
        std::size_t gt = html.find('>', lt);
        bool start_tag = lt + 1 < html.size() && std::isalpha(static_cast<unsigned char>(html[lt + 1]));
        if (gt == std::string_view::npos || !start_tag) {
            // Doctype, end tag, or a lone '<': copied as it is.
            std::size_t end = gt == std::string_view::npos ? html.size() : gt + 1;
            out += html.substr(lt, end - lt);
            i = end;
            continue;
        }
        std::string_view tag = html.substr(lt + 1, gt - lt - 1);
        // The closing slash is cut off here and written back below in one form, so `<br/>` and
        // `<br />` both come out as `<br />`.
        bool self_closing = !tag.empty() && tag.back() == '/';
        if (self_closing) tag.remove_suffix(1);
        out += '<' + rewrite_tag(tag) + (self_closing ? " />" : ">");
        i = gt + 1;
        // Script and style bodies are raw text: copy them up to their end tag.
        std::string name;
        // Lower-cased for the comparison only, so that <SCRIPT> is recognised too; the output
        // keeps the tag's own case.
        for (char c : tag) {
            if (is_space(c) || c == '/') break;
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (!self_closing && (name == "script" || name == "style")) {
            // Without this, a script's `a<b` would be taken for a start tag and rewritten. The
            // copy stops in front of the end tag, which the next pass of the outer loop copies;
            // with no end tag, the rest of the input is body.
            std::string close = "</" + name;
            std::size_t end = i;
            for (;;) {
                end = html.find("</", end);
                if (end == std::string_view::npos) { end = html.size(); break; }
                // Near the end of the input the probe comes out shorter than `close` and so cannot
                // match.
                std::string probe(html.substr(end, close.size()));
                std::transform(probe.begin(), probe.end(), probe.begin(), [](unsigned char c) { return std::tolower(c); });
                if (probe == close) break;
                end += 2;
            }
            out += html.substr(i, end - i);
            i = end;
        }
    }
    return out;
}

Result<std::vector<PackInput>> read_asset_folder(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return Error("not a folder: " + dir);
    std::vector<PackInput> out;
    // A failed step sets ec and ends the loop; the test after it then returns an error instead of
    // a partial list.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) return Error("cannot read " + it->path().string());
        std::ostringstream ss;
        ss << in.rdbuf();
        out.push_back({"/" + fs::relative(it->path(), dir).generic_string(), ss.str()});
    }
    if (ec) return Error("cannot list " + dir + ": " + ec.message());
    // Directory order is unspecified; sorting makes the layout depend on the files alone.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
}

// `seeds` must not be empty nor slot_count zero, as both are divisors. A key that was never packed
// still gets a slot, so the caller has to compare keys.
std::size_t slot_of(std::string_view key, const std::vector<std::uint32_t>& seeds, std::size_t slot_count) {
    std::uint32_t seed = seeds[asset_hash(key, 0) % seeds.size()];
    return asset_hash(key, seed) % slot_count;
}

Result<PackedAssets> pack_assets(std::vector<PackInput> inputs, int quality) {
    PackedAssets out;
    const std::size_t n = inputs.size();
    // A quarter more slots than keys keeps the seed search short, with about four keys to a
    // bucket: 10 files give 12 slots and 3 buckets. No files give one of each, so the moduli are
    // never zero.
    const std::size_t slot_count = std::max<std::size_t>(1, n + n / 4);
    const std::size_t bucket_count = std::max<std::size_t>(1, (n + 3) / 4);
    out.slots.resize(slot_count);
    out.seeds.assign(bucket_count, 0);

    // Equal keys hash alike under every seed, so without this check the search below would run to
    // its limit and fail without naming the key.
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            if (inputs[a].key == inputs[b].key) return Error("duplicate asset key " + inputs[a].key);

    // Hash and displace: the largest buckets pick their seed first, while most
    // slots are still free.
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[asset_hash(inputs[i].key, 0) % bucket_count].push_back(i);
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    // Stable, so buckets of equal size keep their index order and the same input gives the same
    // seeds.
    std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return buckets[x].size() > buckets[y].size(); });
    // Maps a slot to the index of its input; SIZE_MAX marks a free slot.
    std::vector<std::size_t> slot_entry(slot_count, SIZE_MAX);
    for (std::size_t b : order) {
        // An empty bucket keeps seed 0; a lookup that falls into it is turned away by the key
        // comparison.
        if (buckets[b].empty()) continue;
        bool placed = false;
        for (std::uint32_t seed = 1; seed < 10'000'000 && !placed; ++seed) {
            // Slots are only collected here and claimed once the whole bucket fits, so a rejected
            // seed leaves nothing to undo.
            std::vector<std::size_t> taken;
            bool ok = true;
            for (std::size_t i : buckets[b]) {
                std::size_t s = asset_hash(inputs[i].key, seed) % slot_count;
                if (slot_entry[s] != SIZE_MAX || std::find(taken.begin(), taken.end(), s) != taken.end()) {
                    ok = false;
                    break;
                }
                taken.push_back(s);
            }
            if (!ok) continue;
            // `taken` was filled in the bucket's order, so position k means the same key in both.
            for (std::size_t k = 0; k < taken.size(); ++k) slot_entry[taken[k]] = buckets[b][k];
            out.seeds[b] = seed;
            placed = true;
        }
        if (!placed) return Error("no perfect hash found for the asset keys");
    }

    for (std::size_t s = 0; s < slot_count; ++s) {
        if (slot_entry[s] == SIZE_MAX) continue;
        PackInput& in = inputs[slot_entry[s]];
        bool html = in.key.size() >= 5 && in.key.compare(in.key.size() - 5, 5, ".html") == 0;
        // The move is fine because each input owns exactly one slot and its bytes are not needed
        // again.
        std::string bytes = html ? normalize_html(in.bytes) : std::move(in.bytes);
        std::string packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
        // Goes in as the buffer's capacity and comes back as the number of bytes written, hence
        // the resize below.
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()), &packed_size,
                                   reinterpret_cast<std::uint8_t*>(packed.data())))
            return Error("brotli failed on " + in.key);
        packed.resize(packed_size);
        // Uses the reading side's own decoder, so an entry it could not restore stops the build.
        auto back = brotli_decompress(packed, bytes.size());
        if (!back || *back != bytes) return Error("asset does not decompress back: " + in.key);
        // The offset is the blob's length before this entry is appended.
        out.slots[s] = {in.key, out.blob.size(), packed.size(), bytes.size()};
        out.blob += packed;
    }
    return out;
}

}  // namespace kd::shell
