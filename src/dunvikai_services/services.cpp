/*
 * Holds the table of hosted services and works out which are switched on for a workspace. The
 * answer comes from the workspace's JSON file first, then the global one, and a service named in
 * neither is on. The functions that list enabled services walk the table and ask
 * is_service_enabled for each row, so their output keeps table order. set_service_enabled reads
 * one file, changes one entry and writes it back; no switch is kept in memory, so the next
 * question sees the change.
 */
#include "dunvikai_services/dunvikai_services.h"

#include <nlohmann/json.hpp>

#include "dunvikai_config/dunvikai_config.h"
#include "platform/paths.h"
#include "platform/user_file.h"

namespace kd {

namespace {

// Changes A to Z only, so the result does not depend on the locale and the bytes of UTF-8 letters
// stay as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string HostedService::url() const { return "https://" + hosted_service_host(id) + "/mcp"; }

const std::vector<HostedService>& hosted_services() {
    // Built once on the first call, then constant, so pointers and views into it stay valid while
    // the program runs. Row order is significant: compare_service_ids and every list follow it.
    // Tool names may repeat between rows, as get_upload_url does, and are unique only together
    // with the service id.
    static const std::vector<HostedService> table = {
        {"dunvikai-website-hosting", {"host_html", "edit_html", "get_upload_permanent_public_hosting_url"},
         "Website hosting", "Lưu/host HTML, chỉnh sửa, tải ảnh."},
        {"dunvikai-generate-image", {"generate_image", "get_upload_url", "vectorize_image", "edit_image", "upscale_image"},
         "Tạo & chỉnh sửa ảnh", "Tạo ảnh, chỉnh sửa, nâng cấp độ phân giải & vector hoá."},
        {"dunvikai-generate-tts", {"synthesize_speech"}, "Tạo giọng nói (TTS)", "Tổng hợp giọng nói từ văn bản."},
        {"dunvikai-generate-stt", {"transcribe_audio", "get_upload_url"}, "Nhận diện giọng nói (STT)",
         "Chuyển audio thành văn bản."},
        {"dunvikai-ocr", {"get_upload_url", "extract_text"}, "Nhận diện ký tự (OCR)",
         "Trích xuất văn bản từ ảnh hoặc PDF."},
        {"dunvikai-research", {"get_markdown_from_url", "get_basic_research_results"}, "Công cụ nghiên cứu",
         "Tổng hợp nội dung & lấy nội dung trang web dưới dạng Markdown."},
        {"dunvikai-reminder", {"list_reminders", "add_reminder", "remove_reminder"}, "Nhắc nhở",
         "Quản lý lời nhắc: thêm, xoá, liệt kê."},
        {"dunvikai-slides",
         {"search_stock_photos", "get_image_upload_url", "list_icons", "get_icon_svg", "render_slide", "build_pptx",
          "render_deck"},
         "Tạo slides PowerPoint", "Các công cụ để chuyển đổi slides dạng html sang pptx mà vẫn chỉnh sửa được"},
        {"dunvikai-fileconversion", {"get_upload_url", "convert_file", "render_to_image"},
         "Chuyển đổi định dạng tài liệu",
         "Chuyển đổi tài liệu giữa Word, PowerPoint, Excel, PDF, Markdown và các định dạng văn bản khác (doc, ppt, xls, "
         "odt, rtf, csv, html...); kết xuất SVG/HTML/Python (matplotlib) thành ảnh."},
        {"dunvikai-mediasearch", {"search_stock_photos", "search_stock_videos", "search_stock_sound_effects", "search_stock_music"},
         "Tìm media miễn phí", "Tìm ảnh, video, hiệu ứng âm thanh và nhạc online."},
    };
    return table;
}

// The match is exact, including case. The caller does not own the returned pointer, and an unknown
// id gives null.
const HostedService* find_hosted_service(std::string_view id) {
    for (const auto& s : hosted_services())
        if (s.id == id) return &s;
    return nullptr;
}

// Positions count from 0, so "dunvikai-ocr" gives 4.
std::optional<std::size_t> hosted_service_index(std::string_view id) {
    const auto& t = hosted_services();
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i].id == id) return i;
    return std::nullopt;
}

// Covers the whole table, including services that are switched off.
std::vector<std::pair<std::string, std::string>> hosted_service_endpoints() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : hosted_services()) out.emplace_back(std::string(s.id), s.url());
    return out;
}

