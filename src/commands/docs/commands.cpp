/*
 * Each handler copies its arguments out of the invocation, hands one conversion job to the
 * blocking pool and shapes the result for the page. The export handlers differ only in the format,
 * label or job name they pass to the shared helper of their kind, and they answer null on success.
 * The Office handlers first choose a target and run their body against it, so rendering happens
 * for that target.
 */
#include "commands/docs/docs.h"

#include <nlohmann/json.hpp>

#include "convert/convert.h"
#include "lib/dispatcher.h"
#include "platform/base64.h"

namespace kd::commands {

namespace {

Result<Json> null_or_error(Result<void> r) {
    if (!r) return std::move(r).error();
    return Json(nullptr);
}

// The arguments are read before the job is built, and [=] copies even the strings held by
// reference, so the job keeps no tie to the caller's variables.
Result<Json> markdown(Invocation& inv, const std::string& format, const std::string& label) {
    auto workspace = inv.args.opt_text("workspace");
    std::string name = inv.args.text("filename"), md = inv.args.text("markdown"), save = inv.args.text("savePath");
    return run_blocking("export markdown " + format, [=] {
        return null_or_error(export_markdown(workspace, name, md, save, format, label));
    });
}

Result<Json> slides(Invocation& inv, DeckFormat format, const std::string& words) {
    auto workspace = inv.args.opt_text("workspace");
    std::vector<std::string> list = inv.args.text_list("slides");
    std::string title = inv.args.text("title"), save = inv.args.text("savePath");
    return run_blocking(words, [=] { return null_or_error(export_slides(workspace, list, title, save, format)); });
}

Result<Json> poster(Invocation& inv, const std::string& format, const std::string& label) {
    auto workspace = inv.args.opt_text("workspace");
    std::string html = inv.args.text("html"), title = inv.args.text("title"), save = inv.args.text("savePath");
    return run_blocking("export poster " + format, [=] {
        return null_or_error(render_poster(workspace, html, title, save, format, label));
    });
}

// The Office commands report a failed blocking job in their own words.
Result<Json> office(Invocation& inv, const std::string& failed, std::function<Result<Json>(const Target&)> body) {
    Target t = choose_target(inv.app, inv.args.opt_target("target"));
    // Two results are nested here: the outer one tells whether the job itself ran, the inner one
    // is what the body answered. Only an outer failure is wrapped, as "<failed> (<text>)."; an
    // error from the body reaches the page in its own words.
    auto outer = spawn_blocking([t, body = std::move(body)] { return body(t); }).join();
    if (!outer.ok()) return Error(failed + " (" + outer.error().text + ").");
    return std::move(outer).value();
}

}  // namespace

Result<Json> export_markdown_pdf(Invocation& inv) { return markdown(inv, "pdf", "PDF"); }
Result<Json> export_markdown_docx(Invocation& inv) { return markdown(inv, "docx", "DOCX"); }
Result<Json> export_slides_pptx(Invocation& inv) { return slides(inv, DeckFormat::pptx, "export slides pptx"); }
Result<Json> export_slides_pdf(Invocation& inv) { return slides(inv, DeckFormat::pdf, "export slides pdf"); }
Result<Json> export_poster_png(Invocation& inv) { return poster(inv, "png", "PNG"); }
Result<Json> export_poster_pdf(Invocation& inv) { return poster(inv, "pdf", "PDF"); }

Result<Json> convert_office_preview(Invocation& inv) {
    auto workspace = inv.args.opt_text("workspace");
    std::string path = inv.args.text("path");
    return office(inv, "Bản xem trước tài liệu thất bại", [workspace, path](const Target& t) -> Result<Json> {
        auto pdf = render_office_pdf(t, workspace, path);
        if (!pdf) return std::move(pdf).error();
        // The PDF is raw bytes, which a JSON string cannot carry, so it travels as Base64.
        return Json(base64_encode(*pdf));
    });
}

Result<Json> convert_office_export(Invocation& inv) {
    auto workspace = inv.args.opt_text("workspace");
    std::string path = inv.args.text("path"), save = inv.args.text("savePath");
    return office(inv, "Xuất tài liệu thất bại", [workspace, path, save](const Target& t) -> Result<Json> {
        auto pdf = render_office_pdf(t, workspace, path);
        if (!pdf) return std::move(pdf).error();
        // Rendering is given the target, but saving is given only the path and the bytes.
        return null_or_error(save_result(save, *pdf, "PDF"));
    });
}

}  // namespace kd::commands
