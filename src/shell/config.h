// The application configuration carried inside the program, and the context
// start-up builds from it (configuration, embedded assets, capability). Built
// once on its own thread before the event loop; immutable afterwards, so any
// thread may read it. The relay and update hosts are fixed when the program is
// built (CMake settings); only the relay endpoint may be pointed elsewhere, at
// a development relay, by the setting KELVRA_DUNVIK_RELAY_URL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shell/asset_table.h"
#include "shell/capability.h"

namespace kd::shell {

// The application's own URI scheme and origin; pages load from kd_origin + "/".
inline constexpr std::string_view app_scheme = "kelvra";
inline constexpr std::string_view app_origin = "kelvra://app";

struct WindowConfig {
    std::string label;
    std::string page;   // relative to the origin
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // "{{target}}" and "{{arch}}" filled in by the updater
    std::string pubkey;                  // Base64 of a minisign public-key file
    std::string windows_install_mode;
};

struct PackageInfo {
    std::string name, version, authors, description, package_name;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    // Directives in order, each with its sources.
    std::vector<std::pair<std::string, std::vector<std::string>>> csp;
    UpdaterConfig updater;
};

struct AppContext {
    AppConfig config;
    const AssetTable* assets = nullptr;
    Capability capability;
    std::array<std::uint8_t, 16 * 16 * 4> icon_rgba{};
};

// Never fails on valid data; running out of memory throws (start-up ends the
// process then).
AppContext generate_context();

AppConfig app_config();
// The policy text: "name src src; name src ..." in the configured order.
std::string csp_text(const AppConfig& config);
// The relay endpoint the front end connects to: KELVRA_DUNVIK_RELAY_URL when it
// is a wss URL without query, fragment or characters a policy could misread,
// else the build's production endpoint. The policy's connect-src then admits
// that origin alone. Any thread may call it.
std::string relay_endpoint();
// The origin ("wss://host[:port]") of a relay URL that relay_endpoint accepts.
std::string relay_origin(std::string_view url);
// "" unless `url` is such a URL; then the URL without a trailing "/".
std::string checked_relay_url(std::string_view url);

// Whether `uri` is the application document `page` (relative to the origin)
// itself: exactly that address, or it with a fragment (which changes no
// document). Only that document reaches the native side and stays in a main
// frame; every other address, our own origin's other pages included, is not it.
bool is_app_document(std::string_view uri, std::string_view page);

// A window of the configuration's shape for `new_window`-style extra windows.
WindowConfig extra_window(const AppConfig& config, std::string label);

}  // namespace kd::shell