bool compare_service_ids(std::string_view a, std::string_view b) {
    auto ia = hosted_service_index(a), ib = hosted_service_index(b);
    // Table position beats the alphabet: "dunvikai-website-hosting" (0) comes before
    // "dunvikai-ocr" (4).
    if (ia && ib) return *ia < *ib;
    // Exactly one id is in the table here, and that one goes first.
    if (ia || ib) return ia.has_value();
    auto la = ascii_lower(a), lb = ascii_lower(b);
    // Makes "alpha" come before "Beta", although 'B' has the smaller byte value.
    if (la != lb) return la < lb;
    // Separates ids that differ only in case, such as "ABC" before "abc". Only identical ids
    // compare as equal, which keeps a sort's result fixed.
    return a < b;
}

std::optional<std::string> services_file_path(ServiceScope scope, const std::optional<std::string>& workspace) {
    if (scope == ServiceScope::workspace) {
        // There is no fall back to the global file; callers get none and must handle it.
        if (!workspace) return std::nullopt;
        return join_path(*workspace, ".kiro/settings/dunvikai-services.json");
    }
    auto home = profile_dir();
    if (!home) return std::nullopt;
    return join_path(*home, ".kiro/settings/dunvikai-services.json");
}

// A missing file, invalid JSON or an unexpected shape gives an empty map, which callers read as
// "nothing was chosen". Entries that are not booleans are skipped one by one: {"enabled": {"a":
// true, "b": "no"}} yields just a.
EnabledServices parse_enabled_map(const std::string& path) {
    EnabledServices out;
    auto text = read_file(path);
    if (!text) return out;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return out;
    auto enabled = doc->find("enabled");
    if (enabled == doc->end() || !enabled->is_object()) return out;
    for (auto it = enabled->begin(); it != enabled->end(); ++it)
        if (it.value().is_boolean()) out[it.key()] = it.value().get<bool>();
    return out;
}

EnabledServices load_enabled_map(ServiceScope scope, const std::optional<std::string>& workspace) {
    auto path = services_file_path(scope, workspace);
    return path ? parse_enabled_map(*path) : EnabledServices{};
}

// Changes one scope only, so a global switch has no visible effect in a workspace whose own file
// names the same id.
Result<void> set_service_enabled(ServiceScope scope, const std::optional<std::string>& workspace, std::string_view id,
                                 bool enabled) {
    auto path = services_file_path(scope, workspace);
    if (!path) return Error("cannot resolve dunvikai-services.json path");
    auto map = parse_enabled_map(*path);
    map[std::string(id)] = enabled;
    // The document is rebuilt from the parsed map, so the written file holds the enabled object
    // and its boolean entries.
    Json states = Json::object();
    for (const auto& [k, v] : map) states[k] = v;
    Json doc = Json::object();
    doc["enabled"] = std::move(states);
    std::string dir = parent_path(*path);
    // The settings folder may not exist before the first switch is saved.
    if (auto r = create_dirs(dir); !r) return Error("create " + dir + ": " + r.error().text);
    // Replaced whole through the user's-file writer: a crash never truncates
    // it, and its mode, owner and a link to it are kept.
    if (auto r = write_user_file_local(*path, doc.dump(2) + "\n"); !r)
        return Error("write " + *path + ": " + r.error().text);
    return {};
}

bool is_service_enabled(const std::optional<std::string>& workspace, std::string_view id) {
    const std::string key(id);
    if (workspace) {
        auto ws = load_enabled_map(ServiceScope::workspace, workspace);
        // Any entry here decides, whether true or false: a workspace false hides a global true.
        // Only a missing entry passes the question on to the global file.
        if (auto it = ws.find(key); it != ws.end()) return it->second;
    }
    auto global = load_enabled_map(ServiceScope::global, std::nullopt);
    if (auto it = global.find(key); it != global.end()) return it->second;
    // Services are on by default, so with no settings files the whole table is enabled.
    return true;
}

Json enabled_service_objects(const std::optional<std::string>& workspace) {
    Json out = Json::array();
    for (const auto& s : hosted_services()) {
        // Each row reads its settings files again, up to two, so ten rows with a workspace can
        // mean twenty reads.
        if (!is_service_enabled(workspace, s.id)) continue;
        Json o = Json::object();
        o["name"] = s.id;
        o["url"] = s.url();
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<std::string> hosted_trusted_tools(const std::optional<std::string>& workspace) {
    std::vector<std::string> out;
    for (const auto& s : hosted_services()) {
        if (!is_service_enabled(workspace, s.id)) continue;
        // The id prefix keeps equal tool names of different services apart, as in
        // "dunvikai-ocr__extract_text".
        for (auto t : s.tools) out.push_back(std::string(s.id) + "__" + std::string(t));
    }
    return out;
}

}  // namespace kd
