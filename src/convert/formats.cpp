// A result is judged by its own bytes before it is saved or cached: a service
// under maintenance answers 200 with an HTML page, which is no PDF.
#include "convert/convert.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace kd {

namespace {

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// The package's "[Content_Types].xml", or none when the bytes are no ZIP or
// lack it. Read through libarchive, which also inflates it.
std::optional<std::string> zip_content_types(std::string_view bytes) {
    if (!starts_with(bytes, std::string_view("PK\x03\x04", 4))) return std::nullopt;
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a) return std::nullopt;
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return std::nullopt;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (!name || std::string_view(name) != "[Content_Types].xml") continue;
        std::string text;
        char buf[8192];
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > 1048576) return std::nullopt;
        }
        return text;
    }
    return std::nullopt;
}

}  // namespace

bool is_result_format(std::string_view bytes, std::string_view format) {
    if (format == "pdf") return starts_with(bytes, "%PDF-");
    if (format == "png") return starts_with(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8));
    std::string_view main;
    if (format == "docx") main = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
    else if (format == "pptx") main = "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
    else return false;
    auto types = zip_content_types(bytes);
    return types && types->find(main) != std::string::npos;
}

Result<void> check_result_format(std::string_view bytes, std::string_view format, const std::string& label) {
    if (is_result_format(bytes, format)) return {};
    return Error("Máy chủ trả về dữ liệu không phải tệp " + label + " (có thể dịch vụ đang bảo trì). Vui lòng thử lại sau.");
}

}  // namespace kd
