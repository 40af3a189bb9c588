/*
 * Copies add-in manifests into the per-user Wef folder, removes them again, and surveys which
 * applications are installed and sideloaded. One file name, built per application, serves as
 * source name, destination name, survey probe and removal target, so these steps agree on which
 * file counts. The code keeps no record of its own: the folder's contents are the state, read
 * afresh on each call. The command functions at the end hand the plain functions above them to
 * run_blocking and turn their outcome into Json.
 */
#include "sideload/sideload.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/runtime.h"

namespace kd {

namespace fs = std::filesystem;

namespace {

constexpr OfficeApp k_apps[] = {OfficeApp::word, OfficeApp::excel, OfficeApp::powerpoint};

// A value outside the three cases falls through to an empty name, which would leave the registry
// key ending in a backslash.
std::string_view executable_name(OfficeApp app) {
    switch (app) {
        case OfficeApp::word: return "WINWORD.EXE";
        case OfficeApp::excel: return "EXCEL.EXE";
        case OfficeApp::powerpoint: return "POWERPNT.EXE";
    }
    return "";
}

// A read-only file system counts as a refusal too, so it gets the "Permission denied" wording
// instead of the system's own text.
bool denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system;
}

// Looks at the entry itself without following a link, so a dangling symlink counts as present. A
// status that cannot be read counts as absent.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string office_app_paths_key(OfficeApp app) {
    return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" +
           std::string(executable_name(app));
}

std::string office_manifest_name(OfficeApp app) {
    return "kelvra-dunvik-" + std::string(office_app_name(app)) + "-addin-manifest.xml";
}

Result<std::string> wef_dir() {
    auto base = local_data_dir();
    if (!base) return make_error("Cannot determine %LOCALAPPDATA% directory");
    return *base + "/Microsoft/Office/16.0/Wef";
}

// A missing data directory does not fail the survey: "sideloaded" is then false in each row, while
// "installed" still comes from the registry.
Json sideload_survey_rows() {
    Json rows = Json::array();
    auto wef = wef_dir();
    for (OfficeApp app : k_apps) {
        Json row = Json::object();
        row["app"] = office_app_name(app);
        row["installed"] = registry_key_exists(office_app_paths_key(app));
        // ok() has to be tested first, because the directory is dereferenced right after it.
        row["sideloaded"] = wef.ok() && entry_exists(fs::path(*wef) / office_manifest_name(app));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<void> sideload_install_from(const std::string& exe_path, OfficeApp app) {
    fs::path exe(exe_path);
    // A bare name such as "app" has no parent, and the manifest would then be looked up relative
    // to the working directory.
    if (!exe.has_parent_path() || exe.parent_path().empty()) return make_error("Cannot determine executable directory");
    const std::string name = office_manifest_name(app);
    // Only the program's own folder: a manifest is what Office will load and
    // run, so it is never taken from a place another user could create.
    fs::path manifest = exe.parent_path() / "resources" / name;
    if (!entry_exists(manifest))
        return make_error("Manifest not found: " + name + " (searched " + manifest.string() + ")");
    auto wef_or = wef_dir();
    if (!wef_or) return std::move(wef_or).error();
    const std::string wef = *wef_or;
    std::error_code ec;
    // Unlike the check above, this one follows links, so a manifest that is a dangling link passes
    // there and stops here, before the Wef folder is created.
    if (!fs::exists(manifest, ec))
        return make_error("Manifest not found: " + name + " (expected at " + manifest.string() + ")");
    // A folder that already exists is no error here, so repeated installs pass.
    fs::create_directories(wef, ec);
    if (ec) {
        if (denied(ec)) return make_error("Permission denied: cannot create Wef folder at " + wef);
        return make_error("Failed to create Wef folder at " + wef + ": " + ec.message());
    }
    // Copied beside the destination and renamed over it, so Office never
    // reads a half-written manifest and a second install leaves one file.
    fs::path dest = fs::path(wef) / name;
    // It sits in the destination's folder because a rename cannot cross file systems, and its
    // different name keeps a partial copy from counting as sideloaded.
    fs::path part = fs::path(wef) / ("." + name + ".kd-part");
    auto failed = [&](const std::error_code& e) -> Result<void> {
        // The cleanup has its own error code: e refers to the caller's ec, and reusing that would
        // overwrite the cause before it is reported.
        std::error_code ignored;
        fs::remove(part, ignored);
        if (denied(e)) return make_error("Permission denied: cannot copy manifest to " + dest.string());
        return make_error("Failed to copy manifest to " + dest.string() + ": " + e.message());
    };
    // Overwriting lets an install go on when an interrupted one has left its part file behind.
    fs::copy_file(manifest, part, fs::copy_options::overwrite_existing, ec);
    if (ec) return failed(ec);
    fs::rename(part, dest, ec);
    if (ec) return failed(ec);
    return {};
}

Result<void> sideload_uninstall_app(OfficeApp app) {
    auto wef = wef_dir();
    if (!wef) return std::move(wef).error();
    fs::path path = fs::path(*wef) / office_manifest_name(app);
    // Nothing to remove is a success, so uninstalling twice is fine. A dangling link still gets
    // past this check and is removed.
    if (!entry_exists(path)) return {};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        if (denied(ec)) return make_error("Permission denied: cannot remove manifest at " + path.string());
        return make_error("Failed to remove manifest at " + path.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace kd

namespace kd::commands {

Result<Json> sideload_survey(Invocation&) {
    return run_blocking("sideload", [] { return Result<Json>(sideload_survey_rows()); });
}

Result<Json> sideload_install(Invocation& inv) {
    // Read before the job is handed over and captured by value, so the lambda holds no reference
    // to the invocation.
    OfficeApp app = inv.args.office_app("app");
    return run_blocking("sideload", [app]() -> Result<Json> {
        auto exe = current_exe();
        if (!exe) return make_error("Failed to resolve current executable path: the system does not tell it");
        KD_TRY_VOID(sideload_install_from(*exe, app));
        return Json(nullptr);
    });
}

Result<Json> sideload_uninstall(Invocation& inv) {
    OfficeApp app = inv.args.office_app("app");
    return run_blocking("sideload", [app]() -> Result<Json> {
        KD_TRY_VOID(sideload_uninstall_app(app));
        return Json(nullptr);
    });
}

}  // namespace kd::commands
