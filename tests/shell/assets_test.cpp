/*
 * Packs small sets of files into an asset table and checks how paths are looked up, decompressed
 * and served. Packing yields a blob of compressed bytes, slots that point into it and seeds for
 * the lookup; serving goes from a path to a slot, and from there to bytes, a type and a content
 * policy. Two helpers find the script elements of a page, and they are tested themselves before
 * the last test uses them on the page built into the program.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <random>
#include <set>

#include "shell/asset_pack.h"
#include "shell/assets.h"

namespace kd::shell {
namespace {

// Policy handed to the serving code, which has to return it unchanged for pages.
constexpr std::string_view csp = "default-src 'self'";

// A packed table plus the storage its slots point into.
struct Table {
    // The table points into packed and slots, and the slots point at the key strings inside
    // packed. A copy of a Table would still refer to the original's storage, so one is built in
    // place and kept alive as long as its table is used.
    PackedAssets packed;
    std::vector<AssetSlot> slots;
    AssetTable table;

    explicit Table(std::vector<PackInput> inputs) {
        auto p = pack_assets(std::move(inputs));
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text);
        // The result must be moved in before any pointer is taken, since a short string keeps its
        // characters inside the object and moving it changes their address.
        packed = std::move(*p);
        // An empty key marks an unused slot and becomes a null pointer. The address of slots is
        // read only after this loop, because growing the vector can move it.
        for (const auto& s : packed.slots) slots.push_back({s.key.empty() ? nullptr : s.key.c_str(), s.offset, s.stored, s.size});
        table = {reinterpret_cast<const unsigned char*>(packed.blob.data()), slots.data(), slots.size(),
                 packed.seeds.data(), packed.seeds.size()};
    }
};

// The crossorigin attribute has no value here, so the served page differs from this text, and the
// tests compare it with the normalised form.
const std::string index_html =
    "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/assets/index-8O-E_SQR.js\"></script>"
    "</head><body><div id=\"app\"></div></body></html>";

std::vector<PackInput> site() {
    // The ttf entry begins with a zero byte, so its string is built with an explicit length;
    // without it the text would end before its first character.
    return {
        {"/index.html", index_html},
        {"/assets/index-8O-E_SQR.js", "export const x = 1;"},
        {"/assets/flag-Qq77Rr88.js", "true;"},  // text that looks like a font's first bytes
        {"/assets/pdf.worker-Ab12Cd34.mjs", "self.onmessage = () => {};"},
        {"/assets/index-Zz99Yy88.css", "body{margin:0}"},
        {"/assets/KaTeX_Main-Regular-Aa11Bb22.woff2", std::string("wOF2") + std::string(40, '\x01')},
        {"/assets/KaTeX_Main-Regular-Cc33Dd44.woff", std::string("wOFF") + std::string(40, '\x02')},
        {"/assets/KaTeX_Main-Regular-Ee55Ff66.ttf", std::string("\x00\x01\x00\x00", 4) + std::string(40, '\x03')},
        {"/about.html", "<p>about</p>"},
        {"/docs/index.html", "<p>docs</p>"},
    };
}

// The page's script elements: the opening tag and what stands between it and
// the closing tag, found without regard to case or the attributes' order.
struct ScriptElement {
    std::string tag;
    std::string body;
};
// The search runs on a lowercase copy and the results are cut from the original. This works
// because lowering changes single bytes and leaves the offsets alike.
std::vector<ScriptElement> script_elements(std::string_view html) {
    std::string lower(html);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<ScriptElement> out;
    for (std::size_t pos = lower.find("<script"); pos != std::string::npos; pos = lower.find("<script", pos + 1)) {
        // The character after "<script" decides whether the name ends there. It keeps "<scripts>"
        // from counting as a script element.
        char next = pos + 7 < lower.size() ? lower[pos + 7] : '>';
        if (!(std::isspace(static_cast<unsigned char>(next)) || next == '>' || next == '/')) continue;
        auto end = lower.find('>', pos);
        if (end == std::string::npos) break;
        auto close = lower.find("</script", end);
        // A script that is not closed runs to the end of the page, so its body is still looked at.
        if (close == std::string::npos) close = lower.size();
        out.push_back({std::string(html.substr(pos, end - pos + 1)), std::string(html.substr(end + 1, close - end - 1))});
    }
    return out;
}
// A src attribute with a value, and nothing but white space inside.
bool loads_from_file(const ScriptElement& e) {
    std::string tag = e.tag;
    for (auto& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool src = false;
    for (std::size_t p = tag.find("src"); p != std::string::npos; p = tag.find("src", p + 1)) {
        // Only a src that follows white space starts an attribute. In "data-src" the character
        // before it is a hyphen, so that tag does not count as loading from a file.
        bool starts = p > 0 && std::isspace(static_cast<unsigned char>(tag[p - 1]));
        std::size_t q = p + 3;
        while (q < tag.size() && std::isspace(static_cast<unsigned char>(tag[q]))) ++q;
        if (starts && q < tag.size() && tag[q] == '=') {
            ++q;
            while (q < tag.size() && std::isspace(static_cast<unsigned char>(tag[q]))) ++q;
            // An empty value in either kind of quotes is no file, nor is a tag that closes right
            // after the equals sign.
            src = q < tag.size() && tag[q] != '>' && !(tag.compare(q, 2, "\"\"") == 0 || tag.compare(q, 2, "''") == 0);
        }
    }
    for (char c : e.body)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return src;
}

TEST(PageScripts, only_scripts_loaded_from_files_pass) {
    struct Case {
        const char* html;
        std::size_t count;
        bool all_from_files;
    } cases[] = {
        {"<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>", 1, true},
        {"<SCRIPT\nSRC='/a.js'></SCRIPT><script src=/b.js></script>", 2, true},
        {"<script type=\"module\">boot()</script>", 1, false},
        {"<script>x()</script>", 1, false},
        {"<script data-src=\"/a.js\">x()</script>", 1, false},
        {"<script src=\"\"></script>", 1, false},
        {"<script src=\"/a.js\">x()</script>", 1, false},
        {"<scripts></scripts><noscript>x</noscript>", 0, true},
    };
    for (const auto& c : cases) {
        auto found = script_elements(c.html);
        EXPECT_EQ(found.size(), c.count) << c.html;
        // With no script elements this stays true, which is what the case with "<scripts>" and
        // "<noscript>" expects along with its count of 0.
        bool all = true;
        for (const auto& e : found) all = all && loads_from_file(e);
        EXPECT_EQ(all, c.all_from_files) << c.html;
    }
}

// A path is percent-decoded and loses its trailing slash, so "%69ndex" finds "index". If no entry
// has that exact key, the forms with ".html" and "/index.html" added are tried: "/about" gives
// "/about.html" and "/docs" gives "/docs/index.html". Whatever is still not found gets the main
// page, even a missing script, which then has the type text/html.
TEST(Assets, resolution_fallbacks_types_and_policy) {
    Table t(site());
    std::string page = normalize_html(index_html);
    struct Case {
        std::string path, key, mime;
    } cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/index-8O-E_SQR.js", "/assets/index-8O-E_SQR.js", "text/javascript"},
        {"/assets/index-8O-E_SQR.js/", "/assets/index-8O-E_SQR.js", "text/javascript"},
        {"/assets/%69ndex-8O-E_SQR.js", "/assets/index-8O-E_SQR.js", "text/javascript"},
        {"/assets/pdf.worker-Ab12Cd34.mjs", "/assets/pdf.worker-Ab12Cd34.mjs", "text/javascript"},
        {"/assets/index-Zz99Yy88.css", "/assets/index-Zz99Yy88.css", "text/css"},
        {"/assets/flag-Qq77Rr88.js", "/assets/flag-Qq77Rr88.js", "text/javascript"},
        {"/assets/KaTeX_Main-Regular-Aa11Bb22.woff2", "/assets/KaTeX_Main-Regular-Aa11Bb22.woff2", "application/font-woff"},
        {"/assets/KaTeX_Main-Regular-Cc33Dd44.woff", "/assets/KaTeX_Main-Regular-Cc33Dd44.woff", "application/font-woff"},
        {"/assets/KaTeX_Main-Regular-Ee55Ff66.ttf", "/assets/KaTeX_Main-Regular-Ee55Ff66.ttf", "application/font-sfnt"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/assets/missing-00000000.js", "/index.html", "text/html"},
        {"/nowhere", "/index.html", "text/html"},
        {"/ASSETS/index-8O-E_SQR.js", "/index.html", "text/html"},  // keys are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto served = serve_asset(t.table, c.path, csp);
        ASSERT_TRUE(served.ok());
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->mime, c.mime);
        // The shell picks where to decompress by this size: the same lookup.
        EXPECT_EQ(served_size(t.table, c.path), find_asset(t.table, c.key)->size);
        // Only pages carry a policy. Scripts, styles and fonts must come without one.
        bool html = c.mime == "text/html";
        EXPECT_EQ(served->csp.has_value(), html);
        if (html) {
            EXPECT_EQ(*served->csp, csp);
        }
        if (c.key == "/index.html") {
            EXPECT_EQ(served->bytes, page);
        }
    }
}

TEST(Assets, corrupt_stream_falls_through_and_missing_page_fails) {
    Table t(site());
    // Corrupt the entry module's stream: the lookup goes on to the page.
    const AssetSlot* js = find_asset(t.table, "/assets/index-8O-E_SQR.js");
    ASSERT_NE(js, nullptr);
    // The table points at this same blob, so the damage is seen by the lookup. The slot still
    // matches its key, and the failure appears only when the bytes are decompressed.
    for (std::size_t i = 0; i < js->stored; ++i) t.packed.blob[js->offset + i] = '\xff';
    auto served = serve_asset(t.table, "/assets/index-8O-E_SQR.js", csp);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->key, "/index.html");

    // This table has no main page to fall back on, so an unknown path has to end in an error that
    // names it.
    Table bare(std::vector<PackInput>{{"/assets/a-11111111.js", "1"}});
    auto missing = serve_asset(bare.table, "/nowhere", csp);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "asset not found: /nowhere");
}

TEST(Assets, html_preview_frame_has_its_own_sandboxed_policy) {
    Table t(site());
    // No packed entry has this key, so the frame is answered by the serving code itself. The
    // escaped p shows that the path is decoded before it is compared.
    auto served = serve_asset(t.table, "/__html-%70review", csp);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->key, "/__html-preview");
    EXPECT_EQ(served->mime, "text/html");
    ASSERT_TRUE(served->csp.has_value());
    EXPECT_NE(*served->csp, csp);
    // Scripts run inline but nothing loads from anywhere, and the document is
    // sandboxed without same-origin whatever frame holds it.
    EXPECT_NE(served->csp->find("script-src 'unsafe-inline'"), std::string::npos);
    EXPECT_NE(served->csp->find("default-src 'none'"), std::string::npos);
    EXPECT_NE(served->csp->find("sandbox allow-scripts"), std::string::npos);
    EXPECT_EQ(served->csp->find("allow-same-origin"), std::string::npos);
    EXPECT_NE(served->bytes.find("e.source !== parent"), std::string::npos);
}

TEST(Assets, perfect_hash_finds_every_key_in_one_slot) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so the test packs
    // the same 300 names on each run.
    std::mt19937 rng(7);
    std::vector<PackInput> inputs;
    std::set<std::string> keys;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    while (keys.size() < 300) {
        std::string hash;
        for (int i = 0; i < 8; ++i) hash += alphabet[rng() % alphabet.size()];
        keys.insert("/assets/mod" + std::to_string(keys.size()) + "-" + hash + ".js");
    }
    // The content of an entry is its own key, so decompressing a slot also shows whether its
    // offset and size belong to that key.
    for (const auto& k : keys) inputs.push_back({k, k});
    Table t(std::move(inputs));
    std::set<std::size_t> used;
    for (const auto& k : keys) {
        const AssetSlot* s = find_asset(t.table, k);
        ASSERT_NE(s, nullptr) << k;
        EXPECT_EQ(std::string(s->key), k);
        used.insert(static_cast<std::size_t>(s - t.table.slots));
        EXPECT_EQ(*brotli_decompress(std::string_view(t.packed.blob).substr(s->offset, s->stored), s->size), k);
    }
    // As many used slots as keys means that no two keys share a slot.
    EXPECT_EQ(used.size(), keys.size());
    // The hash can lead an unknown name to a slot in use, so the lookup has to compare the key as
    // well. The empty name must not match an unused slot.
    EXPECT_EQ(find_asset(t.table, "/assets/absent.js"), nullptr);
    EXPECT_EQ(find_asset(t.table, ""), nullptr);
}

TEST(Assets, duplicate_keys_are_refused) {
    // Equal keys hash alike under any seed, so no seed could give them separate slots. Packing
    // must fail instead of picking one of the two.
    auto p = pack_assets({{"/a.js", "1"}, {"/a.js", "2"}});
    EXPECT_FALSE(p.ok());
}

// Attributes come back in double quotes, with an empty value added where there was none, and a
// double quote inside a value becomes &quot;. Comments, script bodies and a lone "<" must pass
// unchanged: rewriting "a<b && c>d" as a tag would break the script.
TEST(Assets, html_is_written_back_with_quoted_attributes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<script type=\"module\" crossorigin src=\"/a.js\"></script>",
         "<script type=\"module\" crossorigin=\"\" src=\"/a.js\"></script>"},
        {"<link rel='stylesheet' crossorigin href=/a.css>", "<link rel=\"stylesheet\" crossorigin=\"\" href=\"/a.css\">"},
        {"<meta charset=\"UTF-8\" />", "<meta charset=\"UTF-8\" />"},
        {"<div title='say \"hi\"'>x</div>", "<div title=\"say &quot;hi&quot;\">x</div>"},
        {"<!doctype html><!-- <a b> --></body>", "<!doctype html><!-- <a b> --></body>"},
        {"<script>if (a<b && c>d) x();</script><p hidden>", "<script>if (a<b && c>d) x();</script><p hidden=\"\">"},
        {"a < b", "a < b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_html(c.in), c.out) << c.in;
}

TEST(Assets, the_embedded_table_holds_the_page_and_every_entry_decompresses) {
    const AssetTable& t = embedded_assets();
    ASSERT_NE(find_asset(t, "/index.html"), nullptr);
    std::size_t entries = 0;
    for (std::size_t i = 0; i < t.slot_count; ++i) {
        const AssetSlot& s = t.slots[i];
        // Unused slots have no key and nothing to decompress.
        if (!s.key) continue;
        ++entries;
        // The address is compared, not just the key, so the lookup must lead back to this very
        // slot.
        EXPECT_EQ(find_asset(t, s.key), &s) << s.key;
        // Served from the program's file, not its mapping: the same bytes.
        auto stored = stored_bytes(t, s);
        ASSERT_TRUE(stored.ok()) << s.key;
        EXPECT_EQ(*stored, std::string_view(reinterpret_cast<const char*>(t.blob) + s.offset, s.stored)) << s.key;
        auto bytes = brotli_decompress(*stored, s.size);
        ASSERT_TRUE(bytes.ok()) << s.key;
        EXPECT_EQ(bytes->size(), s.size) << s.key;
    }
    EXPECT_GE(entries, 1u);
    auto page = serve_asset(t, "/", "p");
    ASSERT_TRUE(page.ok());
    // script-src 'self' without 'unsafe-inline': every script must come from a file.
    auto scripts = script_elements(page->bytes);
    // Without this check a page in which no script was found would pass the loop below unexamined.
    EXPECT_GE(scripts.size(), 1u);
    for (const auto& sc : scripts) EXPECT_TRUE(loads_from_file(sc)) << "inline script in the page: " << sc.tag << sc.body;
    EXPECT_NE(page->bytes.find("id=\"app\""), std::string::npos);
}

}  // namespace
}  // namespace kd::shell
