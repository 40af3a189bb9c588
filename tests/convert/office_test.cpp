// Office preview and export through the dispatcher, on this computer and on the
// loopback SSH host: real documents converted by the stand-in, the private
// cache and its stamps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include "auth/accounts.h"
#include "commands_fs/workspace.h"
#include "convert/convert.h"
#include "convert/standin.h"
#include "platform/base64.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

namespace {

const std::string key = "kd-office-key-81d3";

class Office : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok());
        if (GetParam() != Where::local) KD_NEED_SSHD(SshFixture::shared());
        ASSERT_TRUE(ws.ok()) << ws.why();
        Creds c;
        c.account = StoredAccount{"a@kelvra.test", "", key, std::nullopt};
        ASSERT_TRUE(save_creds(c).ok());
        // A real Word document, made the way users' tools make them.
        doc = ws / "Báo cáo.DOCX";
        int st = 0;
        sh("printf '# Tiêu đề\\n\\nNội dung.\\n' | pandoc -f markdown -t docx -o " + shell_quote(doc), &st);
        ASSERT_EQ(st, 0);
    }
    void TearDown() override {
        EXPECT_EQ(svc.log().dump().find(key), std::string::npos);
        for (const auto& e : ws.app()->events()) EXPECT_EQ(e.payload.dump().find(key), std::string::npos);
    }
    Result<Json> preview(const std::string& path) {
        return ws.call("convert_office_preview", {{"workspace", ws.root()}, {"path", path}});
    }
    std::size_t conversions() {
        std::size_t n = 0;
        for (const auto& e : svc.log()) n += e["path"] == "/api/file-conversion/convert";
        return n;
    }
    std::string entry(const std::string& path) {
        return home / ".cache/kelvra-dunvik/office-preview/" + preview_entry_name(ws.target(), path);
    }

    TempDir home;
    ScopedHome scoped{home.path()};
    ConvertService svc{key};
    Workspace ws{GetParam()};
    std::string doc;
};

}  // namespace

TEST_P(Office, a_preview_is_the_pdf_and_is_cached_until_the_document_changes) {
    auto r = preview(doc);
    ASSERT_TRUE(r) << r.error().text;
    auto pdf = base64_decode(r->get<std::string>());
    ASSERT_TRUE(pdf);
    put(home / "preview.pdf", *pdf);
    EXPECT_GE(pdf_pages(home / "preview.pdf"), 1);
    EXPECT_EQ(base64_encode(*pdf), r->get<std::string>());

    Json log = svc.log();
    EXPECT_EQ(log[0]["body"]["filename"], "Báo cáo.DOCX");
    EXPECT_EQ(log[0]["body"]["content_type"], "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(conversions(), 1u);

    // Unchanged: from the cache, with no request.
    auto again = preview(doc);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(svc.log().size(), log.size());

    // The same size and the same second, a later modification time: converted again.
    struct stat st {};
    ASSERT_EQ(::stat(doc.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1000) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), times, 0), 0);
    ASSERT_TRUE(preview(doc));
    EXPECT_EQ(conversions(), 2u);

    // A deleted or swapped rendered.pdf is not trusted: converted again.
    stdfs::remove(entry(doc) + "/rendered.pdf");
    ASSERT_TRUE(preview(doc));
    EXPECT_EQ(conversions(), 3u);
    put(home / "secret.pdf", "not the preview");
    stdfs::remove(entry(doc) + "/rendered.pdf");
    stdfs::create_symlink(home / "secret.pdf", entry(doc) + "/rendered.pdf");
    auto linked = preview(doc);
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, *r);
    EXPECT_EQ(conversions(), 4u);
    EXPECT_FALSE(stdfs::is_symlink(entry(doc) + "/rendered.pdf"));
}

