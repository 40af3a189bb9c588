/*
 * Finds, downloads and installs a newer build of the program for Linux. updater_settings yields
 * the endpoint and key that both later steps take; check_update fills the endpoint's placeholders,
 * asks the service and turns the answer into an offer; download_and_install fetches that offer's
 * package into memory and puts it through signature, unpacking and version checks before the pair
 * on disk is touched. Order matters there: nothing is unpacked or read from the package until the
 * signature over all of it has verified. No state is kept between calls, so the caller carries
 * settings and offer along.
 */
#include "commands/update/update.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "cli/cli.h"
#include "commands/update/minisign.h"
#include "commands/update/package.h"
#include "lib/entry.h"
#include "lib/http.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "shell/config.h"
#include "shell/version.h"

namespace kd {

namespace {

constexpr std::uint64_t check_read_timeout_secs = 30;
constexpr std::uint64_t download_read_timeout_secs = 60;
// Far above any real build of the program; a service sending more is not one.
constexpr std::size_t max_package_bytes = 1024ull * 1024 * 1024;

// An empty variable counts as unset, so exporting it blank cannot wipe out a configured value.
std::string setting_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::move(fallback);
}

std::string_view updater_arch() {
#if defined(__aarch64__)
    return "aarch64";
#elif defined(__x86_64__)
    return "x86_64";
#else
    return "unknown";
#endif
}

// The search resumes after the inserted text, so a replacement is not scanned again: with an
// 8-character `from` at 5 and a 6-character `to`, it goes on at 11. `from` must not be empty,
// since an empty string matches everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// Takes off one leading "v", so "v1.2.3" and "1.2.3" compare as the same version.
std::optional<Version> read_version(std::string_view text) {
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return parse_version(text);
}

// The offer in the answer's own shape, or in the per-platform table.
Result<OfferedUpdate> read_offer(const Json& answer) {
    if (!answer.is_object()) return Error("update check failed: the answer is not a JSON object");
    auto version = answer.find("version");
    if (version == answer.end() || !version->is_string())
        return Error("update check failed: the answer names no version");
    // The version is read at the top level in either shape; only address and signature move to the
    // platform's entry. Once "platforms" is an object, an address at the top level is ignored: on
    // x86_64 the entry must be "linux-x86_64", or the check fails.
    const Json* place = &answer;
    if (auto platforms = answer.find("platforms"); platforms != answer.end() && platforms->is_object()) {
        auto it = platforms->find("linux-" + std::string(updater_arch()));
        if (it == platforms->end()) return Error("update check failed: no package for this platform");
        place = &*it;
    }
    auto url = place->find("url");
    auto sig = place->find("signature");
    if (url == place->end() || !url->is_string() || sig == place->end() || !sig->is_string())
        return Error("update check failed: the answer has no package address or signature");
    std::string u = url->get<std::string>();
    // rfind with position 0 tests the prefix alone. Plain http can be accepted because the package
    // must pass the signature check after the download, whatever carried it.
    if (u.rfind("https://", 0) != 0 && u.rfind("http://", 0) != 0)
        return Error("update check failed: the package address is not an http(s) address");
    return OfferedUpdate{version->get<std::string>(), std::move(u), sig->get<std::string>()};
}

}  // namespace

Result<UpdaterSettings> updater_settings() {
    auto config = shell::app_config();
    std::string endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
    UpdaterSettings s{setting_or("KELVRA_DUNVIK_UPDATE_ENDPOINT", endpoint),
                      setting_or("KELVRA_DUNVIK_UPDATE_PUBKEY", config.updater.pubkey)};
    if (s.endpoint.empty()) return Error("the updater is not configured: no endpoint");
    if (trim(s.pubkey).empty()) return Error("the updater is not configured: no public key");
    return s;
}

bool is_store_install() { return false; }

Result<std::optional<OfferedUpdate>> check_update(const UpdaterSettings& settings, std::string_view running) {
    std::string url = settings.endpoint;
    replace_all(url, "{{target}}", "linux");
    replace_all(url, "{{arch}}", updater_arch());
    replace_all(url, "{{current_version}}", running);
    auto resp = http_agent(check_read_timeout_secs).send({"GET", url, {{"Accept", "application/json"}}, {}});
    if (!resp) return Error("update check failed: " + resp.error().text);
    if (resp->status == 204) return std::optional<OfferedUpdate>();
    if (resp->status < 200 || resp->status >= 300)
        return Error("update check failed: the service answered with status " + std::to_string(resp->status));
    auto answer = parse_json(resp->body);
    if (!answer) return Error("update check failed: " + answer.error().text);
    auto offer = read_offer(*answer);
    if (!offer) return std::move(offer).error();
    auto offered = read_version(offer->version);
    if (!offered) return Error("update check failed: the version " + offer->version + " cannot be read");
    auto current = read_version(running);
    // An equal version is no offer: running 1.4.0 and offered v1.4.0 gives none. When the running
    // version cannot be read, the offer stands here, while download_and_install refuses to go on.
    if (current && *offered <= *current) return std::optional<OfferedUpdate>();
    return std::optional<OfferedUpdate>(std::move(*offer));
}

Result<void> download_and_install(const UpdaterSettings& settings, const OfferedUpdate& offer, const std::string& exe,
                                  std::string_view running) {
    std::string package;
    bool too_big = false;
    auto resp = http_agent(download_read_timeout_secs)
                    .send_streaming({"GET", offer.url, {{"Accept", "application/octet-stream"}}, {}}, nullptr,
                                    [&](std::string_view piece) {
                                        // Checked before appending, so the buffer holds at most
                                        // max_package_bytes; a package of exactly that size still
                                        // passes.
                                        if (package.size() + piece.size() > max_package_bytes) {
                                            too_big = true;
                                            return false;
                                        }
                                        package.append(piece);
                                        return true;
                                    });
    // Tested before the response: returning false ends the transfer early, and the size is then
    // the reason to report, not the broken-off download.
    if (too_big) return Error("the update package is larger than any build of this program");
    if (!resp) return Error("download failed: " + resp.error().text);
    if (resp->status < 200 || resp->status >= 300)
        return Error("Download request failed with status: " + std::to_string(resp->status));
    // A short body is caught here too: the signature covers every byte.
    if (auto v = minisign_verify(package, offer.signature, settings.pubkey); !v) return std::move(v).error();
    auto pair = read_update_package(package, max_package_bytes);
    if (!pair) return std::move(pair).error();
    // The signature covers the program and so its version field; the answer's
    // version is only what the service says.
    auto field = version_field_in(pair->program);
    auto signed_version = field ? read_version(*field) : std::nullopt;
    if (!signed_version) return Error("the update package's program carries no version");
    auto offered = read_version(offer.version);
    // Ties the signed program to the offer: a service that offers 2.1.0 but sends the signed 2.0.0
    // package is refused. `field` is set here, as a missing one left signed_version empty above.
    if (!offered || !(*signed_version == *offered))
        return Error("the update package holds version " + *field + ", not the offered " + offer.version);
    auto current = read_version(running);
    if (!current || *signed_version <= *current)
        return Error("the update package's version " + *field + " is not newer than the running " + std::string(running));
    package = {};
    // Both written beside the installed pair, then switched by one rename of
    // the executable: whoever starts the program gets the old pair or the new.
    auto staged = stage_module_pair(exe, pair->program, window_module_file, pair->window_module);
    if (!staged) return Error("the update could not be installed: " + staged.error().text);
    if (auto c = commit_module_pair(*staged); !c) return Error("the update could not be installed: " + c.error().text);
    return {};
}

}  // namespace kd
