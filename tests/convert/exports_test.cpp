// The export commands through the dispatcher against the conversion-and-render
// stand-in: saved files judged by their format, the requests the services got,
// the exact Vietnamese texts, and the key kept off every address it must not
// reach.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/stat.h>

#include "auth/accounts.h"
#include "commands_fs/workspace.h"
#include "convert/convert.h"
#include "convert/standin.h"
#include "lib/dispatcher.h"

using namespace kd;
using namespace kd::test;

namespace {

// The same string goes to the service in the fixture and into the stored account in SetUp, so a
// test that swaps the credentials parts the two on purpose. Both TearDown checks search for this
// exact text.
const std::string key = "kd-test-key-5f2a9c";

class Exports : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, while TearDown still runs. The
    // fixture's members are already built by then, so save_creds runs with ScopedHome in place.
    void SetUp() override {
        ASSERT_TRUE(svc.ok());
        Creds c;
        c.account = StoredAccount{"a@kelvra.test", "agent-key", key, std::nullopt};
        ASSERT_TRUE(save_creds(c).ok());
    }
    // Runs after each test, so a new export test gets the leak check without asking for it.
    // svc.reset() empties the record: in a test that resets between cases, the log searched here
    // holds the requests since the last reset, while the app's events are not touched by it.
    void TearDown() override {
        // Neither the stand-in's record nor anything the program emitted holds the key.
        EXPECT_EQ(svc.log().dump().find(key), std::string::npos);
        for (const auto& e : app->events()) EXPECT_EQ(e.payload.dump().find(key), std::string::npos) << e.name;
    }
    Result<Json> call(const std::string& name, Json args) { return invoke_and_wait(name, args, app); }
    // The file name mixes a space with Vietnamese letters so that a request body which mangles
    // either shows up in the comparison of the first request. Tests that loop over save paths
    // overwrite savePath in their own copy.
    Json md_args(const std::string& save) {
        return Json{{"workspace", nullptr}, {"filename", "ghi chú.md"}, {"markdown", "# Xin chào\n\nMột *đoạn* văn.\n"},
                    {"savePath", save}};
    }

    // Members are built in this order and destroyed in reverse: scoped takes its path from home,
    // so home has to be declared first and outlives it.
    TempDir home;
    ScopedHome scoped{home.path()};
    ConvertService svc{key};
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

}  // namespace

TEST_F(Exports, markdown_becomes_a_real_pdf_and_docx_and_only_the_service_sees_the_key) {
    ASSERT_EQ(outcome(call("export_markdown_pdf", md_args(home / "out.pdf"))), "ok:null");
    EXPECT_GE(pdf_pages(home / "out.pdf"), 1);
    ASSERT_EQ(outcome(call("export_markdown_docx", md_args(home / "out.docx"))), "ok:null");
    EXPECT_TRUE(zip_has(home / "out.docx", "word/document.xml"));

    // One export is four requests in a fixed order: ask for an upload address, upload the source,
    // ask for the conversion, fetch the result. ID stands in for the part of the address that
    // differs from run to run.
    const std::vector<std::string> one = {"POST /api/file-conversion/upload-url", "PUT /upload/ID",
                                          "POST /api/file-conversion/convert", "GET /results/ID"};
    // The second export repeats the whole sequence, although the markdown is the same; nothing
    // from the first upload is reused.
    std::vector<std::string> both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(svc.paths(), both);

    Json log = svc.log();
    // The record holds a hash of the Authorization header, not the header itself. That lets this
    // test tell the right key from a wrong one while TearDown can still demand that the key's text
    // is absent.
    const std::string bearer = sha256_hex("Bearer " + key);
    for (const auto& e : log) {
        // rfind with position 0 matches only at the start, so this is a prefix test. The upload
        // and result addresses fall outside /api/ and must have been called with no Authorization
        // at all, hence the null.
        bool api = e["path"].get<std::string>().rfind("/api/", 0) == 0;
        EXPECT_EQ(e["authHash"], api ? Json(bearer) : Json(nullptr)) << e.dump();
    }
    EXPECT_EQ(log[0]["body"].dump(), R"({"content_type":"text/markdown","filename":"ghi chú.md"})");
    EXPECT_EQ(log[1]["contentType"], "text/markdown");
    EXPECT_EQ(log[2]["body"]["target_format"], "pdf");
    // Each export adds four entries, so the second conversion request is at 4 + 2 = 6, matching
    // index 2 of the first.
    EXPECT_EQ(log[6]["body"]["target_format"], "docx");
}