TEST_P(Office, the_cache_is_private_and_its_stamp_has_no_line_end) {
    ASSERT_TRUE(preview(doc));
    for (const std::string& dir : {home / ".cache/kelvra-dunvik", home / ".cache/kelvra-dunvik/office-preview", entry(doc)}) {
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    std::string meta = get(entry(doc) + "/meta.txt");
    EXPECT_EQ(meta.find('\n'), std::string::npos);
    // A stamp with a line end does not match: converted again, rewritten without it.
    put(entry(doc) + "/meta.txt", meta + "\n");
    ASSERT_TRUE(preview(doc));
    EXPECT_EQ(conversions(), 2u);
    EXPECT_EQ(get(entry(doc) + "/meta.txt"), meta);

    // A cache folder swapped for a link is not used: nothing is read from or
    // written to where it points, and every preview converts.
    const std::string root = home / ".cache/kelvra-dunvik/office-preview";
    stdfs::remove_all(root);
    stdfs::create_directories(home / "elsewhere");
    stdfs::create_directory_symlink(home / "elsewhere", root);
    ASSERT_TRUE(preview(doc));
    ASSERT_TRUE(preview(doc));
    EXPECT_EQ(conversions(), 4u);
    EXPECT_TRUE(stdfs::is_empty(home / "elsewhere"));
}

TEST_P(Office, other_office_files_convert_and_the_rest_are_refused_before_any_access) {
    put(ws / "bảng.xlsx", "PK fake spreadsheet");
    put(ws / "slides.pptx", "PK fake deck");
    for (const char* name : {"bảng.xlsx", "slides.pptx"}) {
        auto r = preview(ws / name);
        ASSERT_TRUE(r) << name << ": " << r.error().text;
        put(home / "p.pdf", *base64_decode(r->get<std::string>()));
        EXPECT_GE(pdf_pages(home / "p.pdf"), 1) << name;
    }
    svc.reset();
    for (const std::string name : {"notes.txt", "README", "no-such.txt"})
        EXPECT_EQ(outcome(preview(ws / name)), "err:Định dạng tài liệu không được hỗ trợ: " + ws / name);
    auto missing = preview(ws / "gone.docx");
    EXPECT_FALSE(missing);
    EXPECT_TRUE(svc.log().empty());
}

TEST_P(Office, export_writes_the_pdf_here_and_failures_use_the_office_words) {
    ASSERT_EQ(outcome(ws.call("convert_office_export", {{"workspace", ws.root()}, {"path", doc}, {"savePath", home / "out.pdf"}})),
              "ok:null");
    EXPECT_GE(pdf_pages(home / "out.pdf"), 1);
    auto bad = ws.call("convert_office_export",
                       {{"workspace", ws.root()}, {"path", doc}, {"savePath", home / "missing/out.pdf"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("Không thể ghi tệp PDF (", 0), 0u) << bad.error().text;

    stdfs::copy_file(doc, ws / "other.docx");
    svc.set({{"reply", {{"download", {{"status", 410}}}}}});
    EXPECT_EQ(outcome(preview(ws / "other.docx")), "err:Tải bản xem trước tài liệu thất bại (HTTP 410).");
    svc.set({{"reply", {{"upload-url", {{"status", 401}, {"body", {{"error", "sai khóa {auth}"}}}}}}}});
    EXPECT_EQ(outcome(preview(ws / "other.docx")), "err:sai khóa Bearer *** (HTTP 401)");
}

// A maintenance page answered with 200 is no preview: an error, nothing
// cached, and the next preview asks the service again.
TEST_P(Office, a_reply_that_is_no_pdf_is_an_error_and_is_never_cached) {
    const std::string text = "err:Máy chủ trả về dữ liệu không phải tệp PDF (có thể dịch vụ đang bảo trì). Vui lòng thử lại sau.";
    svc.set({{"reply", {{"download", {{"status", 200}, {"body", "<html>Bảo trì</html>"}, {"contentType", "text/html"}}}}}});
    EXPECT_EQ(outcome(preview(doc)), text);
    EXPECT_FALSE(exists(entry(doc) + "/meta.txt"));
    put(home / "keep.pdf", "the old export");
    EXPECT_EQ(outcome(ws.call("convert_office_export", {{"workspace", ws.root()}, {"path", doc}, {"savePath", home / "keep.pdf"}})),
              text);
    EXPECT_EQ(get(home / "keep.pdf"), "the old export");
    svc.reset();
    auto r = preview(doc);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(conversions(), 1u);
}

// The stamp is written after its PDF and names it: a PDF that another render
// wrote under an older stamp (or a stamp whose PDF write failed) is not used.
TEST_P(Office, a_stamp_never_vouches_for_another_pdf) {
    auto r = preview(doc);
    ASSERT_TRUE(r) << r.error().text;
    put(entry(doc) + "/rendered.pdf", "%PDF-1.4 another render's pdf");
    auto again = preview(doc);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(conversions(), 2u);
    EXPECT_NE(get(entry(doc) + "/meta.txt"), "");
    ASSERT_TRUE(preview(doc));
    EXPECT_EQ(conversions(), 2u);
    // A PDF that can't be written leaves no stamp behind over the old one.
    auto stamp = source_stamp(ws.target(), doc);
    ASSERT_TRUE(stamp);
    stdfs::remove(entry(doc) + "/rendered.pdf");
    stdfs::create_directories(entry(doc) + "/rendered.pdf/blocked");
    store_preview_cache(entry(doc), SourceStamp{stamp->size + 1, stamp->mtime_ns}, "%PDF-1.4 new");
    EXPECT_FALSE(exists(entry(doc) + "/meta.txt"));
    EXPECT_FALSE(load_preview_cache(entry(doc), SourceStamp{stamp->size + 1, stamp->mtime_ns}));
}

INSTANTIATE_TEST_SUITE_P(Targets, Office, ::testing::Values(Where::local, Where::ssh),
                         [](const auto& info) { return info.param == Where::local ? "local" : "ssh"; });


TEST_P(Office, a_host_whose_stat_refuses_the_format_converts_every_time_and_caches_nothing) {
    if (!ws.is_ssh()) GTEST_SKIP() << "only SSH hosts are asked through stat";
    RemoteTool stat_tool(ws.home(), "stat", "#!/bin/sh\necho \"stat: illegal option -- c\" >&2\nexit 1\n");
    ASSERT_TRUE(preview(doc));
    ASSERT_TRUE(preview(doc));
    EXPECT_EQ(conversions(), 2u);
    EXPECT_FALSE(exists(entry(doc) + "/meta.txt"));
}
