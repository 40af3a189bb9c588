/*
 * Builds the program's configuration and the start-up context around it, and settles which relay
 * the page may reach. An address from the environment passes one check, whose result feeds both
 * the endpoint given to the page and the connect-src list of its policy, so the two have to agree.
 * The remaining functions work on the finished values: they write out the policy text, recognise
 * the application's own document, derive further windows and detect an automation start.
 */
#include "shell/config.h"

#include <cstdlib>
#include <string_view>

#include "shell/shell.h"
#include "shell/version.h"

#ifndef KD_RELAY_ORIGIN
// Used unchecked both as the endpoint and as a policy source, so a build that overrides it has to
// supply a plain origin.
#define KD_RELAY_ORIGIN "wss://relay.kelvra-dunvik.example"
#endif
#ifndef KD_RELAY_DEV_ORIGIN
#define KD_RELAY_DEV_ORIGIN "wss://relay-dev.kelvra-dunvik.example"
#endif
#ifndef KD_UPDATE_HOST
#define KD_UPDATE_HOST "updates.kelvra-dunvik.example"
#endif
#ifndef KD_UPDATER_PUBKEY
#define KD_UPDATER_PUBKEY ""
#endif

namespace kd::shell {

std::string checked_relay_url(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (url.substr(0, scheme.size()) != scheme) return {};
    // The value lands in a policy header and in the page: nothing that could
    // end a directive, start another source or carry a query or fragment.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '\'' || c == '"' || c == '?' || c == '#' || c == '\\')
            return {};
    std::string out(url);
    while (out.size() > scheme.size() && out.back() == '/') out.pop_back();
    // Taken after the trimming, as it points into `out`. It holds all that follows the scheme, so
    // an '@' in the path is refused as well.
    std::string_view host = std::string_view(out).substr(scheme.size());
    if (host.empty() || host.front() == '/' || host.front() == ':' || host.find('@') != std::string_view::npos) return {};
    return out;
}

std::string relay_origin(std::string_view url) {
    auto slash = url.find('/', 6);
    return std::string(url.substr(0, slash));
}

std::string relay_endpoint() {
    if (const char* v = std::getenv("KELVRA_DUNVIK_RELAY_URL"); v && *v) {
        // A refused setting is passed over silently and the built-in origin is used.
        std::string checked = checked_relay_url(v);
        if (!checked.empty()) return checked;
    }
    return KD_RELAY_ORIGIN;
}

namespace {

// Makes the same choice as relay_endpoint; if the two differed, the page would get an endpoint
// that its own policy blocks. With no usable setting, both built-in origins are admitted.
std::vector<std::string> connect_sources() {
    const char* v = std::getenv("KELVRA_DUNVIK_RELAY_URL");
    std::string configured = v && *v ? checked_relay_url(v) : std::string();
    if (!configured.empty()) return {"'self'", relay_origin(configured)};
    return {"'self'", KD_RELAY_ORIGIN, KD_RELAY_DEV_ORIGIN};
}

}  // namespace

AppConfig app_config() {
    AppConfig c;
    c.product_name = "Kelvra Dunvik";
    c.version = std::string(program_version());
    c.identifier = "kelvra.dunvik";
    c.package = {c.product_name, c.version, "Kelvra",
                 "Kelvra Dunvik \xE2\x80\x94 an AI-agent workspace for non-developers", "kelvra-dunvik"};
    // Filled by position: label, page, title, width, height, then the minimum width and height.
    // Automation looks the window up by the label "main".
    c.windows.push_back({"main", "index.html", c.product_name, 1280, 800, 900, 600});
    // The page carries no inline script, so script-src admits our own files
    // only. This shell serves no local files by URL and its bridge is not a
    // URL scheme, so img-src and connect-src name no asset or IPC origin.
    c.csp = {
        {"default-src", {"'self'"}},
        {"img-src", {"'self'", "data:", "https:", "http:"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"font-src", {"'self'", "data:"}},
        // Audio and video viewers play files read as data: addresses.
        {"media-src", {"'self'", "data:", "blob:"}},
        {"script-src", {"'self'"}},
        {"worker-src", {"'self'", "blob:"}},
        {"connect-src", connect_sources()},
    };
    c.updater.endpoints = {std::string("https://") + KD_UPDATE_HOST + "/kelvra-dunvik/{{target}}-{{arch}}/latest.json"};
    c.updater.pubkey = KD_UPDATER_PUBKEY;
    c.updater.windows_install_mode = "passive";
    return c;
}

// Joins directives with "; " and sources with spaces, as in "default-src 'self'; img-src 'self'
// data: https: http:".
std::string csp_text(const AppConfig& config) {
    std::string out;
    for (const auto& [name, sources] : config.csp) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) out += " " + s;
    }
    return out;
}

bool is_app_document(std::string_view uri, std::string_view page) {
    if (page.empty() || !uri.starts_with(app_origin)) return false;
    uri.remove_prefix(app_origin.size());
    if (!uri.starts_with('/')) return false;
    uri.remove_prefix(1);
    if (!uri.starts_with(page)) return false;
    uri.remove_prefix(page.size());
    return uri.empty() || uri.front() == '#';
}

WindowConfig extra_window(const AppConfig& config, std::string label) {
    // Copies the first window, so the configuration must hold at least one. Page and title stay
    // the same unless the caller changes them.
    WindowConfig w = config.windows.front();
    w.label = std::move(label);
    return w;
}

AppContext generate_context() {
    AppContext ctx;
    ctx.config = app_config();
    ctx.assets = &embedded_assets();
    ctx.capability = default_capability();
    // The 16 x 16 window icon: a rounded teal tile.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
            // Four bytes a pixel, row by row: x = 3, y = 2 starts at (2 * 16 + 3) * 4 = 140. A row
            // takes 64 bytes, the stride the window code gives the pixbuf.
            std::uint8_t* px = &ctx.icon_rgba[(y * 16 + x) * 4];
            px[0] = 0x1f; px[1] = 0x9e; px[2] = 0x8f; px[3] = corner ? 0 : 0xff;
        }
    return ctx;
}

// Both signs are needed, and the argument must match exactly. The scan starts at 1 to pass over
// the program name.
bool automation_requested(int argc, const char* const* argv, const char* inspector_env) {
    if (!inspector_env || !*inspector_env) return false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") return true;
    return false;
}

}  // namespace kd::shell
