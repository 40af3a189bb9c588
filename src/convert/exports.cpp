// The export bodies: Markdown through the REST conversion, slide decks through
// the slides service, posters through the file-conversion service's renderer.
// A save path is written only once the whole result is in.
#include "convert/convert.h"

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/user_file.h"

namespace kd {

namespace {

// "output_url" when present, else "url"; only a string counts.
std::optional<std::string> output_or_url(const Json& obj) {
    // The fallback turns on presence, not type: {"output_url": 5, "url": "a"} yields nothing.
    auto it = obj.find("output_url");
    if (it == obj.end()) it = obj.find("url");
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> url_only(const Json& obj) {
    auto it = obj.find("url");
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// The URL in a tool result: its structured content, else the JSON in its first
// content text.
template <typename Pick>
std::optional<std::string> result_url(const Json& result, Pick pick) {
    // Structured content without a usable address does not end the search; the text is tried next.
    // Both ways hand `pick` an object, so the caller's rule for names applies alike: {"content":
    // [{"text": "{\"url\": \"a\"}"}]} with url_only yields "a".
    if (!result.is_object()) return std::nullopt;
    if (auto sc = result.find("structuredContent"); sc != result.end() && sc->is_object())
        if (auto u = pick(*sc)) return u;
    auto content = result.find("content");
    // The emptiness test must stay ahead of the index: [0] on a const empty array is undefined
    // behaviour.
    if (content == result.end() || !content->is_array() || content->empty() || !(*content)[0].is_object())
        return std::nullopt;
    auto text = (*content)[0].find("text");
    if (text == (*content)[0].end() || !text->is_string()) return std::nullopt;
    auto parsed = parse_json(text->get<std::string>());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return pick(*parsed);
}

}  // namespace

Result<void> save_result(const std::string& path, std::string_view bytes, const std::string& label) {
    // An existing file keeps its mode and owner, and a link its target.
    UserFileOptions opts;
    opts.make_parents = false;
    auto w = write_user_file_local(path, bytes, opts);
    if (!w) return Error("Không thể ghi tệp " + label + " (" + w.error().text + ").");
    return {};
}

namespace {

// Runs the steps that follow the key lookup; their errors lose the key.
template <typename Steps>
Result<void> with_key(const std::optional<std::string>& workspace, Steps steps) {
    // A failed lookup has no key to hide and is returned as it is. Everything after it runs inside
    // `steps`, so each early return there passes through without_key before the caller sees it.
    auto key = conversion_api_key(workspace);
    if (!key) return std::move(key).error();
    auto r = steps(*key);
    if (!r) return without_key(std::move(r).error(), *key);
    return r;
}

}  // namespace

// Two addresses come with the slot: the text goes to upload_url, and the conversion is told to
// read it from public_url. Each step returns on its first error, so save_path is touched only by
// the last one.
Result<void> export_markdown(const std::optional<std::string>& workspace, const std::string& file_name,
                             const std::string& markdown, const std::string& save_path, const std::string& format,
                             const std::string& label) {
    return with_key(workspace, [&](const std::string& key) -> Result<void> {
        auto slot = request_upload_url(key, "text/markdown", file_name);
        if (!slot) return std::move(slot).error();
        KD_TRY_VOID(put_upload(slot->upload_url, "text/markdown", markdown));
        auto out = convert_remote_file(key, slot->public_url, format);
        if (!out) return std::move(out).error();
        auto bytes = download_result(*out, "Tải " + label + " thất bại");
        if (!bytes) return std::move(bytes).error();
        // A success status alone proves little: an error page sent with 200 would otherwise
        // replace the user's file.
        KD_TRY_VOID(check_result_format(*bytes, format, label));
        return save_result(save_path, *bytes, label);
    });
}

// Keeps the slides in order, one object each: slides A and B titled T give {"slides": [{"html":
// "A"}, {"html": "B"}], "title": "T"}.
Json slide_deck_arguments(const std::vector<std::string>& slides, const std::string& title) {
    Json list = Json::array();
    for (const auto& s : slides) {
        Json one = Json::object();
        one["html"] = s;
        list.push_back(std::move(one));
    }
    Json args = Json::object();
    args["slides"] = std::move(list);
    args["title"] = title;
    return args;
}

// Only "url" counts here, unlike render_output_url, which looks for "output_url" first.
Result<std::string> slide_deck_url(const Json& result) {
    if (auto u = result_url(result, url_only)) return *u;
    return Error("Phản hồi máy chủ slides thiếu URL tệp PPTX.");
}

Result<std::string> render_slide_deck(const std::string& key, const std::vector<std::string>& slides,
                                      const std::string& title) {
    auto result = call_render_tool(slides_mcp_url(), key, "render_deck", slide_deck_arguments(slides, title),
                                   slides_texts());
    if (!result) return std::move(result).error();
    return slide_deck_url(*result);
}

Result<void> export_slides(const std::optional<std::string>& workspace, const std::vector<std::string>& slides,
                           const std::string& title, const std::string& save_path, DeckFormat format) {
    // Tested before the key lookup, so an empty deck gets this message even when no key is found.
    if (slides.empty()) return Error("Không có slide nào để xuất.");
    return with_key(workspace, [&](const std::string& key) -> Result<void> {
        auto pptx = render_slide_deck(key, slides, title);
        if (!pptx) return std::move(pptx).error();
        if (format == DeckFormat::pptx) {
            auto bytes = download_result(*pptx, "Tải tệp PPTX thất bại");
            if (!bytes) return std::move(bytes).error();
            KD_TRY_VOID(check_result_format(*bytes, "pptx", "PPTX"));
            return save_result(save_path, *bytes, "PPTX");
        }
        // The PPTX is not downloaded for a PDF: its address goes straight to the conversion
        // service, and only the PDF comes back here.
        auto pdf = convert_remote_file(key, *pptx, "pdf");
        if (!pdf) return std::move(pdf).error();
        auto bytes = download_result(*pdf, "Tải tệp PDF thất bại");
        if (!bytes) return std::move(bytes).error();
        KD_TRY_VOID(check_result_format(*bytes, "pdf", "PDF"));
        return save_result(save_path, *bytes, "PDF");
    });
}

// Letters are lowered, digits kept and each other character becomes one dash, however many bytes
// it takes, since UTF-8 continuation bytes (10xxxxxx) are skipped. "Tết 2025!" maps to "t-t-2025-"
// and comes out as "t-t-2025.html".
std::string poster_upload_name(std::string_view title) {
    std::string mapped;
    for (char c : title) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped.push_back(c);
        else if (c >= 'A' && c <= 'Z') mapped.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) mapped.push_back('-');  // one per character
    }
    auto b = mapped.find_first_not_of('-');
    if (b == std::string::npos) return "poster.html";
    auto e = mapped.find_last_not_of('-');
    // The cut to 64 comes after the dashes are trimmed, so a cut name may still end in one. By now
    // the text is plain ASCII, so the cut cannot split a character. A title of 70 ASCII letters
    // gives 64 plus ".html", 69 in all.
    return mapped.substr(b, std::min<std::size_t>(e - b + 1, 64)) + ".html";
}

Json poster_arguments(const std::string& file_url, const std::string& format) {
    Json args = Json::object();
    args["file_url"] = file_url;
    args["target_format"] = format;
    args["width"] = 1080;
    args["height"] = 1440;
    args["full_page"] = true;
    // Only PNG is sent a scale; for another format the member is absent rather than set to 1.
    if (format == "png") args["scale"] = 2;
    return args;
}

Result<std::string> render_output_url(const Json& result) {
    if (auto u = result_url(result, output_or_url)) return *u;
    return Error("Phản hồi máy chủ kết xuất thiếu URL tệp kết quả.");
}

Result<void> render_poster(const std::optional<std::string>& workspace, const std::string& html,
                           const std::string& title, const std::string& save_path, const std::string& format,
                           const std::string& label) {
    // Trimming serves the test alone; the HTML is uploaded unchanged.
    if (trim(html).empty()) return Error("Poster trống, không có nội dung để xuất.");
    return with_key(workspace, [&](const std::string& key) -> Result<void> {
        auto slot = request_upload_url(key, "text/html", poster_upload_name(title));
        if (!slot) return std::move(slot).error();
        KD_TRY_VOID(put_upload(slot->upload_url, "text/html", html));
        // Unlike the Markdown path, the upload is not converted over REST: the renderer is given
        // its public_url, and the address of the output is then dug out of the tool result.
        auto result = call_render_tool(fileconversion_mcp_url(), key, "render_to_image",
                                       poster_arguments(slot->public_url, format), poster_texts());
        if (!result) return std::move(result).error();
        auto url = render_output_url(*result);
        if (!url) return std::move(url).error();
        auto bytes = download_result(*url, "Tải tệp " + label + " thất bại");
        if (!bytes) return std::move(bytes).error();
        // `format` also went into the tool's arguments, so the bytes are held against the very
        // format asked for.
        KD_TRY_VOID(check_result_format(*bytes, format, label));
        return save_result(save_path, *bytes, label);
    });
}

}  // namespace kd
