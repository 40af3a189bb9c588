// Self-update through the dispatcher against the update-service stand-in: the
// package is an archive of this build's program stamped with a higher version
// and a window module, signed with the stand-in's throw-away minisign key.
// Every failure leaves the disk as it was; a good package replaces the
// executable and its module together and the program starts itself anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>

#include "auth/standins.h"
#include "commands/update/minisign.h"
#include "commands/update/update.h"
#include "lib/dispatcher.h"
#include "lib/http.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "shell/version.h"

namespace kd::test {
namespace {

// KD_APP names the program to test; without it the one in the build folder is used.
std::string program_path() {
    const char* app = std::getenv("KD_APP");
    return app ? app : binary_dir() + "/kelvra-dunvik";
}

// A copy of the program whose version field says `version`.
std::string stamped_program(const std::string& version) {
    std::string bytes = read_text(program_path());
    // The marker is searched for together with the first character of the current version, so a
    // marker followed by anything else is not taken for the version field.
    std::string marker = std::string(version_marker) + program_version().data()[0];
    auto at = bytes.find(marker);
    // A second match would leave it open which field the program reads, so the copy is refused
    // rather than stamped in the wrong place.
    if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos)
        throw std::runtime_error("the program has no single version field");
    // The field is rebuilt from NULs at its full size and the new text laid over its start. No
    // character of a longer old version stays behind, and the program keeps its length. The
    // version must leave room for a closing NUL.
    std::string field(version_field_size, '\0');
    field.replace(0, version_marker.size() + version.size(), std::string(version_marker) + version);
    bytes.replace(at, version_field_size, field);
    return bytes;
}

// A tar archive (through the system's tar) of the given members, in order.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& members, const std::string& flags = "-cf") {
    TempDir dir;
    std::string names;
    for (const auto& [name, bytes] : members) {
        std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
        if (!write_file_atomic(dir / name, bytes, 0755).ok()) throw std::runtime_error("cannot write " + name);
        // The names are quoted for the shell, which works as long as none holds a single quote
        // itself.
        names += " '" + name + "'";
    }
    // The archive goes in a folder of its own: runs side by side never share it.
    TempDir out_dir;
    const std::string package = out_dir.path() + "/package.tar";
    int st = 0;
    // Running tar inside the folder stores the names just as given, "./" included. The flags must
    // end in f, because the package path follows them directly.
    std::string out = sh("cd '" + dir.path() + "' && tar " + flags + " '" + package + "'" + names + " 2>&1", &st);
    if (st != 0) throw std::runtime_error("tar failed: " + out);
    return read_text(package);
}

std::string update_package(const std::string& program, const std::string& module = "window module 9.0.0") {
    return archive_of({{"kelvra-dunvik", program}, {"kelvra-dunvik-window.so", module}});
}

// Reads the version back out of a program's bytes, from the marker to the first NUL. It finds
// versions that begin with 9, or failing that with 1, and answers an empty string when there is
// neither.
std::string version_in(const std::string& bytes) {
    auto at = bytes.find(std::string(version_marker) + "9");
    if (at == std::string::npos) at = bytes.find(std::string(version_marker) + "1");
    if (at == std::string::npos) return {};
    return std::string(bytes.c_str() + at + version_marker.size());
}

