// The sandbox commands through the dispatcher against the machine's Podman:
// one sandbox is built, reached over SSH, given folders, re-created and
// deleted. Everything runs with its own HOME, label and image tag, so the
// machine's own sandboxes are neither seen nor touched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "auth/standins.h"
#include "lib/dispatcher.h"
#include "platform/paths.h"
#include "sandbox/sandbox.h"
#include "support/support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

// A folder this account shares into the sandbox, readable by the sandbox's
// user (another account).
struct SharedDir {
    // Sets mode 0755 explicitly, because create_directories is subject to the umask, which could
    // take away the access that others need. Parents that are missing are created too, but keep
    // the mode the umask gives them.
    explicit SharedDir(std::string p) : m_path(std::move(p)) {
        fs::create_directories(m_path);
        fs::permissions(m_path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(std::string_view name) const { return m_path + "/" + std::string(name); }
    std::string m_path;
};

// Returns what follows the first occurrence of key, up to the end of that line, or an empty string
// when key is absent. With key "export CONTAINERS_CONF=", the line "export CONTAINERS_CONF=/a/b"
// gives "/a/b". The key is matched anywhere in the text, not just at a line start.
std::string line_of(const std::string& out, const std::string& key) {
    auto at = out.find(key);
    if (at == std::string::npos) return {};
    auto end = out.find('\n', at);
    // The last line may lack a newline; npos then takes the rest of the text. The subtraction must
    // not be done with npos, hence the choice.
    return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

class Podman : public ::testing::Test {
protected:
    // Runs once before the first test. The temporary home must exist before ScopedHome takes its
    // path, and s_run must be set before the label and image tag are built from it. The reset of
    // engine discovery comes last, so that the next lookup sees these settings.
    static void SetUpTestSuite() {
        // The private containers.conf (runc, ulimits) and the cached base image.
        if (!std::getenv("CONTAINERS_CONF")) {
            int st = 0;
            std::string out = test::sh("'" + test::source_dir() + "/scripts/podman-setup' 2>&1", &st);
            ASSERT_EQ(st, 0) << out;
            std::string conf = line_of(out, "export CONTAINERS_CONF=");
            ASSERT_FALSE(conf.empty()) << out;
            ::setenv("CONTAINERS_CONF", conf.c_str(), 1);
        }
        s_home = new test::TempDir();
        s_scoped = new test::ScopedHome(s_home->path());
        s_release = new test::ReleaseStandin();
        // The process id keeps two runs on one machine apart: process 4242 gets "kdt4242", and its
        // label, image tag and container name all carry it.
        s_run = "kdt" + std::to_string(::getpid());
        ::setenv("KELVRA_DUNVIK_SANDBOX_LABEL", ("test.kelvra.dunvik." + s_run).c_str(), 1);
        // This machine may carry a Docker client without a daemon.
        ::setenv("KELVRA_DUNVIK_SANDBOX_ENGINE", "podman", 1);
        ::setenv("KELVRA_DUNVIK_SANDBOX_IMAGE", ("localhost/kelvra-dunvik-test:" + s_run).c_str(), 1);
        reset_engine_discovery();
    }
    static void TearDownTestSuite() {
        // Also covers the "-kept" container, which the detect test makes and leaves. Containers go
        // before their volumes, and the image goes last. Results are dropped, since a run that
        // stopped early may not have made all of these.
        for (const auto& n : {name(), name() + "-kept"}) {
            (void)run_engine({"rm", "-f", n}, 90);
            (void)run_engine({"volume", "rm", "-f", n + "-home", n + "-hostkeys"}, 90);
        }
        (void)run_engine({"rmi", "-f", sandbox_image()}, 90);
        // Reverse order of creation, and after the engine calls, so that those still run under the
        // test home and the home's folder outlives the object that points to it.
        delete s_release;
        delete s_scoped;
        delete s_home;
    }

    // The same for the whole process, which is how one sandbox is carried from test to test.
    static std::string name() { return s_run + "-box"; }
    // Links in the path are resolved here, because tests compare strings built from it exactly
    // with the host paths that commands report.
    static std::string home() { return fs::canonical(s_home->path()).string(); }

    // Runs a command through the dispatcher and waits for its result. Events that it sends land in
    // this test's own app.
    Result<Json> call(const std::string& command, const Json& args = Json::object()) {
        return invoke_and_wait(command, args, app);
    }
    // An unexpected success gives a marker with the returned JSON, so the failed comparison shows
    // what the command did instead of reading an error that isn't there.
    std::string error_of(const std::string& command, const Json& args = Json::object()) {
        auto r = call(command, args);
        return r.ok() ? "(no error: " + r->dump() + ")" : r.error().text;
    }
    // ssh to the alias as a user of this HOME would (ssh takes "~" from the
    // passwd entry, which the wrapper points here).
    std::string ssh(const std::string& remote, int* status) {
        // The remote text is put between single quotes, so it must not contain one itself.
        // BatchMode makes ssh fail where it would ask a question, which would hang the run.
        // Standard error is merged into the output, so a comparison with the exact output also
        // fails on an ssh warning.
        return test::sh("'" + test::source_dir() + "/scripts/ssh-in-home' -o BatchMode=yes -o ConnectTimeout=10 " +
                            name() + " '" + remote + "' 2>&1",
                        status);
    }
    // A container gets a new ID when it is re-created, so tests compare IDs to tell a recreate
    // from a container left alone. Empty when there is no such container.
    std::string container_id(const std::string& n) {
        auto j = inspect_container(n);
        return j ? (*j)["Id"].get<std::string>() : std::string();
    }
    // False for a stopped container and for a missing one alike.
    bool running(const std::string& n) {
        auto j = inspect_container(n);
        return j && (*j)["State"]["Running"] == true;
    }

    static test::TempDir* s_home;
    static test::ScopedHome* s_scoped;
    static test::ReleaseStandin* s_release;
    static std::string s_run;
    // Not static: each test starts with an empty record of events, which lets it count them
    // exactly.
    std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
};

// Null until the suite is set up, so the deletes in the teardown are harmless if the setup stopped
// early.
test::TempDir* Podman::s_home = nullptr;
test::ScopedHome* Podman::s_scoped = nullptr;
test::ReleaseStandin* Podman::s_release = nullptr;
std::string Podman::s_run;

// The tests share one sandbox and run in the order written.

// Without a cached base and with no registry to pull from, the base is made
// on this machine; each way that fails is named, and nothing is left behind.
// (The end-to-end suite makes one for real; a debootstrap costs a minute.)
TEST_F(Podman, a_missing_base_that_cannot_be_made_is_named) {
    // The run's own tag, so no cached image can match it and the pull has to be tried.
    const std::string base = "localhost/kelvra-dunvik-nobase:" + s_run;
    test::ScopedEnv base_env("KELVRA_DUNVIK_SANDBOX_BASE", base);
    // A loopback address keeps the failing pull on this machine, so the result doesn't depend on
    // the network.
    test::ScopedEnv upstream("KELVRA_DUNVIK_SANDBOX_UPSTREAM", "127.0.0.1:9/none/ubuntu:22.04");
    struct Case {
        const char* what;
        std::optional<std::string> debootstrap, mirror;
        std::string text;
    };
    // The first row names a program that doesn't exist. The second leaves the program setting
    // empty and makes just the mirror unreachable, so it gets as far as its text only where
    // debootstrap is installed.
    const std::vector<Case> cases = {
        {"no debootstrap", home() + "/no-debootstrap", std::nullopt,
         "The sandbox base can't be made: debootstrap isn't installed."},
        {"no network", std::nullopt, "http://127.0.0.1:9/debian",
         "The sandbox base can't be made: neither an image registry nor the Debian mirror can be reached."},
    };
    // A folder of this test's own: another suite may be making a base in /tmp.
    const std::string tmp = home() + "/tmp";
    // The folder must exist before TMPDIR points to it. Having it to itself also lets the test
    // look for leftovers without seeing those of other programs.
    fs::create_directories(tmp);
    test::ScopedEnv tmpdir("TMPDIR", tmp);
    for (const auto& c : cases) {
        test::ScopedEnv program("KD_DEBOOTSTRAP", c.debootstrap);
        test::ScopedEnv mirror("KD_DEBIAN_MIRROR", c.mirror);
        std::vector<std::string> steps;
        // The callback records each step as it begins. The expected order shows that pulling is
        // tried first and that building is the fallback.
        auto built = ensure_sandbox_image([&](std::string_view s) { steps.emplace_back(s); });
        ASSERT_FALSE(built.ok()) << c.what;
        EXPECT_EQ(built.error().text, c.text) << c.what;
        EXPECT_EQ(steps, (std::vector<std::string>{"base-pull", "base-build"})) << c.what;
        EXPECT_FALSE(run_engine({"image", "exists", base}, 20).ok()) << c.what;
        // rfind with position 0 tests for a prefix: it gives 0 if the name starts with the text
        // and npos otherwise. The same form is used for prefixes throughout these tests.
        for (const auto& e : fs::directory_iterator(tmp))
            EXPECT_NE(e.path().filename().string().rfind("kd-sandbox-base-", 0), 0u) << e.path();
    }
    // The same text reaches the card through the command.
    test::ScopedEnv program("KD_DEBOOTSTRAP", home() + "/no-debootstrap");
    EXPECT_EQ(error_of("sandbox_create", {{"name", name() + "-nobase"}}), cases[0].text);
    auto events = app->events_named("sandbox://progress");
    // Exactly two, though the steps also ran in the loop above: those calls were handed their own
    // callback and didn't go through this app.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload.dump(), R"({"name":")" + name() + R"(-nobase","step":"base-build"})");
}

// A build that fails on its last step leaves no untagged image of the steps
// before it (they carry the template-hash label and would hold their layers).
TEST_F(Podman, a_failed_image_build_leaves_no_image_behind) {
    {
        test::ReleaseStandin failing({"--script-fails"});
        test::ScopedEnv image("KELVRA_DUNVIK_SANDBOX_IMAGE", "localhost/kelvra-dunvik-failed:" + s_run);
        auto built = ensure_sandbox_image();
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().text.rfind(engine_program() + " build failed: ", 0), 0u) << built.error().text;
        EXPECT_FALSE(run_engine({"image", "exists", sandbox_image()}, 20).ok());
    }
    // Looks for untagged images, including intermediate ones, but just those with this run's
    // label, so that other untagged images on the machine don't count. One ID is printed per
    // image; empty output means none.
    auto left = run_engine_output({"images", "-a", "--filter", "dangling=true", "--filter", "label=" + sandbox_label() + ".template-hash",
                                   "--format", "{{.ID}}"}, 20);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(trim(left->out), "");
}

TEST_F(Podman, status_and_create_from_nothing) {
    // On Podman the status must report a running daemon, since the tests that follow need a
    // working engine.
    auto status = call("sandbox_engine_status");
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ((*status)["engine"], "podman");
    EXPECT_EQ((*status)["installed"], true);
    EXPECT_EQ((*status)["daemon"], "running");
    EXPECT_EQ((*status)["version"].get<std::string>().rfind("Podman ", 0), 0u) << status->dump();
    EXPECT_EQ((*status)["platform"], "linux");
    EXPECT_EQ((*status)["ssh_keygen"], true);

    auto proposed = call("sandbox_propose_name");
    ASSERT_TRUE(proposed.ok()) << proposed.error().text;
    EXPECT_EQ(proposed->get<std::string>().rfind("kelvra-dunvik", 0), 0u);

    (void)run_engine({"rmi", "-f", sandbox_image()}, 90);
    // The image was removed just above and the home is fresh, so both the image and the key pair
    // have to be made. The test that deletes and creates again expects false for both, because
    // they outlive the container.
    auto created = call("sandbox_create", {{"name", name()}});
    ASSERT_TRUE(created.ok()) << created.error().text;
    EXPECT_EQ((*created)["built_image"], true);
    EXPECT_EQ((*created)["generated_keypair"], true);
    EXPECT_EQ((*created)["row"]["name"], name());
    EXPECT_EQ((*created)["row"]["state"], "running");
    EXPECT_TRUE((*created)["row"]["ssh_port"].is_number());
    // The mode must be exactly 0600, since ssh refuses a private key that others can read.
    EXPECT_EQ(fs::status(home() + "/kelvra_dunvik").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    int st = 0;
    // One login checks three things: the alias works, the hostname is the container's name, and
    // the tool from the release is on the PATH of a non-interactive ssh command.
    std::string out = ssh("echo ok; hostname; command -v kiro-cli", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "ok\n" + name() + "\n/usr/local/bin/kiro-cli\n");

    // The container's host key is pinned for the alias.
    auto pinned = read_file(home() + "/.ssh/kelvra_dunvik_known_hosts");
    ASSERT_TRUE(pinned.ok());
    // The entry starts with the alias, not with an address and port, so it is tied to the
    // sandbox's name.
    EXPECT_EQ(pinned->rfind(name() + " ssh-ed25519 ", 0), 0u) << *pinned;
    auto aliases = call("sandbox_config_aliases");
    ASSERT_TRUE(aliases.ok());
    EXPECT_EQ(*aliases, Json::array({name()}));
    // The name is already taken by the sandbox just made, so a second create is refused.
    EXPECT_EQ(error_of("sandbox_create", {{"name", name()}}), "A container named \"" + name() + "\" already exists.");
}

TEST_F(Podman, list_stop_start_detect) {
    auto rows = call("sandbox_list");
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    // One row, whatever else runs on the machine, because the list is limited to this run's label.
    ASSERT_EQ(rows->size(), 1u) << rows->dump();
    EXPECT_EQ((*rows)[0]["name"], name());

    auto stopped = call("sandbox_stop", {{"host", name()}});
    ASSERT_TRUE(stopped.ok()) << stopped.error().text;
    EXPECT_EQ((*stopped)["state"], "stopped");
    auto started = call("sandbox_start", {{"host", name()}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    EXPECT_EQ((*started)["state"], "running");
    int st = 0;
    // A login after the restart shows that the alias, the port and the pinned key still fit the
    // container.
    EXPECT_EQ(ssh("echo ok", &st), "ok\n");

    auto d = call("sandbox_detect", {{"host", name()}});
    ASSERT_TRUE(d.ok());
    // Json keeps the order in which fields were added, so this comparison of the whole text also
    // fixes their order. A new field has to be added here too.
    EXPECT_EQ(d->dump(), R"({"is_sandbox":true,"runtime":"podman","engine_stopped":false,"mounts":[]})");
    // A container without the label is no sandbox, and its folders are not ours.
    ASSERT_TRUE(run_engine({"create", "--name", name() + "-kept", sandbox_base_image()}, 90).ok());
    // This container was created but not started, and it remains until the suite's teardown.
    auto plain = call("sandbox_detect", {{"host", name() + "-kept"}});
    EXPECT_EQ((*plain)["is_sandbox"], false);
    // Two different refusals: a container without the label is named as one that isn't ours, while
    // a name with no container at all gets the text expected for the next call.
    EXPECT_EQ(error_of("sandbox_list_mounts", {{"host", name() + "-kept"}}),
              "\"" + name() + "-kept\" is a container but not an Kelvra sandbox, so its folders can't be managed here.");
    EXPECT_EQ(error_of("sandbox_start", {{"host", "kd-no-such-box"}}),
              "\"kd-no-such-box\" isn't a running Kelvra sandbox container.");
}

TEST_F(Podman, folders_come_and_go_with_a_recreate) {
    // Only folders inside the user's home can be shared.
    const SharedDir shared(home() + "/shared-folder");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // sandbox reads it.
    std::ofstream(shared / "hello.txt") << "from the host\n";
    std::string folder = fs::path(shared.path()).filename().string();
    std::string before = container_id(name());

    // A null vmPath asks for the default place, the folder's last name under /home/ubuntu: here
    // "/home/ubuntu/shared-folder".
    auto added = call("sandbox_add_mount", {{"host", name()}, {"hostPath", shared.path()}, {"vmPath", nullptr}});
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_EQ((*added)["vm_path"], "/home/ubuntu/" + folder);
    // An engine fixes a container's mounts when it creates it, so a new folder means a new
    // container and a new ID.
    EXPECT_NE(container_id(name()), before);
    int st = 0;
    EXPECT_EQ(ssh("cat /home/ubuntu/" + folder + "/hello.txt", &st), "from the host\n");

    // Shared already: the same folder, and the container stays as it is.
    std::string after = container_id(name());
    // The trailing slash is dropped before comparing, so this counts as the folder already shared.
    // Leaving out vmPath works like passing null.
    auto again = call("sandbox_add_mount", {{"host", name()}, {"hostPath", shared.path() + "/"}});
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ((*again)["vm_path"], "/home/ubuntu/" + folder);
    EXPECT_EQ(container_id(name()), after);

    auto listed = call("sandbox_list_mounts", {{"host", name()}});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, Json::array({{{"host_path", shared.path()}, {"vm_path", "/home/ubuntu/" + folder}}}));

    // Refused folders, checked before anything changes.
    struct Case {
        // Json rather than a string, so that a row can pass null and get the default place.
        Json vm;
        std::string host_path;
        std::string error;
    };
    // Rows with a null vm test the host folder. The others pair a folder that may be shared with a
    // bad place inside, so just that place can be the cause. "/tmp/../usr/lib" is reported as
    // "/usr/lib": the path is resolved before it is judged. Colons and commas are separators in
    // the engine's volume option.
    const std::vector<Case> refused = {
        {nullptr, "/definitely/missing", "Folder does not exist: /definitely/missing"},
        {nullptr, "/", "A system folder can't be shared: /"},
        {nullptr, home(), "Your whole home folder can't be shared; choose a folder inside it: " + home()},
        {nullptr, home() + "/.ssh", "Hidden folders of your home hold settings and keys and can't be shared: " + home() + "/.ssh"},
        {nullptr, "/var/lib/containers", "A system folder can't be shared: /var/lib/containers"},
        {nullptr, "/tmp/../usr/lib", "A system folder can't be shared: /usr/lib"},
        {"/home/ubuntu/.ssh", shared.path(), "This folder is reserved inside the sandbox: /home/ubuntu/.ssh"},
        {"/etc/evil", shared.path(), "This folder is reserved inside the sandbox: /etc/evil"},
        {"/home/ubuntu", shared.path(), "This folder is reserved inside the sandbox: /home/ubuntu"},
        {"/home/ubuntu/a,ro", shared.path(), "The folder inside the sandbox can't contain ':' or ',': /home/ubuntu/a,ro"},
        {"inside", shared.path(), "The folder inside the sandbox must be an absolute path: inside"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error_of("sandbox_add_mount", {{"host", name()}, {"hostPath", c.host_path}, {"vmPath", c.vm}}), c.error);
    // After all the refusals the container is still the one from before, so none of them led to a
    // recreate.
    EXPECT_EQ(container_id(name()), after);

    // A configuration the engine refuses leaves the old container running.
    auto inspection = require_sandbox(name());
    ASSERT_TRUE(inspection.ok());
    auto mounts = parse_bind_mounts(*inspection);
    mounts.push_back({"/definitely/missing/kd", "/home/ubuntu/missing"});
    // Calls the recreate directly, because the command would refuse the missing folder before the
    // engine ever saw it. Here the new container fails to be made, and the old one must be kept or
    // put back with the same ID.
    EXPECT_FALSE(recreate_on_same_port(name(), *inspection, mounts).ok());
    EXPECT_EQ(container_id(name()), after);
    EXPECT_TRUE(running(name()));
    EXPECT_EQ(ssh("echo ok", &st), "ok\n");

    // Unlike hostPath, vmPath is matched as given: with the trailing slash it names no shared
    // folder, so the call succeeds, changes nothing and the ID stays.
    EXPECT_EQ(call("sandbox_remove_mount", {{"host", name()}, {"vmPath", "/home/ubuntu/" + folder + "/"}})->dump(), "null");
    EXPECT_EQ(container_id(name()), after);
    // The exact path does match; the folder goes and the container is re-created, which the login
    // below then checks.
    ASSERT_TRUE(call("sandbox_remove_mount", {{"host", name()}, {"vmPath", "/home/ubuntu/" + folder}}).ok());
    EXPECT_EQ(call("sandbox_list_mounts", {{"host", name()}})->dump(), "[]");
    EXPECT_EQ(ssh("echo ok", &st), "ok\n");
}

// The sandbox's user has password-less sudo: it can replace a shared folder's
// subfolder by a link to anywhere on the host. Every recreate (and a start)
// judges the recorded folders again and leaves such a link out.
TEST_F(Podman, a_source_swapped_for_a_link_is_left_out_at_the_next_recreate) {
    // data and keep lie inside proj and are also shared by themselves. That nesting matters:
    // through the proj mount the sandbox can rename entries that are the sources of the other two
    // mounts.
    const SharedDir proj(home() + "/proj"), data(home() + "/proj/data"), keep(home() + "/proj/keep"),
        other(home() + "/other");
    std::ofstream(data / "mine.txt") << "data\n";
    ASSERT_TRUE(call("sandbox_add_mount", {{"host", name()}, {"hostPath", proj.path()}, {"vmPath", nullptr}}).ok());
    auto d = call("sandbox_add_mount", {{"host", name()}, {"hostPath", data.path()}, {"vmPath", nullptr}});
    ASSERT_TRUE(d.ok()) << d.error().text;
    ASSERT_EQ((*d)["vm_path"], "/home/ubuntu/data");
    ASSERT_TRUE(call("sandbox_add_mount", {{"host", name()}, {"hostPath", keep.path()}, {"vmPath", nullptr}}).ok());
    int st = 0;
    // The change is made inside the sandbox but lands in the host's proj folder, as both see the
    // same directory. The word is printed only if the move and the link both worked.
    std::string out = ssh("sudo mv /home/ubuntu/proj/data /home/ubuntu/proj/data.old && sudo ln -s / /home/ubuntu/proj/data && echo swapped", &st);
    ASSERT_EQ(out, "swapped\n");

    // Adding an unrelated folder forces a recreate, and with it the new check of the recorded
    // sources. The call returns an error to report the dropped folder, yet the new one is shared,
    // as the listing below shows.
    auto added = call("sandbox_add_mount", {{"host", name()}, {"hostPath", other.path()}, {"vmPath", nullptr}});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().text, "The sandbox was restarted without some of its folders: \"" + data.path() +
                                      "\" now leads to \"/\", so it is no longer shared.");
    // The engine's inspection lists the mounts in an order of its own: compared as sets.
    auto shared = [&]() {
        // A failed listing gives an empty list, which then fails the comparison with the expected
        // folders.
        auto listed = call("sandbox_list_mounts", {{"host", name()}});
        std::vector<std::string> shown;
        if (listed.ok())
            for (const auto& m : *listed) shown.push_back(m["host_path"].get<std::string>() + " -> " + m["vm_path"].get<std::string>());
        std::sort(shown.begin(), shown.end());
        return shown;
    };
    auto set_of = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(shared(), set_of({proj.path() + " -> /home/ubuntu/proj", keep.path() + " -> /home/ubuntu/keep",
                                other.path() + " -> /home/ubuntu/other"}));
    // Reads the engine's own record instead of the command's listing, so a mount of the host's
    // root would show up under any destination.
    for (const auto& b : parse_bind_mounts(*inspect_container(name()))) EXPECT_NE(b.source, "/") << b.destination;
    EXPECT_EQ(ssh("test -e /home/ubuntu/data/etc/passwd || echo not-the-host", &st), "not-the-host\n");

    // A stopped sandbox mounts its folders again as it starts: the start recreates it without the link.
    ASSERT_EQ(ssh("sudo rm -rf /home/ubuntu/proj/keep && sudo ln -s /etc /home/ubuntu/proj/keep && echo ok", &st), "ok\n");
    ASSERT_TRUE(call("sandbox_stop", {{"host", name()}}).ok());
    // Again an error that reports a dropped folder and not a failed start: the sandbox runs, as
    // checked next.
    EXPECT_EQ(error_of("sandbox_start", {{"host", name()}}),
              "The sandbox was restarted without some of its folders: \"" + keep.path() +
                  "\" now leads to \"/etc\", so it is no longer shared.");
    EXPECT_TRUE(running(name()));
    EXPECT_EQ(shared(), set_of({proj.path() + " -> /home/ubuntu/proj", other.path() + " -> /home/ubuntu/other"}));
    EXPECT_EQ(ssh("echo ok", &st), "ok\n");
    // Takes away the last two folders, so that the next test starts from a sandbox with none.
    ASSERT_TRUE(call("sandbox_remove_mount", {{"host", name()}, {"vmPath", "/home/ubuntu/other"}}).ok());
    ASSERT_TRUE(call("sandbox_remove_mount", {{"host", name()}, {"vmPath", "/home/ubuntu/proj"}}).ok());
}

// Nothing the sandbox starts changes a shared folder's owner, mode or contents.
TEST_F(Podman, a_start_leaves_shared_folders_and_their_names_as_they_are) {
    // The name has a space, quotes and a comma. The default place would carry the comma, which
    // isn't allowed inside the sandbox, so this test passes a vmPath of its own.
    const SharedDir odd(home() + "/a \"quoted\", folder");
    std::ofstream(odd / "note.txt") << "odd\n";
    // Mode 0640 shuts out other accounts, which is why the file is read with sudo further down.
    fs::permissions(odd / "note.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto owner_and_mode = [](const std::string& p) {
        struct stat s {};
        ::stat(p.c_str(), &s);
        // The mask keeps the permission bits and drops the file type. The mode is printed in
        // decimal: 0640 owned by 1000:1000 gives "1000:1000:416".
        return std::to_string(s.st_uid) + ":" + std::to_string(s.st_gid) + ":" + std::to_string(s.st_mode & 07777);
    };
    // Taken before the folder is shared, so the comparison covers the recreate as well as the
    // later stop and start.
    const std::string folder_before = owner_and_mode(odd.path()), file_before = owner_and_mode(odd / "note.txt");
    auto added = call("sandbox_add_mount", {{"host", name()}, {"hostPath", odd.path()}, {"vmPath", "/home/ubuntu/odd"}});
    ASSERT_TRUE(added.ok()) << added.error().text;
    int st = 0;
    EXPECT_EQ(ssh("sudo cat /home/ubuntu/odd/note.txt", &st), "odd\n");
    ASSERT_TRUE(call("sandbox_stop", {{"host", name()}}).ok());
    ASSERT_TRUE(call("sandbox_start", {{"host", name()}}).ok());
    EXPECT_EQ(owner_and_mode(odd.path()), folder_before);
    EXPECT_EQ(owner_and_mode(odd / "note.txt"), file_before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(odd.path())) names.push_back(e.path().filename().string());
    // The one name left shows that neither the recreate nor the start wrote a file of its own into
    // the shared folder.
    EXPECT_EQ(names, std::vector<std::string>{"note.txt"});
    ASSERT_TRUE(call("sandbox_remove_mount", {{"host", name()}, {"vmPath", "/home/ubuntu/odd"}}).ok());
}

// The host key is pinned after every start: a key changed while the program
// did not look is what the next start pins.
TEST_F(Podman, a_start_pins_a_host_key_changed_behind_the_programs_back) {
    const std::string before = read_file(home() + "/.ssh/kelvra_dunvik_known_hosts").value_or("");
    // The engine's exec runs no shell by itself, so sh is needed to expand the wildcards. The keys
    // are deleted while the container runs; the new ones come with the next start.
    ASSERT_TRUE(run_engine({"exec", name(), "sh", "-c",
                            "rm -f /etc/ssh/host_keys/ssh_host_*_key /etc/ssh/host_keys/ssh_host_*_key.pub"}, 90).ok());
    ASSERT_TRUE(call("sandbox_stop", {{"host", name()}}).ok());
    auto started = call("sandbox_start", {{"host", name()}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    // A different file and a working login together show that the new key was pinned: with the old
    // entry, ssh would refuse the host.
    EXPECT_NE(read_file(home() + "/.ssh/kelvra_dunvik_known_hosts").value_or(""), before);
    int st = 0;
    EXPECT_EQ(ssh("echo ok", &st), "ok\n");
    EXPECT_EQ(st, 0);
}

TEST_F(Podman, engine_texts_of_a_missing_container) {
    const std::string exec_failed = engine_program() + " exec failed: ";
    // The key text is a dummy, as the call fails on the missing container first. Only the start of
    // the error is compared, because the rest is the engine's own wording.
    auto key = install_authorized_key("kd-no-such-box", "ssh-ed25519 AAAA x");
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text.rfind(exec_failed, 0), 0u) << key.error().text;
    auto pin = pin_host_key("kd-no-such-box");
    ASSERT_FALSE(pin.ok());
    EXPECT_EQ(pin.error().text.rfind(exec_failed, 0), 0u) << pin.error().text;
    // Looking up a row gives a text of its own, without the engine's prefix.
    EXPECT_EQ(sandbox_row("kd-no-such-box").error().text, "\"kd-no-such-box\" not found after the operation.");
    // A failed engine command names its subcommand, not its whole command line.
    auto r = run_engine({"create", "--name", name(), "--label", "x=1", "-v", "a:/b", sandbox_image()}, 90);
    // The create fails because the shared sandbox already holds this name. The label is in the
    // arguments so that its absence from the error can be checked.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind(engine_program() + " create failed: ", 0), 0u) << r.error().text;
    EXPECT_EQ(r.error().text.find("--label"), std::string::npos) << r.error().text;
}

TEST_F(Podman, delete_and_recreate_on_the_same_port) {
    // Read first, because after the delete there is no container left to ask.
    auto port = sandbox_ssh_port(name());
    ASSERT_TRUE(port);
    ASSERT_EQ(call("sandbox_delete", {{"host", name()}})->dump(), "null");
    EXPECT_FALSE(inspect_container(name()));
    EXPECT_EQ(call("sandbox_config_aliases")->dump(), "[]");
    // The fallback "x" makes a missing file fail too: the file has to be there and be empty.
    EXPECT_EQ(read_file(home() + "/.ssh/kelvra_dunvik_known_hosts").value_or("x"), "");

    // New host keys on the same port: the pinned key is replaced, not refused.
    auto created = call("sandbox_create", {{"name", name()}});
    ASSERT_TRUE(created.ok()) << created.error().text;
    EXPECT_EQ((*created)["built_image"], false);
    EXPECT_EQ((*created)["generated_keypair"], false);
    EXPECT_EQ((*created)["row"]["ssh_port"], *port);
    int st = 0;
    std::string out = ssh("echo ok", &st);
    EXPECT_EQ(out, "ok\n");
    EXPECT_EQ(st, 0);

    // A lost public half is derived again from the private key.
    fs::remove(home() + "/kelvra_dunvik.pub");
    // The result says whether a new pair was made. An error becomes true and fails as well, so
    // this passes only if the existing private key was kept.
    EXPECT_EQ(ensure_sandbox_keypair().value_or(true), false);
    EXPECT_TRUE(read_sandbox_public_key().ok());
}

TEST_F(Podman, names_a_missing_and_a_stopped_engine) {
    // The command has to pass on the validator's own text for an empty name, a leading dash and a
    // space.
    for (const char* bad : {"", "-x", "a b"})
        EXPECT_EQ(error_of("sandbox_create", {{"name", bad}}), validate_sandbox_name(bad).error().text) << bad;

    // No engine on PATH: the chosen engine is reported missing, and every
    // command that needs it names it.
    struct Missing {
        std::optional<std::string> setting;
        std::string engine, text;
    };
    // The second row takes away the suite's choice of engine. With nothing chosen and nothing
    // found, docker is the one reported.
    const std::vector<Missing> missing = {
        {"podman", "podman", "Podman isn't running. Start it (\"podman machine start\") and try again."},
        {std::nullopt, "docker", "Docker isn't running. Open Docker Desktop and try again."},
    };
    for (const auto& m : missing) {
        // The folder is not created, so no program is found there, ssh-keygen included. Discovery
        // must be reset after both settings change, or it would answer from an earlier lookup.
        test::ScopedEnv path("PATH", home() + "/empty-bin");
        test::ScopedEnv engine("KELVRA_DUNVIK_SANDBOX_ENGINE", m.setting);
        reset_engine_discovery();
        auto status = call("sandbox_engine_status");
        EXPECT_EQ(status->dump(), R"({"engine":")" + m.engine +
                                      R"(","installed":false,"daemon":null,"version":null,"ssh_keygen":false,"platform":"linux","probe_error":null})");
        EXPECT_EQ(error_of("sandbox_list"), m.text);
        EXPECT_EQ(error_of("sandbox_create", {{"name", "fine"}}), m.text);
        // Detection doesn't fail without an engine: it reports no sandbox, and engine_stopped
        // stays false because a missing engine is not a stopped one.
        EXPECT_EQ(call("sandbox_detect", {{"host", name()}})->dump(),
                  R"({"is_sandbox":false,"runtime":")" + m.engine + R"(","engine_stopped":false,"mounts":[]})");
    }
    // PATH and the engine setting are back by now, so this reset lets the next lookup find Podman
    // again for the block below.
    reset_engine_discovery();
    {
        // A remote engine whose socket is gone: installed, not running.
        std::ofstream(home() + "/stopped.conf")
            << "[engine]\nremote = true\nactive_service = \"gone\"\n[engine.service_destinations.gone]\n"
               "uri = \"unix://" + home() + "/gone.sock\"\n";
        // Just this client is pointed at a socket that doesn't exist. The sandbox itself isn't
        // stopped, and the setting is undone at the end of the block.
        test::ScopedEnv conf("CONTAINERS_CONF", home() + "/stopped.conf");
        auto status = call("sandbox_engine_status");
        EXPECT_EQ((*status)["installed"], true);
        EXPECT_EQ((*status)["daemon"], "stopped");
        EXPECT_EQ((*status)["version"], nullptr);
        const std::string stopped = "Podman isn't running. Start it (\"podman machine start\") and try again.";
        EXPECT_EQ(error_of("sandbox_list"), stopped);
        EXPECT_EQ(error_of("sandbox_add_mount", {{"host", name()}, {"hostPath", "/tmp"}}), stopped);
        auto d = call("sandbox_detect", {{"host", name()}});
        EXPECT_EQ((*d)["engine_stopped"], true);
        // For a sandbox's alias the ssh error is replaced by a hint about the engine. For other
        // hosts and the local machine the given text comes back unchanged, as the checks below
        // show.
        EXPECT_EQ(sandbox_connect_error(Target::ssh(name()), "ssh failed"), "Unable to connect. Make sure Podman Desktop is running.");
        // A host on this machine that is not one of our sandboxes is not the engine's fault.
        std::ofstream(home() + "/.ssh/config", std::ios::app) << "\nHost local-sshd\n  HostName 127.0.0.1\n";
        EXPECT_EQ((*call("sandbox_detect", {{"host", "local-sshd"}}))["engine_stopped"], false);
        EXPECT_EQ(sandbox_connect_error(Target::ssh("local-sshd"), "ssh failed"), "ssh failed");
        EXPECT_EQ(sandbox_connect_error(Target::local(), "x"), "x");
    }
}

}  // namespace
}  // namespace kd
