/*
 * Runs a Node child process that plays the conversion services, and supplies the checks that tests
 * apply to saved files. The child announces itself with one JSON line holding its control port and
 * URLs; the constructor stores these and points the process environment at them. Settings, resets
 * and the request log then travel over plain HTTP to the control port. The environment is shared
 * by the whole process, so two live objects would overwrite each other's URLs. The file checks
 * lean on outside tools and report failure through plain values such as 0, false or an empty
 * string.
 */
#include "convert/standin.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "lib/http.h"
#include "remote/remote.h"

namespace kd::test {

// Any early return leaves m_base empty, which is what ok() tests. The failure is recorded but not
// thrown, so a test should check ok() before going on.
ConvertService::ConvertService(const std::string& key) {
    const auto& certs = test_certificates();
    ::setenv("KELVRA_DUNVIK_CA_FILE", (certs / "ca.pem").c_str(), 1);
    ProcessCommand cmd;
    cmd.program = "node";
    cmd.args = {source_dir() + "/peers/convert/server.mjs", certs.path(), key};
    cmd.in = Stdio::piped;
    cmd.out = Stdio::piped;
    auto child = Child::spawn(cmd);
    if (!child.ok()) {
        ADD_FAILURE() << "node: " << child.error().text;
        return;
    }
    m_child = std::move(*child);
    // Waits for the child's ready line, so the servers' addresses are known before a test uses
    // them. Exceptions are off: an empty or garbled line yields a discarded value, which is not an
    // object.
    Json ready = Json::parse(read_line(m_child.stdout_fd(), 20000), nullptr, false);
    if (!ready.is_object()) {
        ADD_FAILURE() << "the conversion stand-in did not start";
        return;
    }
    m_control = ready["control"].get<int>();
    m_base = ready["base"].get<std::string>();
    std::string mcp = ready["mcp"].get<std::string>();
    ::setenv("KIRO_API_BASE_URL", m_base.c_str(), 1);
    ::setenv("KIRO_SLIDES_MCP_URL", mcp.c_str(), 1);
    ::setenv("KIRO_FILECONVERSION_MCP_URL", mcp.c_str(), 1);
}

ConvertService::~ConvertService() {
    // Removes the URLs first, so later tests do not call a server that is gone. The CA variable
    // stays set.
    for (const char* v : {"KIRO_API_BASE_URL", "KIRO_SLIDES_MCP_URL", "KIRO_FILECONVERSION_MCP_URL"}) ::unsetenv(v);
    m_child.close_stdin();
    // The whole group is killed, not just node, and the wait that follows reaps the child.
    m_child.kill_group();
    (void)m_child.wait();
}

void ConvertService::control(const std::string& path, const Json& body) {
    HttpClient http(10);
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(m_control) + path;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    auto r = http.send(req);
    if (!r.ok() || r->status != 200) ADD_FAILURE() << "control " << path << " failed";
}

void ConvertService::set(const Json& settings) { control("/set", settings); }
void ConvertService::reset() { control("/reset", Json::object()); }

// A failed request gives an empty array and records no test failure, unlike control().
Json ConvertService::log() {
    HttpClient http(10);
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(m_control) + "/log";
    auto r = http.send(req);
    if (!r.ok()) return Json::array();
    return Json::parse(r->body, nullptr, false);
}

std::vector<std::string> ConvertService::paths() {
    std::vector<std::string> out;
    for (const auto& e : log()) {
        // A last segment of exactly 36 hex digits and dashes, the length of a UUID, is replaced,
        // so "/jobs/" plus such an id becomes "/jobs/ID". Ids elsewhere in the path stay.
        std::string p = e["path"].get<std::string>();
        // Ids change every run; the route is what a test judges.
        p = std::regex_replace(p, std::regex("/[0-9a-f-]{36}$"), "/ID");
        out.push_back(e["method"].get<std::string>() + " " + p);
    }
    return out;
}

std::string sha256_hex(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        // Two digits keep the leading zero, so byte 10 gives "0a" and the hash is 64 characters
        // long. The buffer's third byte is for the NUL.
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

int pdf_pages(const std::string& path) {
    int st = 0;
    std::string out = sh("pdfinfo " + shell_quote(path) + " 2>/dev/null", &st);
    std::smatch m;
    // Zero means the file could not be read as a PDF, so a test expecting a positive count fails
    // by itself.
    if (st != 0 || !std::regex_search(out, m, std::regex("Pages:\\s+(\\d+)"))) return 0;
    return std::stoi(m[1]);
}

std::string pdf_page_size(const std::string& path) {
    std::string out = sh("pdfinfo " + shell_quote(path) + " 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Page size:\\s+([0-9.]+ x [0-9.]+)"))) return "";
    return m[1];
}

bool zip_has(const std::string& path, const std::string& member) {
    int st = 0;
    // Tests the archive's contents against their checksums first, so a damaged file fails even if
    // its listing is intact.
    sh("unzip -tq " + shell_quote(path) + " >/dev/null 2>&1", &st);
    if (st != 0) return false;
    std::string list = sh("unzip -Z1 " + shell_quote(path) + " 2>/dev/null");
    // The newlines on both sides force a whole-line match: "a.xml" must not be found inside
    // "xa.xml", and the added first newline lets the first entry match. The content types part is
    // required as well, so a plain ZIP does not pass for an Office file.
    return ("\n" + list).find("\n" + member + "\n") != std::string::npos &&
           ("\n" + list).find("\n[Content_Types].xml\n") != std::string::npos;
}

std::pair<int, int> png_size(const std::string& path) {
    GError* err = nullptr;
    // The pixbuf is owned here and must be released after its sizes are read; on failure the error
    // is what needs freeing.
    GdkPixbuf* p = gdk_pixbuf_new_from_file(path.c_str(), &err);
    if (!p) {
        if (err) g_error_free(err);
        return {0, 0};
    }
    std::pair<int, int> wh{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
    g_object_unref(p);
    return wh;
}

}  // namespace kd::test