// Runs an update service with its own certificates and signing key, and points the updater's
// settings at it for as long as the object lives. The settings are declared last, so they are
// restored before the server stops and the folder with the certificates goes.
class UpdateService {
public:
    UpdateService(const std::string& package, const std::string& version, const std::string& mode) {
        int st = 0;
        std::string out = sh("'" + source_dir() + "/peers/kiro-release/make-ca.sh' '" + m_dir.path() + "' 2>&1", &st);
        if (st != 0) throw std::runtime_error("make-ca failed: " + out);
        std::string pkg = m_dir / "package";
        (void)write_file_atomic(pkg, package, 0644);
        // The server signs with a key of its own and writes the public half to the pubkey file,
        // which is read below. The settings can therefore be filled in only once the server is up.
        m_server = std::make_unique<NodeServer>(
            "update-service/server.mjs",
            std::vector<std::string>{"--cert", m_dir / "server.pem", "--key", m_dir / "server-key.pem", "--package", pkg,
                                     "--version", version, "--mode", mode, "--pubkey-out", m_dir / "pubkey"});
        m_env.emplace_back("KELVRA_DUNVIK_CA_FILE", m_dir / "ca.pem");
        // The double braces are left as they are for the updater to fill in; the check test sees
        // them arrive as linux-x86_64.
        m_env.emplace_back("KELVRA_DUNVIK_UPDATE_ENDPOINT", url() + "/kelvra-dunvik/{{target}}-{{arch}}/latest.json");
        m_env.emplace_back("KELVRA_DUNVIK_UPDATE_PUBKEY", trim(read_text(m_dir / "pubkey")));
    }
    const std::string& url() const { return m_server->url(); }
    Json requests() const {
        // Asks the server for its record of requests. This query does not show up in the answer,
        // as the check test counts exactly one entry. A failed query gives an empty array.
        auto r = http_agent(10).send({"GET", url() + "/__standin/requests", {}, {}});
        return r ? Json::parse(r->body) : Json::array();
    }

private:
    TempDir m_dir;
    std::unique_ptr<NodeServer> m_server;
    std::list<ScopedEnv> m_env;
};

// The public key of another throw-away pair, in the setting's form.
std::string fresh_public_key() {
    // Each call makes a new pair and keeps just the public half, so nothing in these tests can be
    // signed to match it.
    return trim(sh("cd '" + source_dir() + "/peers' && node -e \"import('./update-service/minisign.mjs').then(" +
                   "({minisignKeyPair}) => process.stdout.write(Buffer.from(minisignKeyPair().publicKeyFile)" +
                   ".toString('base64')))\""));
}

Result<Json> call(const std::string& name) { return invoke_and_wait(name, Json::object(), std::make_shared<RecordingApp>()); }

// What lies beside an executable: names and contents.
std::map<std::string, std::string> folder_snapshot(const std::string& dir) {
    // Holds a digest for each regular file, so two snapshots are equal when names and contents
    // are. File modes and subfolders are not part of the comparison.
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename()] = sha256_hex(read_text(e.path()));
    return out;
}

TEST(SelfUpdate, check_answers_the_newer_version_or_null) {
    struct Case {
        std::string version, mode;
        Json expected;
    };
    const std::string package = update_package(stamped_program("9.0.0"));
    // The package stays the same in every case; what varies is the version offered and how the
    // service behaves. An unusable answer and a pre-release of a higher version both come out as
    // null, not as an error.
    const std::vector<Case> cases = {
        {"9.0.0", "ok", "9.0.0"},
        {std::string(program_version()), "ok", nullptr},  // the running one
        {"1.0.0", "ok", nullptr},
        {"9.0.0", "none", nullptr},
        {"9.0.0", "garbage", nullptr},
        {"9.0.0-beta", "ok", nullptr},
    };
    for (const auto& c : cases) {
        UpdateService service(package, c.version, c.mode);
        auto r = call("check_for_updates");
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(*r, c.expected) << c.version << " " << c.mode;
        Json reqs = service.requests();
        // One request in all: a check reads the description of the release and does not fetch the
        // package.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["path"], "/kelvra-dunvik/linux-x86_64/latest.json");
    }
    // A dead service is no news either.
    ScopedEnv at("KELVRA_DUNVIK_UPDATE_ENDPOINT", "https://127.0.0.1:1/latest.json");
    // No service object is alive here, so the key has to be set as well as the address. With both
    // in place, the refused connection is what the check meets.
    ScopedEnv key("KELVRA_DUNVIK_UPDATE_PUBKEY", fresh_public_key());
    auto dead = call("check_for_updates");
    ASSERT_TRUE(dead.ok()) << dead.error().text;
    EXPECT_EQ(*dead, Json(nullptr));
}

