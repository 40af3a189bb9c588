/*
 * Stores a file attached in the chat under the workspace on a target, in a folder of its own, and
 * leaves a guide beside the attachments that tells an agent how to read them. An import cleans the
 * given name, builds a path from a fresh stamp, writes the contents, and then tries the ignore
 * file and the guide. Name cleaning works on decoded code points but cuts by byte ranges, so the
 * characters it keeps retain their original bytes. The only state shared between imports is the
 * counter behind the stamps.
 */
#include "commands/fs/fs.h"

#include <atomic>
#include <chrono>

#include "commands/fs/internal.h"

namespace kd {

namespace {

// Counts the imports of this run; with the clock it keeps stamps apart even
// within one clock tick.
std::atomic<std::uint64_t> g_import_counter{0};

struct CodePoint {
    char32_t cp;
    std::size_t begin, end;  // byte range in the text
};

// Tolerant UTF-8 walk: a byte that starts no valid sequence stands for itself.
std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot lead,
        // such as 0x80 to 0xbf. For the bytes c3 a9, c3 >> 5 is 6, so n is 2; the mask 0x1f leaves
        // 3, and 3 << 6 | 0x29 is U+00E9.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = b;
        // A sequence cut off by the end of the text is also taken byte by byte, which keeps the
        // reads below within bounds.
        if (n == 0 || i + n > s.size()) {
            n = 1;
        } else if (n > 1) {
            cp = b & (0x7f >> n);
            for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        }
        // The ranges adjoin and cover the whole text, so joining them all gives back the input.
        out.push_back({cp, i, i + n});
        i += n;
    }
    return out;
}

// These are the code points with Unicode's White_Space property; the zero width space U+200B is
// not among them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

std::string trim_unicode(std::string_view s) {
    auto cps = code_points(s);
    std::size_t a = 0, b = cps.size();
    while (a < b && is_white_space(cps[a].cp)) ++a;
    while (b > a && is_white_space(cps[b - 1].cp)) --b;
    if (a == b) return {};
    return std::string(s.substr(cps[a].begin, cps[b - 1].end - cps[a].begin));
}

// Digits come out lowest first, hence the insertion at the front: 26 gives "a", then "1a". The
// loop tests at its end so that 0 yields "0" and not an empty string.
std::string hex(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return s;
}

std::string next_stamp() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::uint64_t n = g_import_counter.fetch_add(1);
    // A clock set before 1970 counts as 0. fetch_add returns the value before the addition, so the
    // first import of a run ends in "-0".
    return hex(ns > 0 ? static_cast<std::uint64_t>(ns) : 0) + "-" + hex(n);
}

constexpr std::string_view k_guide = R"GUIDE(# Reading attachments in this folder

The files in this folder were attached by the user from the chat composer and
then referenced to you by their path. Read them to answer the user's request.

- **Text files** (`.txt`, `.md`, `.csv`, source code, JSON / XML / YAML, …):
  read them directly with your normal file tools.
- **Images** (`.png`, `.jpg`, `.jpeg`, `.gif`, `.webp`, `.bmp`): view them
  directly with your image or vision tools; no conversion is needed.
- **Binary documents** (`.docx`, `.pdf`, `.xlsx`, `.pptx`, `.doc`, `.xls`,
  `.ppt`): these cannot be read as text. Convert them first with the Kelvra
  file-conversion API described below, and only when you actually need
  their contents.

## Convert a document with the file-conversion API

Base URL: `__BASE_URL__`

Authentication: every request carries the header
`Authorization: Bearer $KELVRA_DUNVIK_API_KEY`. The key is already present in
your environment. Use `curl`.

1. Request an upload URL, using the source file's real MIME type and name:

   ```sh
   curl -sS -X POST "__BASE_URL__/api/file-conversion/upload-url" \
     -H "Authorization: Bearer $KELVRA_DUNVIK_API_KEY" \
     -H "Content-Type: application/json" \
     -d '{"content_type":"application/vnd.openxmlformats-officedocument.wordprocessingml.document","filename":"report.docx"}'
   ```

   The response looks like `{"upload_url": "...", "public_url": "..."}`.

2. Upload the file's bytes with a PUT to the returned `upload_url`:

   ```sh
   curl -sS -X PUT "$UPLOAD_URL" \
     -H "Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document" \
     --data-binary @report.docx
   ```

3. Convert it. `target_format` is one of `md`, `pdf`, `docx`, `xlsx`, `pptx`
   (use `md` to read a document's text):

   ```sh
   curl -sS -X POST "__BASE_URL__/api/file-conversion/convert" \
     -H "Authorization: Bearer $KELVRA_DUNVIK_API_KEY" \
     -H "Content-Type: application/json" \
     -d '{"file_url":"<public_url>","target_format":"md"}'
   ```

   The response looks like `{"output_url": "..."}`; download it with
   `curl -sS "$OUTPUT_URL"`.

Notes: set the `Content-Type` of steps 1 and 2 to the source file's actual MIME
type. This folder is managed by the application and ignored by version control;
do not rely on files edited here by hand.
)GUIDE";

}  // namespace

std::string clean_attachment_name(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
    std::string trimmed = trim_unicode(base);
    std::string kept;
    for (const auto& c : code_points(trimmed)) {
        if (c.cp == '/' || c.cp == '\\' || is_control(c.cp)) continue;
        kept.append(trimmed, c.begin, c.end - c.begin);
    }
    // Tested again because dropping controls can leave only white space: a space between two 0x01
    // bytes survives the first trim. The trim here serves the test alone; the name is returned as
    // kept.
    if (trim_unicode(kept).empty()) return "attachment";
    return kept;
}

// The search resumes after each placeholder in the template, never in the output, so a base_url is
// not itself searched. The guide appends "/api/..." to it, so it should come without a trailing
// slash.
std::string attachment_guide(std::string_view base_url) {
    static constexpr std::string_view placeholder = "__BASE_URL__";
    std::string out;
    std::size_t from = 0;
    for (auto at = k_guide.find(placeholder); at != std::string_view::npos; at = k_guide.find(placeholder, from)) {
        out.append(k_guide.substr(from, at - from));
        out.append(base_url);
        from = at + placeholder.size();
    }
    out.append(k_guide.substr(from));
    return out;
}

Result<ImportedAttachment> import_attachment_on_target(const Target& t, const std::string& workspace,
                                                       const std::string& name, std::string_view contents_b64,
                                                       std::string_view base_url) {
    ImportedAttachment out;
    out.name = clean_attachment_name(name);
    // The path is relative to the workspace, and this is the form the caller gets back. The stamp
    // folder lets two attachments of the same name exist side by side.
    out.path = ".kelvra-dunvik/attachments/" + next_stamp() + "/" + out.name;
    std::string ws = workspace;
    while (!ws.empty() && (ws.back() == '/' || ws.back() == '\\')) ws.pop_back();
    // The attachment goes first, and its failure ends the import before the other files are tried.
    // The guide is written only once the ignore file is in place, and again on each import, with
    // the base_url of that call.
    KD_TRY_VOID(write_base64_on_target(t, ws + "/" + out.path, contents_b64));
    // The ignore file and the guide are a courtesy: their failures leave the
    // stored attachment valid and are not reported.
    if (write_bytes_on_target(t, ws + "/.kelvra-dunvik/.gitignore", "*\n").ok())
        (void)write_bytes_on_target(t, ws + "/.kelvra-dunvik/attachments/AGENTS.md", attachment_guide(base_url));
    return out;
}

}  // namespace kd