TEST_F(Exports, an_empty_markdown_and_an_empty_name_are_still_converted) {
    Json args = md_args(home / "empty.docx");
    args["markdown"] = "";
    args["filename"] = "";
    ASSERT_EQ(outcome(call("export_markdown_docx", args)), "ok:null");
    EXPECT_TRUE(zip_has(home / "empty.docx", "word/document.xml"));
    Json log = svc.log();
    EXPECT_EQ(log[0]["body"]["filename"], "");
    // The upload still takes place, with a body of zero bytes. Blank markdown is therefore legal
    // input, unlike a blank poster or an empty deck, which are refused.
    EXPECT_EQ(log[1]["bytes"], 0);
}

TEST_F(Exports, refusals_come_before_any_request) {
    // Replaces the account that SetUp saved with credentials that have no key.
    ASSERT_TRUE(save_creds(Creds{}).ok());
    const std::string no_key = "err:Chưa tìm thấy khóa API Kelvra Dunvik. Vui lòng đăng nhập lại.";
    EXPECT_EQ(outcome(call("export_markdown_pdf", md_args(home / "a.pdf"))), no_key);
    EXPECT_EQ(outcome(call("export_slides_pptx", {{"slides", {"<p>x</p>"}}, {"title", "T"}, {"savePath", home / "a.pptx"}})), no_key);
    // No key is stored at this point either, yet the text is about the slides: the content is
    // checked before the key. Swapping those two checks would change this message and the poster's
    // below.
    EXPECT_EQ(outcome(call("export_slides_pdf", {{"slides", Json::array()}, {"title", "T"}, {"savePath", home / "a.pdf"}})),
              "err:Không có slide nào để xuất.");
    // Spaces, tabs and line ends alone count as empty. The blank test must not trim what is sent,
    // because a poster with content is uploaded with its leading blanks.
    EXPECT_EQ(outcome(call("export_poster_png", {{"html", " \n\t "}, {"title", "T"}, {"savePath", home / "a.png"}})),
              "err:Poster trống, không có nội dung để xuất.");
    EXPECT_TRUE(svc.log().empty());
    EXPECT_FALSE(exists(home / "a.pdf"));
}