TEST(SelfUpdate, failed_installs_change_nothing_on_disk) {
    const std::string program = stamped_program("9.0.0");
    const std::string package = update_package(program);
    auto exe = current_exe();
    ASSERT_TRUE(exe);
    // The command takes no path, so the folder to watch is the one of the running test program.
    const std::string dir = parent_path(*exe);
    const auto before = folder_snapshot(dir);
    struct Case {
        std::string version, mode, error;
    };
    const std::vector<Case> cases = {
        {"9.0.0", "bad-signature", "the package's signature does not verify"},
        {"9.0.0", "404", "Download request failed with status: 404"},
        {"9.0.0", "truncated", ""},  // a transfer error or the signature: either way refused
        {"9.0.0", "garbage", "update check failed: "},
        {"9.0.0", "none", "No update available."},
        {std::string(program_version()), "ok", "No update available."},
    };
    for (const auto& c : cases) {
        UpdateService service(package, c.version, c.mode);
        auto r = call("install_update");
        ASSERT_FALSE(r.ok()) << c.mode;
        // An empty text asks for a failure of any wording. The others are compared as a prefix:
        // rfind from position 0 can match only at the very start.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << c.mode << ": " << r.error().text;
        }
        // In the remaining modes a newer version is offered, so the package must have been asked
        // for. This shows that the refusal came at the download or after it, not from the check
        // before.
        if (c.mode != "garbage" && c.mode != "none" && c.version != program_version()) {
            bool downloaded = false;
            for (auto& q : service.requests())
                if (q["path"] == "/download/kelvra-dunvik") {
                    downloaded = true;
                    EXPECT_EQ(q["accept"], "application/octet-stream");
                }
            EXPECT_TRUE(downloaded) << c.mode;
        }
        EXPECT_EQ(folder_snapshot(dir), before) << c.mode;
    }
    // Well signed, but not the pair an install needs.
    const std::vector<std::pair<std::string, std::string>> unfit = {
        {program, "the update package is not an archive of the program"},  // the bare program, as packages once were
        {archive_of({{"kelvra-dunvik", program}}), "the update package does not hold the window module"},
        {archive_of({{"kelvra-dunvik-window.so", "module"}}), "the update package does not hold the program"},
        {archive_of({{"kelvra-dunvik", program}, {"kelvra-dunvik-window.so", ""}}),
         "the update package does not hold the window module"},
        {archive_of({{"bin/kelvra-dunvik", program}, {"bin/kelvra-dunvik-window.so", "module"}}),
         "the update package does not hold the program"},
        {update_package(program).substr(0, 4096), "the update package cannot be read"},
    };
    for (const auto& [bytes, error] : unfit) {
        // The service signs whatever bytes it is given, so each of these passes the signature and
        // is turned down for what it holds. The last one is an archive cut to its first 4096
        // bytes.
        UpdateService service(bytes, "9.0.0", "ok");
        auto r = call("install_update");
        ASSERT_FALSE(r.ok()) << error;
        EXPECT_EQ(r.error().text.rfind(error, 0), 0u) << r.error().text;
        EXPECT_EQ(folder_snapshot(dir), before) << error;
    }
    // Signed with another key than the configured one.
    UpdateService signer(package, "9.0.0", "ok");
    // Has to follow the service, whose constructor sets its own key. This one covers it, while the
    // address still leads to the package signed with the other key.
    ScopedEnv key("KELVRA_DUNVIK_UPDATE_PUBKEY", fresh_public_key());
    auto r = call("install_update");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "the signature was made with another key than the configured one");
    EXPECT_EQ(folder_snapshot(dir), before);
    // No key configured at all: nothing is fetched.
    ScopedEnv no_key("KELVRA_DUNVIK_UPDATE_PUBKEY", std::nullopt);
    // The service's address is still set, so the missing key alone stops the install.
    EXPECT_EQ(call("install_update").error().text, "the updater is not configured: no public key");
}

