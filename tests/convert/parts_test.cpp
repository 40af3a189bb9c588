// The reply readers and naming rules of the document services, case by case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "convert/convert.h"
#include "platform/paths.h"
#include "support/support.h"

using namespace kd;

namespace {

// Flattens either outcome to one string, so a table row can hold the expected value or error in a
// single column. The prefix keeps an empty value ("ok:") apart from a failure ("err:" and its
// text).
std::string outcome(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error().text; }
// The JSON is compared as its compact dump, so expected strings must match in member order and
// carry no spaces.
std::string outcome(const Result<Json>& r) { return r ? "ok:" + r->dump() : "err:" + r.error().text; }

// Stands for an exchange that completed, whatever the status: a 403 is still a held response here.
// A transport failure is built from Error instead.
Result<HttpResponse> reply(long status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

}  // namespace

TEST(ConvertReplies, url_fields_are_picked_in_order_and_missing_ones_name_what_was_there) {
    // The order is the preference: an earlier name wins over a later one when both hold a string.
    const std::vector<std::string> upload = {"upload_url", "presigned_url", "put_url", "url"};
    const std::string fb = "Phản hồi máy chủ thiếu URL tải lên";
    struct Case {
        const char* reply;
        std::string want;
    };
    // In the second row upload_url is a number and presigned_url is absent, so put_url gives "Q".
    // In the third an empty string still counts as found, so the search stops at upload_url and
    // never reaches "U". An array has no members, so its list of available fields is empty.
    const Case cases[] = {
        {R"({"url":"U","public_url":"P"})", "ok:U"},
        {R"({"upload_url":5,"put_url":"Q","public_url":"P"})", "ok:Q"},
        {R"({"upload_url":"","url":"U"})", "ok:"},
        {R"(["upload_url"])", "err:" + fb + " (trường có sẵn: )"},
        {R"({"status":"x","id":1})", "err:" + fb + " (trường có sẵn: status, id)"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(pick_url_field(Json::parse(c.reply), upload, fb)), c.want) << c.reply;
}

TEST(ConvertReplies, api_replies_read_errors_by_message_then_error_then_fallback) {
    const std::string fb = "Không thể xin URL tải lên.";
    EXPECT_EQ(outcome(read_api_reply(reply(200, R"({"a":1})"), fb)), R"(ok:{"a":1})");
    EXPECT_EQ(outcome(read_api_reply(reply(200, "[1]"), fb)), "ok:[1]");
    // A message that is not a string is passed over, so 7 gives way to the error member; the next
    // row shows message winning when both are strings.
    EXPECT_EQ(outcome(read_api_reply(reply(403, R"({"message":7,"error":"cấm"})"), fb)), "err:cấm (HTTP 403)");
    EXPECT_EQ(outcome(read_api_reply(reply(403, R"({"message":"hết hạn","error":"x"})"), fb)), "err:hết hạn (HTTP 403)");
    EXPECT_EQ(outcome(read_api_reply(reply(403, "Forbidden"), fb)), "err:" + fb + " (HTTP 403)");
    // A 204 has a success status but no JSON to read, so it must still fail. Only the start of the
    // text is checked, since rfind with position 0 can match nowhere but at the front.
    auto empty = read_api_reply(reply(204, ""), fb);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text.rfind(fb + " (", 0), 0u) << empty.error().text;
    // With no response there is no status to quote, so the transport error's own text goes in the
    // parentheses.
    EXPECT_EQ(outcome(read_api_reply(Result<HttpResponse>(Error("no route")), fb)), "err:" + fb + " (no route)");
}

TEST(RenderReplies, event_streams_keep_the_last_response_and_json_is_read_whole) {
    const std::string progress = R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
    struct Case {
        std::string type, body, want;
    };
    // A response is told from a notification by its content: the progress event is JSON but
    // carries neither result nor error, so a stream holding only that and a broken line ends in
    // the error. The second row shows the media type matched without regard to case or parameters,
    // [DONE] and empty data skipped, indentation and a CR tolerated, and id 2 replacing id 1 as
    // the later response.
    const Case cases[] = {
        {"text/event-stream", "event: message\n" + progress + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"a\":1}}\n\n",
         R"(ok:{"jsonrpc":"2.0","id":2,"result":{"a":1}})"},
        {"Text/Event-Stream; charset=UTF-8",
         "data: {\"id\":1,\"result\":1}\n\ndata: [DONE]\ndata:\n  data: {\"id\":2,\"error\":{}}\r\n",
         R"(ok:{"id":2,"error":{}})"},
        {"text/event-stream", progress + "\ndata: not json\n", "err:Máy chủ slides không trả về kết quả JSON-RPC."},
        {"application/json", "  \n[1,2]\n ", "ok:[1,2]"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_render_reply(c.type, c.body)), c.want) << c.body;
    // Outside an event stream the whole body must parse. The detail in the parentheses is left
    // unchecked, so the test does not depend on its wording.
    auto bad = parse_render_reply("application/json", "<html>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("Không thể đọc phản hồi máy chủ slides (", 0), 0u);
}

TEST(RenderReplies, a_protocol_version_fit_for_a_header_is_printable_ascii) {
    EXPECT_TRUE(usable_protocol_version("2025-06-18"));
    // CR or LF would end the header line early and start another one. 0x7f sits just past the last
    // printable ASCII character, 0x7e, and the last value has two bytes above the ASCII range. An
    // empty version is refused too.
    for (std::string bad : {std::string("2025\r\nX-Evil: 1"), std::string("2025\n"), std::string("a\tb"),
                            std::string(""), std::string("v\x7f"), std::string("ph\xc3\xa1p")})
        EXPECT_FALSE(usable_protocol_version(bad)) << bad;
}

TEST(RenderResults, urls_come_from_structured_content_then_the_first_text) {
    struct Case {
        const char* result;
        std::string deck, poster;
    };
    const std::string no_deck = "err:Phản hồi máy chủ slides thiếu URL tệp PPTX.";
    const std::string no_poster = "err:Phản hồi máy chủ kết xuất thiếu URL tệp kết quả.";
    // A deck reads url, while a poster prefers output_url and takes url only when output_url is
    // absent. A null output_url therefore blocks the url beside it: the poster moves on to the
    // text and gets "T", or fails when there is no text, while the deck still gets "S". Text
    // counts only if it parses as JSON, so a plain sentence gives no URL.
    const Case cases[] = {
        {R"({"structuredContent":{"url":"S"},"content":[{"text":"{\"url\":\"T\"}"}]})", "ok:S", "ok:S"},
        {R"({"content":[{"type":"text","text":"{\"url\":\"T\"}"}]})", "ok:T", "ok:T"},
        {R"({"content":[{"text":"the deck is ready"}]})", no_deck, no_poster},
        {R"({"structuredContent":{"output_url":"O","url":"S"}})", "ok:S", "ok:O"},
        {R"({"structuredContent":{"output_url":null,"url":"S"},"content":[{"text":"{\"output_url\":\"T\"}"}]})", "ok:S", "ok:T"},
        {R"({"structuredContent":{"output_url":null,"url":"S"}})", "ok:S", no_poster},
        {R"({"content":[]})", no_deck, no_poster},
        {R"("x")", no_deck, no_poster},
    };
    for (const auto& c : cases) {
        Json r = Json::parse(c.result);
        EXPECT_EQ(outcome(slide_deck_url(r)), c.deck) << c.result;
        EXPECT_EQ(outcome(render_output_url(r)), c.poster) << c.result;
    }
}

