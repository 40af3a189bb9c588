// The local Kiro CLI's own updater, and whether a newer release exists. Both
// work on this machine whatever target the session holds.
#include "commands/agent/agent_commands.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "auth/portal.h"
#include "cli/cli.h"
#include "lib/http.h"
#include "platform/process.h"
#include "session/session.h"

#ifndef KD_KIRO_RELEASE_ORIGIN
#define KD_KIRO_RELEASE_ORIGIN "https://prod.download.cli.kiro.dev"
#endif

namespace kd {

namespace {

// Five minutes for the whole "update" run, ten times the limit of the version probe.
constexpr std::uint64_t cli_update_limit_secs = 300;
// A CLI that never answers "--version" must not hold the check for ever.
constexpr std::uint64_t version_probe_limit_secs = 30;
// 10485760 bytes; a manifest above this is not parsed and counts as no known release.
constexpr std::size_t max_manifest_bytes = 10 * 1024 * 1024;

// The release channel's address: the same setting the CLI installer reads.
std::string release_manifest_url() {
    // An empty variable counts as unset. The path appended below starts with "/", so the value is
    // expected without a trailing one.
    const char* v = std::getenv("KIRO_RELEASE_BASE_URL");
    std::string base = v && *v ? v : KD_KIRO_RELEASE_ORIGIN;
    return base + "/stable/latest/manifest.json";
}

ProcessCommand local_cli(const std::string& exe, std::string arg) {
    ProcessCommand cmd;
    cmd.program = exe;
    cmd.args = {std::move(arg)};
    return cmd;
}

// Takes the last word of the output as the version: "kiro-cli 1.2.3" gives "1.2.3", and output
// without whitespace is parsed whole. No CLI found or a failed run gives no version.
std::optional<Version> installed_cli_version() {
    auto exe = find_kiro_cli();
    if (!exe) return std::nullopt;
    auto out = run_with_timeout(local_cli(*exe, "--version"), version_probe_limit_secs);
    if (!out) return std::nullopt;
    // Trimming has to come first: a final line feed would otherwise be the last whitespace found
    // and leave an empty word to parse.
    std::string text = trim(*out);
    auto last_space = text.find_last_of(" \t\r\n");
    return parse_version(last_space == std::string::npos ? text : text.substr(last_space + 1));
}

// Each failure, from the request to a "version" that is not a string, ends as no value, so the
// caller can't tell an unreachable channel from a malformed manifest.
std::optional<Version> released_cli_version() {
    auto resp = http_agent(15).send({"GET", release_manifest_url(), {{"Accept", "application/json"}}, {}});
    if (!resp || resp->status >= 400 || resp->body.size() > max_manifest_bytes) return std::nullopt;
    auto manifest = parse_json(resp->body);
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto v = manifest->find("version");
    if (v == manifest->end() || !v->is_string()) return std::nullopt;
    return parse_version(v->get<std::string>());
}

// True only when the portal answers with a JSON boolean true. No token, a failed request, a status
// of 400 or more, or the string "true" all read as not disabled.
bool agent_update_disabled(const std::optional<std::string>& token) {
    if (!token || token->empty()) return false;
    auto resp = http_agent(30).send({"GET",
                                     portal_base_url() + "/api/desktop/account?os=linux",
                                     {{"Accept", "application/json"}, {"Authorization", "Bearer " + *token}},
                                     {}});
    if (!resp || resp->status >= 400) return false;
    auto body = parse_json(resp->body);
    if (!body || !body->is_object()) return false;
    auto flag = body->find("disable_agent_update");
    return flag != body->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

Result<std::string> update_kiro_cli() {
    auto exe = find_kiro_cli();
    if (!exe) return Error("kiro-cli is not installed.");
    return run_with_timeout(local_cli(*exe, "update"), cli_update_limit_secs);
}

// Blocks through a process run and up to two requests, one after another, so call it from a
// blocking task. The "disabled" flag is looked up even when there is nothing to offer.
Json cli_update_availability(const std::optional<std::string>& token) {
    auto installed = installed_cli_version();
    auto released = released_cli_version();
    Json out = Json::object();
    // Both versions must be known and the released one strictly greater, so a failed lookup or
    // equal versions offer nothing. This also makes the dereferences of the released version below
    // valid.
    bool newer = installed && released && *released > *installed;
    out["available"] = newer;
    // The offer names the version it would install.
    if (newer)
        out["version"] = std::to_string(released->major) + "." + std::to_string(released->minor) + "." +
                         std::to_string(released->patch);
    out["disabled"] = agent_update_disabled(token);
    return out;
}

}  // namespace kd

namespace kd::commands {

Result<Json> agent_update_kiro_cli(Invocation&) {
    return run_blocking("update", []() -> Result<Json> {
        auto out = update_kiro_cli();
        if (!out) return std::move(out).error();
        return Json(std::move(*out));
    });
}

Result<Json> agent_update_availability(Invocation& inv) {
    // Read before the task starts, so the lambda owns its token and holds no reference to the
    // invocation.
    auto token = inv.app.session_state().session_token();
    return run_blocking("update-availability", [token]() -> Result<Json> { return cli_update_availability(token); });
}

}  // namespace kd::commands