TEST_F(Exports, service_failures_read_as_their_texts_and_leave_the_old_file_whole) {
    const std::string save = home / "keep.pdf";
    put(save, "the old export");
    struct Case {
        Json settings;
        std::string want;
    };
    // Each case breaks one step and the text follows from it. In the first, "message" is a number,
    // so the reader passes over it to the string in "error" and adds the status, giving "Hết hạn
    // mức (HTTP 403)". A body that isn't JSON falls back to the step's own text. When an address
    // is missing, the text lists the names of the fields that came, not their values: public_url,
    // but not P.
    const Case cases[] = {
        {{{"reply", {{"upload-url", {{"status", 403}, {"body", {{"message", 1}, {"error", "Hết hạn mức"}}}}}}}},
         "err:Hết hạn mức (HTTP 403)"},
        {{{"reply", {{"upload-url", {{"status", 500}, {"body", "<html>"}, {"contentType", "text/html"}}}}}},
         "err:Không thể xin URL tải lên. (HTTP 500)"},
        {{{"reply", {{"upload-url", {{"body", {{"public_url", "P"}}}}}}}},
         "err:Phản hồi máy chủ thiếu URL tải lên (trường có sẵn: public_url)"},
        {{{"reply", {{"upload-url", {{"body", {{"url", "https://127.0.0.1:1/x"}}}}}}}},
         "err:Phản hồi máy chủ thiếu URL công khai (trường có sẵn: url)"},
        {{{"reply", {{"upload", {{"status", 403}, {"body", "<Error/>"}, {"contentType", "application/xml"}}}}}},
         "err:Tải lên R2 thất bại (HTTP 403)."},
        {{{"reply", {{"convert", {{"body", {{"status", "queued"}, {"id", 7}}}}}}}},
         "err:Phản hồi máy chủ thiếu URL kết quả (trường có sẵn: status, id)"},
        {{{"reply", {{"download", {{"status", 404}, {"body", "gone"}}}}}}, "err:Tải PDF thất bại (HTTP 404)."},
        {{{"hugeDownload", true}}, "err:Tải PDF thất bại (tệp kết quả lớn hơn 100 MB)."},
        // A service that repeats the request in its error gets the key masked.
        {{{"reply", {{"convert", {{"status", 401}, {"body", {{"message", "từ chối {auth}"}}}}}}}},
         "err:từ chối Bearer *** (HTTP 401)"},
    };
    for (const auto& c : cases) {
        // The reset drops the previous case's settings as well as the log; without it an earlier
        // broken step would still fail first and hide the one under test.
        svc.reset();
        svc.set(c.settings);
        EXPECT_EQ(outcome(call("export_markdown_pdf", md_args(save))), c.want) << c.settings.dump();
        EXPECT_EQ(get(save), "the old export");
    }
    // With normal replies restored, the conversion succeeds and the missing folder is the one
    // thing left to fail.
    svc.reset();
    auto gone = call("export_markdown_pdf", md_args(home / "no-such-folder/out.pdf"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text.rfind("Không thể ghi tệp PDF (", 0), 0u) << gone.error().text;
    // No half-written file is left beside the save path.
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
        EXPECT_EQ(e.path().filename().string().find(".kd-tmp-"), std::string::npos);
}

// A 200 reply is not yet the promised file: a maintenance page (or another
// format) is an error, and the file at the save path stays as it was.
TEST_F(Exports, a_result_that_is_not_the_promised_format_is_refused_and_never_saved) {
    const std::string page = "<!doctype html><html><body>Bảo trì hệ thống</body></html>";
    Json deck = {{"slides", {"<p>x</p>"}}, {"title", "T"}};
    Json poster = {{"html", "<p>x</p>"}, {"title", "P"}};
    struct Case {
        std::string command;
        Json args;
        std::string body, label;
    };
    // The second case lacks just the leading percent sign, so finding "PDF-1.7" somewhere in the
    // data is not enough. The third is the start of a real format, but the wrong one for the
    // command. The fourth opens with the zip signature and still has to fail, so a DOCX check that
    // looked only at the first four bytes would not pass.
    const Case cases[] = {
        {"export_markdown_pdf", md_args(""), page, "PDF"},
        {"export_markdown_pdf", md_args(""), "PDF-1.7 without its percent sign", "PDF"},
        {"export_markdown_docx", md_args(""), "%PDF-1.7\n", "DOCX"},
        {"export_markdown_docx", md_args(""), std::string("PK\x03\x04", 4) + "not really a zip", "DOCX"},
        {"export_slides_pptx", deck, page, "PPTX"},
        {"export_slides_pdf", deck, page, "PDF"},
        {"export_poster_png", poster, "%PDF-1.4\n", "PNG"},
        {"export_poster_pdf", poster, page, "PDF"},
    };
    for (const auto& c : cases) {
        const std::string save = home / ("kept." + c.label);
        put(save, "the old export");
        Json args = c.args;
        args["savePath"] = save;
        svc.reset();
        // Status 200 and a neutral content type leave the bytes themselves as the only sign that
        // the file is wrong.
        svc.set({{"reply", {{"download", {{"status", 200}, {"body", c.body}, {"contentType", "application/octet-stream"}}}}}});
        EXPECT_EQ(outcome(call(c.command, args)),
                  "err:Máy chủ trả về dữ liệu không phải tệp " + c.label +
                      " (có thể dịch vụ đang bảo trì). Vui lòng thử lại sau.")
            << c.command << " " << c.body;
        EXPECT_EQ(get(save), "the old export") << c.command;
    }
}

TEST_F(Exports, an_export_over_an_existing_file_keeps_its_mode_and_writes_through_a_link) {
    // The real file sits in a different folder from the link, so the test can tell a write that
    // follows the link from one that replaces it.
    const std::string real = home / "kept/report.pdf", link = home / "report.pdf";
    put(real, "the old export");
    ::chmod(real.c_str(), 0600);
    std::filesystem::create_symlink(real, link);
    ASSERT_EQ(outcome(call("export_markdown_pdf", md_args(link))), "ok:null");
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link became a file";
    EXPECT_GE(pdf_pages(real), 1);
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // Saving through a fresh file would normally give it the process's default mode, for example
    // 0644 with a umask of 022, and open a private report to other users. The mode has to be
    // carried over from the old file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Looks in the target's folder, not the link's, for leftover temporary files.
    for (const auto& e : std::filesystem::directory_iterator(home / "kept"))
        EXPECT_EQ(e.path().filename().string().find(".kd-tmp-"), std::string::npos);
}

TEST_F(Exports, a_download_that_trickles_in_is_ended_by_the_overall_limit) {
    // A normal export comes first because it makes the service hand out a working result address,
    // which the loop below picks from the log for a direct download.
    ASSERT_EQ(outcome(call("export_markdown_pdf", md_args(home / "a.pdf"))), "ok:null");
    std::string url;
    for (const auto& e : svc.log())
        if (e["method"] == "GET") url = svc.base() + e["path"].get<std::string>();
    svc.set({{"trickleDownload", true}});
    auto started = std::chrono::steady_clock::now();
    // Bytes keep arriving during a trickle, so a timeout that only measures silence would not end
    // it; the 1500 ms covers the whole transfer.
    auto r = download_result(url, "Tải PDF thất bại", DownloadLimits{max_download_bytes, std::chrono::milliseconds(1500)});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("Tải PDF thất bại (", 0), 0u) << r.error().text;
    // Ten seconds is far above the 1.5 second limit, to leave room for a slow machine while still
    // proving that the download was cut off.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(Exports, handed_back_addresses_are_used_only_over_https) {
    svc.set({{"plainHttp", true}});
    auto r = call("export_markdown_docx", md_args(home / "x.docx"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("Tải lên R2 thất bại (", 0), 0u) << r.error().text;
    // The upload address is refused before anything is sent to it, so the document never travels
    // over plain HTTP: the service saw the first request and no PUT.
    EXPECT_EQ(svc.paths(), std::vector<std::string>{"POST /api/file-conversion/upload-url"});
}

TEST_F(Exports, slide_decks_become_pptx_and_pdf) {
    Json args = {{"workspace", nullptr}, {"slides", {"<h1>Mở đầu</h1>", "<p>Hai</p>", "<p>Ba</p>"}}, {"title", "Báo cáo"},
                 {"savePath", home / "deck.pptx"}};
    ASSERT_EQ(outcome(call("export_slides_pptx", args)), "ok:null");
    EXPECT_TRUE(zip_has(home / "deck.pptx", "ppt/presentation.xml"));
    args["savePath"] = home / "deck.pdf";
    ASSERT_EQ(outcome(call("export_slides_pdf", args)), "ok:null");
    EXPECT_EQ(pdf_pages(home / "deck.pdf"), 3);

    std::vector<Json> calls;
    // The is_object check has to come first, because value() throws on JSON that is not an object.
    for (const auto& e : svc.log())
        if (e["body"].is_object() && e["body"].value("method", "") == "tools/call") calls.push_back(e["body"]["params"]);
    ASSERT_EQ(calls.size(), 2u);
    // Each slide string is wrapped in an object with an html field, in the order given. Comparing
    // the dumped text also pins the order of the fields.
    EXPECT_EQ(calls[0].dump(), R"({"name":"render_deck","arguments":{"slides":[{"html":"<h1>Mở đầu</h1>"},{"html":"<p>Hai</p>"},{"html":"<p>Ba</p>"}],"title":"Báo cáo"}})");
    // The PDF is converted from the rendered deck's own address, not uploaded again.
    auto paths = svc.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "PUT /upload/ID"), 0);
}