TEST(SelfUpdate, a_good_package_replaces_the_executable_and_its_module_together) {
    const std::string program = stamped_program("9.0.0");
    // Compressed, as a service would rather serve it; "./" names as tar makes them.
    const std::string package =
        archive_of({{"./kelvra-dunvik", program}, {"./README", "ignored"}, {"./kelvra-dunvik-window.so", "module 9"}}, "-czf");
    UpdateService service(package, "9.0.0", "ok");
    // The install is aimed at a copy in a folder of its own, so a successful one does not replace
    // the running test program.
    TempDir dir;
    const std::string exe = dir / "kelvra-dunvik";
    ASSERT_TRUE(write_file_atomic(exe, read_text(program_path()), 0755).ok());
    ASSERT_TRUE(write_file_atomic(dir / "kelvra-dunvik-window.so", "module 1", 0755).ok());
    auto settings = updater_settings();
    ASSERT_TRUE(settings.ok()) << settings.error().text;
    auto offer = check_update(*settings, program_version());
    ASSERT_TRUE(offer.ok()) << offer.error().text;
    ASSERT_TRUE(offer->has_value());
    // The offer is wrapped twice: the outer result says whether the check worked, the inner
    // optional whether there is something newer. Both are tested above before the two stars unwrap
    // them.
    auto installed = download_and_install(*settings, **offer, exe, program_version());
    ASSERT_TRUE(installed.ok()) << installed.error().text;
    // Comparing digests shows the program arrived byte for byte, and keeps a mismatch from
    // printing the whole executable.
    EXPECT_EQ(sha256_hex(read_text(exe)), sha256_hex(program));
    EXPECT_EQ(version_in(read_text(exe)), "9.0.0");
    EXPECT_EQ(file_mode(exe), 0755u);
    EXPECT_EQ(read_text(dir / "kelvra-dunvik-window.so"), "module 9");
    EXPECT_EQ(file_mode(dir / "kelvra-dunvik-window.so"), 0755u);
    // No temporary or staged file left beside them, and nothing else unpacked.
    EXPECT_EQ(folder_snapshot(dir.path()).size(), 2u);
}

// The service's answer is not signed; the program in the package is. An old
// signed build offered as a newer version, or a build other than the one
// offered, is refused, and the installed pair stays as it was.
TEST(SelfUpdate, the_version_that_counts_is_the_one_in_the_signed_program) {
    // The program inside and the version offered disagree in each case. In the second, a 1 is
    // appended to the running version: 1.2.3 would be offered as 1.2.31, which counts as newer,
    // while the package holds 1.2.3 itself.
    struct Case {
        std::string inside, offered, error;
    } cases[] = {
        {"1.0.0", "9.0.0", "the update package holds version 1.0.0, not the offered 9.0.0"},
        {std::string(program_version()), std::string(program_version()) + "1",
         "the update package holds version " + std::string(program_version()) + ", not the offered"},
        {"9.1.0", "9.0.0", "the update package holds version 9.1.0, not the offered 9.0.0"},
    };
    for (const auto& c : cases) {
        UpdateService service(update_package(stamped_program(c.inside)), c.offered, "ok");
        TempDir dir;
        const std::string exe = dir / "kelvra-dunvik";
        ASSERT_TRUE(write_file_atomic(exe, "old program", 0755).ok());
        ASSERT_TRUE(write_file_atomic(dir / "kelvra-dunvik-window.so", "old module", 0755).ok());
        auto settings = updater_settings();
        ASSERT_TRUE(settings.ok()) << settings.error().text;
        auto offer = check_update(*settings, program_version());
        // The check sees just the service's claim, so it must accept the offer here. The mismatch
        // can come out only after the download.
        ASSERT_TRUE(offer.ok() && offer->has_value()) << c.inside;
        auto installed = download_and_install(*settings, **offer, exe, program_version());
        ASSERT_FALSE(installed.ok()) << c.inside;
        EXPECT_EQ(installed.error().text.rfind(c.error, 0), 0u) << installed.error().text;
        // Both files are compared, because replacing one of the pair before refusing the other
        // would leave a program and a module that do not belong together.
        EXPECT_EQ(read_text(exe), "old program") << c.inside;
        EXPECT_EQ(read_text(dir / "kelvra-dunvik-window.so"), "old module") << c.inside;
    }
    // The signed version must also be newer than the running one, whatever was offered.
    UpdateService service(update_package(stamped_program("9.0.0")), "9.0.0", "ok");
    TempDir dir;
    const std::string exe = dir / "kelvra-dunvik";
    ASSERT_TRUE(write_file_atomic(exe, "old program", 0755).ok());
    auto settings = updater_settings();
    ASSERT_TRUE(settings.ok());
    auto offer = check_update(*settings, program_version());
    ASSERT_TRUE(offer.ok() && offer->has_value());
    // The last argument is the version taken as the running one. Offer and package agree on 9.0.0,
    // so the comparison with 9.0.0 itself is all that is left to refuse it.
    auto installed = download_and_install(*settings, **offer, exe, "9.0.0");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "the update package's version 9.0.0 is not newer than the running 9.0.0");
    EXPECT_EQ(read_text(exe), "old program");
}