TEST(RenderArguments, decks_and_posters_are_built_in_member_order) {
    // The dump is compared as text, so a reordered member fails the test. An empty title is still
    // sent, not left out.
    EXPECT_EQ(slide_deck_arguments({"<h1>A</h1>"}, "").dump(), R"({"slides":[{"html":"<h1>A</h1>"}],"title":""})");
    // Only the png request carries scale; the pdf one below must not have it.
    EXPECT_EQ(poster_arguments("F", "png").dump(),
              R"({"file_url":"F","target_format":"png","width":1080,"height":1440,"full_page":true,"scale":2})");
    EXPECT_EQ(poster_arguments("F", "pdf").dump(),
              R"({"file_url":"F","target_format":"pdf","width":1080,"height":1440,"full_page":true})");
}

TEST(PosterNames, titles_become_lower_case_ascii_names) {
    // Letters are lowered, and a run of other characters becomes one dash, so "ộ" gives a single
    // dash although it takes several bytes in UTF-8. Typed dashes are kept inside the name but
    // trimmed at both ends. Trimming comes before the cut to 64: 63 letters plus "-b" make 65
    // characters, and the cut leaves the dash at the end. A title with nothing usable falls back
    // to "poster".
    const std::pair<std::string, std::string> cases[] = {
        {"Summer Sale 2025!", "summer-sale-2025.html"},
        {"Hội thảo", "h-i-th-o.html"},
        {"!!! ...", "poster.html"},
        {"Ωμέγα", "poster.html"},
        {"", "poster.html"},
        {std::string(70, 'A'), std::string(64, 'a') + ".html"},
        {std::string(63, 'a') + " b", std::string(63, 'a') + "-.html"},
        {"--a--b--", "a--b.html"},
    };
    for (const auto& [title, name] : cases) EXPECT_EQ(poster_upload_name(title), name) << title;
}