TEST_F(Exports, render_failures_use_the_services_words) {
    Json deck = {{"slides", {"<p>x</p>"}}, {"title", ""}, {"savePath", home / "d.pptx"}};
    Json poster = {{"html", "<p>x</p>"}, {"title", "P"}, {"savePath", home / "p.png"}};
    std::string long_text(400, 'x');
    struct Case {
        Json settings;
        std::string command;
        std::string want;
    };
    // Text from the service is cut to 300 characters, so 400 x's and 1000 e's both end at 300, and
    // the key is masked in plain-text replies too. A tool error with no text uses the poster's
    // fallback wording, which is why that phrase appears twice, the second time in lower case.
    const Case cases[] = {
        {{{"reply", {{"tool", {{"body", {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", long_text}}}}}}}}}}}}},
         "export_slides_pptx", "err:Tạo PPTX thất bại: " + std::string(300, 'x')},
        {{{"reply", {{"tool", {{"body", {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"isError", true}, {"content", Json::array()}}}}}}}}}},
         "export_poster_png", "err:Kết xuất poster thất bại: kết xuất poster thất bại"},
        {{{"reply", {{"tool", {{"body", {{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"code", -32602}, {"message", "sai tham số"}}}}}}}}}},
         "export_slides_pptx", "err:Máy chủ slides báo lỗi: sai tham số"},
        {{{"reply", {{"tool", {{"body", {{"jsonrpc", "2.0"}, {"id", 2}}}}}}}}, "export_poster_png",
         "err:Phản hồi máy chủ kết xuất thiếu kết quả."},
        {{{"reply", {{"tool", {{"body", {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"content", {{{"text", "done"}}}}}}}}}}}}},
         "export_slides_pptx", "err:Phản hồi máy chủ slides thiếu URL tệp PPTX."},
        {{{"reply", {{"tool", {{"status", 500}, {"body", std::string(1000, 'e')}, {"contentType", "text/plain"}}}}}},
         "export_poster_png", "err:Máy chủ kết xuất trả lỗi (HTTP 500). " + std::string(300, 'e')},
        {{{"reply", {{"tool", {{"status", 403}, {"body", "refused {auth}"}, {"contentType", "text/plain"}}}}}},
         "export_slides_pptx", "err:Máy chủ kết xuất trả lỗi (HTTP 403). refused Bearer ***"},
    };
    for (const auto& c : cases) {
        svc.reset();
        svc.set(c.settings);
        EXPECT_EQ(outcome(call(c.command, c.command == "export_slides_pptx" ? deck : poster)), c.want) << c.settings.dump();
    }
}