TEST(SelfUpdate, restart_runs_the_executable_again_with_the_same_arguments) {
    int st = 0;
    // The second argument holds a blank on purpose: were the restart to pass through a shell
    // unquoted, it would come back as two.
    std::string out = sh("'" + binary_dir() + "/tests/commands_update/update_restart_probe' one 'two words' 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    auto first = out.find("first pid="), again = out.find("restarted pid=");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(again, std::string::npos) << out;
    // "first pid=" is 10 characters long, so the number runs from there to the line's end. With
    // the text at 0 and the line break at 14, that is 14 - 0 - 10 = 4 digits.
    std::string pid = out.substr(first + 10, out.find('\n', first) - first - 10);
    // The pid must be the same in both runs: the program is replaced within its process, so
    // whoever started it still holds the right one. The commas come from the probe and show where
    // one argument ends.
    EXPECT_NE(out.find("restarted pid=" + pid + " args=one,two words"), std::string::npos) << out;
}

// Records the windows asked for; refuses the labels it is told to.
class WindowApp : public HeadlessApp {
public:
    // An empty answer means the window opened, any other text is the error. The request is
    // recorded before it is refused, so failed attempts are listed too.
    std::string open_window(std::string_view label, std::string_view page) override {
        opened.emplace_back(std::string(label) + " " + std::string(page));
        return refuse == label ? "the display is gone" : "";
    }
    std::vector<std::string> opened;
    std::string refuse;
};

TEST(NewWindow, numbers_windows_from_one_and_a_failure_uses_up_its_number) {
    auto app = std::make_shared<WindowApp>();
    app->refuse = "win-3";
    EXPECT_EQ(invoke_and_wait("new_window", Json::object(), app).value(), Json(nullptr));
    EXPECT_EQ(invoke_and_wait("new_window", Json::object(), app).value(), Json(nullptr));
    auto failed = invoke_and_wait("new_window", Json::object(), app);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "the display is gone");
    // The number of the refused window is not given out again: this call gets win-4, as the
    // recorded list shows.
    EXPECT_TRUE(invoke_and_wait("new_window", Json::object(), app).ok());
    EXPECT_EQ(app->opened, (std::vector<std::string>{"win-1 index.html", "win-2 index.html", "win-3 index.html",
                                                     "win-4 index.html"}));
}

TEST(Minisign, verifies_the_file_formats) {
    UpdateService service("unused", "9.0.0", "none");
    // A signature made by the stand-in's key over a known text.
    std::string sig = trim(sh("cd '" + source_dir() + "/peers' && node -e \"" +
                              "import('./update-service/minisign.mjs').then(({minisignKeyPair}) => {" +
                              "const k = minisignKeyPair(); process.stdout.write(JSON.stringify({" +
                              "pub: k.publicKeyFile, sig: k.sign(Buffer.from('hello'), 'file:x')}));})\""));
    Json j = Json::parse(sig);
    std::string pub = j["pub"], file = j["sig"];
    EXPECT_TRUE(minisign_verify("hello", file, pub).ok());
    // Both texts are also accepted wrapped in base64, the form in which the public key setting
    // holds them.
    EXPECT_TRUE(minisign_verify("hello", base64_encode(file), base64_encode(pub)).ok());
    EXPECT_FALSE(minisign_verify("hellO", file, pub).ok());
    // A trusted comment changed after signing.
    std::string forged = file;
    // The replacement has the same length and touches only the comment. The signature over the
    // content still holds, so the error must come from the separate check of the comment.
    forged.replace(forged.find("file:x"), 6, "file:y");
    EXPECT_EQ(minisign_verify("hello", forged, pub).error().text, "the signature's trusted comment does not verify");
    // Text that is no signature or no key at all comes back as an error result, not as an
    // exception.
    EXPECT_FALSE(minisign_verify("hello", "garbage", pub).ok());
    EXPECT_FALSE(minisign_verify("hello", file, "garbage").ok());
}

}  // namespace
}  // namespace kd::test