TEST(OfficeParts, extensions_stamps_and_cache_names) {
    EXPECT_EQ(office_mime_type("/w/Report.DOCX"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(office_mime_type("C:\\w\\old.xls"), "application/vnd.ms-excel");
    // Only the last extension of the last path component counts: a dot in a directory name, a name
    // that is nothing but ".docx", and a ".docx" followed by ".bak" all give no type.
    for (const char* p : {"/w/notes.txt", "/w/README", "/w/.docx", "/w.docx/file", "/w/a.docx.bak"})
        EXPECT_FALSE(office_mime_type(p)) << p;
    EXPECT_EQ(office_file_name("a/b\\c.pptx"), "c.pptx");

    // The time is seconds with an optional fraction, held as whole nanoseconds: 1700000000 * 10^9
    // + 123456789. Without a fraction the last nine digits are zero.
    EXPECT_EQ(parse_stat_stamp("12 1700000000.123456789\n"), (SourceStamp{12, 1700000000123456789ull}));
    EXPECT_EQ(parse_stat_stamp(" 12  1700000000 "), (SourceStamp{12, 1700000000000000000ull}));
    // A point needs one to nine digits after it, because a tenth would be finer than a nanosecond.
    // A missing field, a non-number and a negative first number are refused as well.
    for (const char* bad : {"", "12", "x 1", "12 1.", "-1 5", "12 1.1234567890"}) EXPECT_FALSE(parse_stat_stamp(bad)) << bad;

    SourceStamp s{12, 1700000000123456789ull};
    EXPECT_EQ(meta_text(s), "12:1700000000123456789");
    EXPECT_EQ(parse_meta_text(meta_text(s)), s);
    // Reading back is strict: even one trailing newline makes the stored text invalid.
    EXPECT_FALSE(parse_meta_text(meta_text(s) + "\n"));
    EXPECT_FALSE(parse_meta_text("12"));

    // SipHash-1-3 with zero keys, against an independent implementation.
    EXPECT_EQ(siphash13("abc"), 0xc03bc3a0042630f2ull);
    // These 23 bytes fill two 8-byte words and leave 7 over, so the word loop and the tail are
    // both exercised; "abc" reaches the tail alone.
    EXPECT_EQ(siphash13("hello world, 0123456789"), 0xf1a974838919f6c4ull);
    // The target is part of the name, so the same path on two machines cannot share a cached
    // preview.
    EXPECT_NE(preview_entry_name(Target::local(), "/w/a.docx"), preview_entry_name(Target::ssh("h"), "/w/a.docx"));
    EXPECT_EQ(preview_entry_name(Target::local(), "/w/a.docx").size(), 16u);
}

// Results are judged by their bytes: signatures for PDF and PNG, the content
// types of the package for DOCX and PPTX (made by a real converter here).
TEST(ConvertParts, result_formats_by_their_bytes) {
    kd::test::TempDir dir;
    int st = 0;
    kd::test::sh("cd '" + dir.path() + "' && printf '# A\\n' > a.md && pandoc a.md -o a.docx && pandoc a.md -o a.pptx", &st);
    // The commands are chained with &&, so a missing pandoc or any failed step shows up here,
    // before the files are read and dereferenced.
    ASSERT_EQ(st, 0);
    std::string docx = *read_file(dir / "a.docx"), pptx = *read_file(dir / "a.pptx");
    // The length is given because the literal contains NUL bytes, which would otherwise end the
    // string after the 8-byte signature.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    struct Case {
        std::string bytes;
        const char* format;
        bool ok;
    };
    // The signature must stand at the very start and be complete: 7 of the 8 PNG bytes are not
    // enough. DOCX and PPTX are both ZIP files, so the PK bytes alone prove nothing. Half a DOCX
    // fails because a ZIP keeps its directory at the end. A format outside the known ones is false
    // for any bytes tried here.
    const Case cases[] = {
        {"%PDF-1.7\n%\xe2\xe3", "pdf", true},
        {"<html>%PDF-1.7", "pdf", false},
        {"", "pdf", false},
        {png, "png", true},
        {png.substr(0, 7), "png", false},
        {"%PDF-1.4", "png", false},
        {docx, "docx", true},
        {docx, "pptx", false},
        {pptx, "pptx", true},
        {pptx, "docx", false},
        {std::string("PK\x03\x04", 4) + "junk", "docx", false},
        {docx.substr(0, docx.size() / 2), "docx", false},
        {docx, "pdf", false},
        {"%PDF-1.4", "xlsx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_result_format(c.bytes, c.format), c.ok) << c.format << " " << c.bytes.substr(0, 12);
}