TEST_F(Exports, the_render_handshake_tolerates_failure_and_refuses_a_version_that_would_break_a_header) {
    Json deck = {{"slides", {"<p>x</p>"}}, {"title", "T"}, {"savePath", home / "d.pptx"}};
    // Gives one row per request to /mcp: whether it lacked a session id, then the protocol version
    // it declared. The opening request can have neither, as both come from its reply.
    auto versions = [&] {
        std::vector<Json> v;
        for (const auto& e : svc.log())
            if (e["path"] == "/mcp") v.push_back(Json::array({e["sessionId"].is_null(), e["protocolVersion"]}));
        return Json(v).dump();
    };
    svc.set({{"initVersion", "2099-01-01"}});
    ASSERT_EQ(outcome(call("export_slides_pptx", deck)), "ok:null");
    EXPECT_EQ(versions(), R"([[true,null],[false,"2099-01-01"],[false,"2099-01-01"]])");

    svc.reset();
    // A line end inside a header value would start a second header, so the version is not passed
    // on as received. The later requests declare the plain 2025-06-18, the same value used below
    // when the handshake fails outright.
    svc.set({{"initVersion", "2025-06-18\r\nX-Injected: 1"}});
    ASSERT_EQ(outcome(call("export_slides_pptx", deck)), "ok:null");
    EXPECT_EQ(versions(), R"([[true,null],[false,"2025-06-18"],[false,"2025-06-18"]])");

    svc.reset();
    svc.set({{"reply", {{"mcp-init", {{"status", 404}, {"body", "no"}}}}}});
    auto r = call("export_slides_pptx", deck);
    // After a refused handshake the two remaining requests are still sent, without a session id
    // and with the default version.
    EXPECT_EQ(versions(), R"([[true,null],[true,"2025-06-18"],[true,"2025-06-18"]])");

    // Plain JSON replies as well as event streams.
    svc.reset();
    svc.set({{"json", true}});
    ASSERT_EQ(outcome(call("export_slides_pptx", deck)), "ok:null");
    EXPECT_TRUE(zip_has(home / "d.pptx", "ppt/presentation.xml"));
}

