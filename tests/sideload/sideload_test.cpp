// Sideloading through the dispatcher, with HOME (and so the Wef folder and the
// program's registry) in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"
#include "platform/registry.h"
#include "sideload/sideload.h"
#include "support/support.h"

namespace kd::test {
namespace {

// Gives each test its own home folder and application. Members are built in the order they are
// declared and destroyed in reverse, so `home` must stay ahead of `scoped`, which needs its path
// and puts HOME back before the folder is removed.
class Sideload : public ::testing::Test {
protected:
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return invoke_and_wait(name, args, app);
    }
    // Written out by hand instead of being asked from the program, so a change of the install
    // location makes these tests fail.
    std::string wef() const { return home.path() + "/.local/share/Microsoft/Office/16.0/Wef"; }
    TempDir home;
    ScopedHome scoped{home.path()};
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

// A stand-in program folder: an executable path whose "resources" holds the
// delivered manifests (copied from the build's), or not.
std::string program_in(const TempDir& dir, bool with_manifests) {
    sh("mkdir -p " + dir.path() + "/bin/resources");
    if (with_manifests) sh("cp " + binary_dir() + "/resources/*.xml " + dir.path() + "/bin/resources/");
    // No file is created under this name: the installs work from the path alone, whose folder
    // leads to `resources`.
    return dir.path() + "/bin/kelvra-dunvik";
}

// Each source gets one sign: a registry key marks excel as installed, a file in the Wef folder
// marks powerpoint as sideloaded. Since neither sets the other flag, the two are shown to be
// independent, and word shows the answer with no sign at all.
TEST_F(Sideload, survey_reads_the_registry_and_the_wef_folder_in_app_order) {
    ASSERT_TRUE(registry_set_value(office_app_paths_key(OfficeApp::excel), "", "C:\\Office\\EXCEL.EXE").ok());
    // touch leaves an empty file, so its name alone has to be enough for the survey.
    sh("mkdir -p '" + wef() + "' && touch '" + wef() + "/kelvra-dunvik-powerpoint-addin-manifest.xml'");
    auto r = call("sideload_survey");
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Comparing the dumped text fixes the order of the fields as well as that of the apps.
    EXPECT_EQ(r->dump(), R"([{"app":"word","installed":false,"sideloaded":false},)"
                         R"({"app":"excel","installed":true,"sideloaded":false},)"
                         R"({"app":"powerpoint","installed":false,"sideloaded":true}])");
    EXPECT_EQ(office_app_paths_key(OfficeApp::word),
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\WINWORD.EXE");
}

TEST_F(Sideload, install_twice_then_uninstall_twice) {
    TempDir prog;
    std::string exe = program_in(prog, true);
    // The second round installs over manifests that are already there, which must succeed and
    // still leave three files.
    for (int round = 0; round < 2; ++round)
        for (OfficeApp app : {OfficeApp::word, OfficeApp::excel, OfficeApp::powerpoint})
            ASSERT_TRUE(sideload_install_from(exe, app).ok()) << round;
    // One file per add-in, byte-equal to the delivered manifest, nothing else left.
    EXPECT_EQ(sh("ls -A '" + wef() + "'"),
              "kelvra-dunvik-excel-addin-manifest.xml\nkelvra-dunvik-powerpoint-addin-manifest.xml\n"
              "kelvra-dunvik-word-addin-manifest.xml\n");
    // cmp exits with 0 only for identical bytes, and only then does the shell reach the echo.
    EXPECT_EQ(sh("cmp '" + wef() + "/kelvra-dunvik-word-addin-manifest.xml' " + prog.path() +
                 "/bin/resources/kelvra-dunvik-word-addin-manifest.xml && echo same"),
              "same\n");
    // Index 1 is excel, because the survey answers in the order word, excel, powerpoint.
    EXPECT_EQ((*call("sideload_survey"))[1]["sideloaded"], true);

    // The second round finds nothing left to remove and must still answer null without an error.
    for (int round = 0; round < 2; ++round) {
        auto r = call("sideload_uninstall", Json{{"app", "excel"}});
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_TRUE(r->is_null());
    }
    EXPECT_EQ((*call("sideload_survey"))[1]["sideloaded"], false);
    // Uninstalling excel leaves the manifest of word in place.
    EXPECT_EQ((*call("sideload_survey"))[0]["sideloaded"], true);
}

TEST_F(Sideload, the_delivered_manifests_install_through_the_command) {
    // The command reads the running program's folder; here that is the test
    // binary's, so the build's own resources folder is checked by path.
    for (const char* name : {"word", "excel", "powerpoint"}) {
        std::string p = binary_dir() + "/resources/kelvra-dunvik-" + name + "-addin-manifest.xml";
        EXPECT_EQ(::access(p.c_str(), R_OK), 0) << p;
    }
    // The program's path comes from the environment, so a run without KD_APP fails at the next
    // line before the null pointer is used.
    auto exe = std::getenv("KD_APP");
    ASSERT_NE(exe, nullptr);
    ASSERT_TRUE(sideload_install_from(exe, OfficeApp::word).ok());
    // grep -c counts lines: exactly one line of the installed copy names `Document`, the host name
    // that stands for Word.
    EXPECT_EQ(sh("grep -c '<Host Name=\"Document\"/>' '" + wef() + "/kelvra-dunvik-word-addin-manifest.xml'"), "1\n");
}

TEST_F(Sideload, failures_answer_with_their_texts) {
    TempDir prog;
    std::string bare = program_in(prog, false);
    auto missing = sideload_install_from(bare, OfficeApp::powerpoint);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "Manifest not found: kelvra-dunvik-powerpoint-addin-manifest.xml (searched " +
                                        prog.path() + "/bin/resources/kelvra-dunvik-powerpoint-addin-manifest.xml)");
    // Only the program's own resources folder counts, not folders around it.
    sh("mkdir -p " + prog.path() + "/bin/office-addin-xmls && cp " + binary_dir() + "/resources/*.xml " + prog.path() +
       "/bin/office-addin-xmls/");
    EXPECT_FALSE(sideload_install_from(bare, OfficeApp::powerpoint).ok());

    // App names match by exact case, so `Word` is refused although `word` exists.
    auto bad = call("sideload_install", Json{{"app", "Word"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "invalid args `app` for command `sideload_install`: unknown variant `Word`, "
                                "expected one of `word`, `excel`, `powerpoint`");

    // A Wef folder that cannot be created.
    std::string exe = program_in(prog, true);
    // Mode 0500 lets the owner enter and list the folder but not create anything in it, so the Wef
    // folders below it cannot be made.
    sh("mkdir -p " + home.path() + "/.local/share && chmod 0500 " + home.path() + "/.local/share");
    auto denied = sideload_install_from(exe, OfficeApp::word);
    // Restored ahead of the assertions, because a failing ASSERT leaves the test at once and would
    // skip this.
    sh("chmod 0700 " + home.path() + "/.local/share");
    // Root is not held back by the mode bits, so the refusal can be expected only from other
    // users.
    if (::geteuid() != 0) {
        ASSERT_FALSE(denied.ok());
        EXPECT_EQ(denied.error().text, "Permission denied: cannot create Wef folder at " + wef());
    }
}

}  // namespace
}  // namespace kd::test