TEST_F(Exports, posters_render_at_their_size_under_a_name_from_the_title) {
    Json args = {{"workspace", nullptr}, {"html", "  <h1>Hội thảo</h1>"}, {"title", "Summer Sale 2025!"},
                 {"savePath", home / "poster.png"}};
    ASSERT_EQ(outcome(call("export_poster_png", args)), "ok:null");
    // The PNG is the 1080 x 1440 poster drawn at scale 2: 1080 * 2 = 2160 and 1440 * 2 = 2880. The
    // PDF below keeps the plain size.
    EXPECT_EQ(png_size(home / "poster.png"), (std::pair<int, int>{2160, 2880}));
    args["savePath"] = home / "poster.pdf";
    args["title"] = "Hội thảo";
    ASSERT_EQ(outcome(call("export_poster_pdf", args)), "ok:null");
    EXPECT_EQ(pdf_pages(home / "poster.pdf"), 1);
    EXPECT_EQ(pdf_page_size(home / "poster.pdf"), "1080 x 1440");

    std::vector<std::string> names;
    Json tool_args = Json::array();
    for (const auto& e : svc.log()) {
        if (e["path"] == "/api/file-conversion/upload-url") names.push_back(e["body"]["filename"]);
        if (e["body"].is_object() && e["body"].value("method", "") == "tools/call") tool_args.push_back(e["body"]["params"]["arguments"]);
        if (e["method"] == "PUT") {
            // Two blanks, 4 bytes for the opening tag, 12 for the text (ộ and ả take three bytes
            // each in UTF-8) and 5 for the closing tag make 23.
            EXPECT_EQ(e["bytes"], 23);  // the HTML unchanged, leading blanks included
        }
    }
    // Titles are put in lower case and each run of other characters becomes one hyphen, with none
    // left at the end: the "!" vanishes, and ộ, the space and ả turn "Hội thảo" into h-i-th-o.
    EXPECT_EQ(names, (std::vector<std::string>{"summer-sale-2025.html", "h-i-th-o.html"}));
    ASSERT_EQ(tool_args.size(), 2u);
    EXPECT_EQ(tool_args[0]["scale"], 2);
    // Only the PNG asks for a scale; for the PDF the argument is left out altogether, not sent as
    // 1.
    EXPECT_FALSE(tool_args[1].contains("scale"));
}
