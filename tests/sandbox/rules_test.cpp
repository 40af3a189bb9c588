/*
 * Checks the sandbox code against tables of inputs with exact expected results and error texts, so
 * a reworded message fails here too. Pure helpers get strings or parsed JSON directly. Tests of
 * key generation, image building and recreation put a shell script named podman or ssh-keygen
 * first on PATH and read back what it recorded or returned. Home folders, PATH and other variables
 * are replaced through scoped objects that must outlive the calls depending on them. Tests using
 * the podman script also call reset_engine_discovery once the environment is set and again when
 * they finish.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "sandbox/detail.h"
#include "sandbox/sandbox.h"
#include "auth/standins.h"
#include "platform/tcp.h"
#include "support/support.h"

namespace kd {
namespace {

// The table fixes the order of the checks: empty, then length, then characters, then the first
// character. "-oProxyCommand=x" breaks the last two rules and is reported for its '='; "-box" has
// only permitted characters, so it reaches the first-character rule.
TEST(SandboxNames, validation_table) {
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    // Length is counted in bytes, not letters. "é" takes two bytes in UTF-8, so 30 of them make 60
    // bytes and fail on the character, while 32 make 64 bytes and fail on length. The character
    // message has to show the whole 'é', not its first byte.
    std::string two_byte_30, two_byte_32;
    for (int i = 0; i < 30; ++i) two_byte_30 += "é";
    two_byte_32 = two_byte_30 + "éé";
    const std::vector<Case> cases = {
        {"kelvra-dunvik", ""},
        {"a_b.c-9", ""},
        {std::string(63, 'a'), ""},
        {"", "Sandbox name can't be empty."},
        {std::string(64, 'a'), "Sandbox name must be 63 characters or fewer (got 64)."},
        {"my box", "Sandbox name may only contain letters, digits, '_', '.', and '-' (found ' ')."},
        {two_byte_30, "Sandbox name may only contain letters, digits, '_', '.', and '-' (found 'é')."},
        {two_byte_32, "Sandbox name must be 63 characters or fewer (got 64)."},
        {"-oProxyCommand=x", "Sandbox name may only contain letters, digits, '_', '.', and '-' (found '=')."},
        {"-box", "Sandbox name must start with a letter or digit."},
        {".box", "Sandbox name must start with a letter or digit."},
    };
    for (const auto& c : cases) {
        auto r = validate_sandbox_name(c.name);
        // Success is turned into an empty string, so one comparison covers accepted and refused
        // names alike.
        EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.error) << c.name;
    }
}

// Covers how engine output is read: container rows, published ports and the error texts that mean
// a port is taken.
TEST(SandboxEngine, ps_rows_ports_and_clashes) {
    // The blank line yields no row, and "  c  " is trimmed and kept although it has no status.
    // "RUNNING" shows that case is ignored; "updating" shows that merely beginning with "up" is
    // not enough to count as running.
    auto rows = parse_ps_rows("a\tExited (0) 2 minutes ago\nb\tRUNNING\n\n  c  \nd\tUp 3 seconds ago\ne\tupdating\n");
    // The rows are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows[3].running);
    EXPECT_FALSE(rows[4].running);
    EXPECT_EQ(rows[0].name, "a");
    EXPECT_FALSE(rows[0].running);
    EXPECT_TRUE(rows[1].running);
    EXPECT_EQ(rows[2].name, "c");
    EXPECT_FALSE(rows[2].running);

    // The first usable port wins. In the last of these cases 99999 exceeds the port maximum of
    // 65535, so that line is passed over and 22 comes from the next one.
    EXPECT_EQ(parse_port_output("0.0.0.0:24567\n[::]:24568\n"), 24567);
    EXPECT_EQ(parse_port_output("127.0.0.1:+2001\n"), 2001);
    EXPECT_EQ(parse_port_output("no colon here\n"), std::nullopt);
    EXPECT_EQ(parse_port_output("x:99999\nx:22\n"), 22);

    // Matching ignores case, and one known phrase anywhere in the text suffices. "bind for
    // nothing" below shows that "bind for" without a failure is no clash.
    for (const char* clash : {"Error: Port is already allocated", "listen tcp: ADDRESS ALREADY IN USE",
                              "Bind for 127.0.0.1:2 failed"})
        EXPECT_TRUE(is_port_clash(clash)) << clash;
    EXPECT_FALSE(is_port_clash("no such container"));
    EXPECT_FALSE(is_port_clash("bind for nothing"));
}

// The template hash must change with any change in the recipe, even one in line endings or in the
// base image's name.
TEST(SandboxImage, hash_follows_every_byte) {
    // FNV-1a of no input is its 64-bit offset basis, 14695981039346656037 in decimal, which is why
    // the remainder by 10000 is 6037.
    EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a("") % 10000, 6037u);
    std::string recipe = sandbox_recipe("abc");
    EXPECT_EQ(recipe.rfind("FROM abc\n", 0), 0u);
    std::string crlf;
    // Builds the same recipe with CRLF line ends. It has to hash differently, so line ends must
    // not be normalized before hashing.
    for (char c : recipe) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto h = template_hash(recipe, sandbox_entrypoint());
    // A 64-bit value in hex takes 16 digits, leading zeros included.
    EXPECT_EQ(h.size(), 16u);
    EXPECT_NE(h, template_hash(crlf, sandbox_entrypoint()));
    EXPECT_NE(h, template_hash(sandbox_recipe("abd"), sandbox_entrypoint()));
    // The CLI lives outside the home volume; authorized_keys is never emptied.
    EXPECT_NE(recipe.find("HOME=/opt/kiro"), std::string::npos);
    // ": >" would truncate an existing file, so the -f test has to stand in front of it: the file
    // is created only when missing.
    EXPECT_NE(std::string(sandbox_entrypoint()).find("[ -f /home/ubuntu/.ssh/authorized_keys ] || : >"), std::string::npos);
}

// Reads an engine inspection and keeps only the user's own shares, then translates their sources
// back to host paths for display.
TEST(SandboxInspection, bind_mounts_and_mapping_back) {
    Json inspection = Json::parse(R"({"Config":{"Labels":{"x":"1"}},"Mounts":[
        {"Type":"volume","Name":"n-home","Source":"/var/lib/x","Destination":"/home/ubuntu"},
        {"Type":"bind","Source":"/srv/data","Destination":"/home/ubuntu/data"},
        {"Type":"bind","Source":"/x","Destination":"/home/ubuntu"},
        {"Type":"bind","Source":"/y","Destination":"/etc/ssh/host_keys"},
        {"Type":"bind","Source":"","Destination":"/home/ubuntu/e"},
        {"Type":"tmpfs","Source":"/t","Destination":"/tmp"},
        "junk",
        {"Type":"bind","Source":"/run/desktop/mnt/host/c/Users/me/proj","Destination":"/home/ubuntu/proj"}]})");
    // Of eight entries two remain. The volume and the tmpfs are not binds, the binds on the home
    // folder and on the host keys are not user shares, one bind has an empty source, and "junk" is
    // not an object and must be skipped without an exception.
    auto binds = parse_bind_mounts(inspection);
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].destination, "/home/ubuntu/data");
    auto shown = sandbox_mounts(inspection);
    EXPECT_EQ(shown[1]["host_path"], "C:/Users/me/proj");
    // Comparing the serialized text also fails if a further key appears in the entry.
    EXPECT_EQ(shown[0].dump(), R"({"host_path":"/srv/data","vm_path":"/home/ubuntu/data"})");

    // A single letter after the mount prefix is a drive, so "/host_mnt/d" becomes "D:/". A longer
    // name is an ordinary path: "/host_mnt/mnt/data" loses just the prefix. A source with neither
    // prefix comes back unchanged.
    const std::pair<const char*, const char*> mapped[] = {
        {"/host_mnt/d", "D:/"}, {"/host_mnt/mnt/data", "/mnt/data"}, {"/srv/data", "/srv/data"},
        {"/run/desktop/mnt/host/c/Users/me/proj", "C:/Users/me/proj"}};
    for (auto [in, out] : mapped) EXPECT_EQ(map_back_source(in), out) << in;
}

TEST(SandboxMounts, paths_table) {
    // Backslashes become slashes and trailing slashes go, but the root keeps its one slash, and an
    // empty path is treated as the root.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"C:\\Users\\me\\proj\\", "C:/Users/me/proj"}, {"\\", "/"}, {"", "/"}, {"/a//", "/a"}})
        EXPECT_EQ(normalize_host_path(in), out) << in;

    // The proposed path takes the last part of the host path and counts up from 2 while the
    // destination is in use: proj and proj-2 are taken, giving proj-3. The root has no last part,
    // so it falls back to "shared".
    std::vector<BindMount> used = {{"/x", "/home/ubuntu/proj"}, {"/y", "/home/ubuntu/proj-2"}};
    EXPECT_EQ(default_vm_path("/work/proj", used), "/home/ubuntu/proj-3");
    EXPECT_EQ(default_vm_path("/work/other/", used), "/home/ubuntu/other");
    EXPECT_EQ(default_vm_path("/", used), "/home/ubuntu/shared");

    // Reserved folders are compared by whole path parts: ".sshx" is accepted although ".ssh" is
    // reserved, and "/opt/tools" although "/opt" itself is.
    for (const char* ok : {"/home/ubuntu/proj", "/data", "/usr/bin/node", "/home/ubuntu/a/", "/home/ubuntu/.sshx",
                           "/opt/tools"})
        EXPECT_TRUE(check_container_mount_path(ok).ok()) << ok;
    // Besides reserved places, this refuses relative paths, "..", empty parts, and the ':' and ','
    // characters.
    for (const char* bad : {"", "relative", "/home/ubuntu", "/etc", "/etc/ssh/host_keys/k", "/", "/a:b", "/a,b",
                            "/a/../etc", "/a//b", "/proc/x"})
        EXPECT_FALSE(check_container_mount_path(bad).ok()) << bad;
    // What the image's own scripts change the owner or mode of, and every
    // folder above it, never receives a share.
    for (const char* managed : {"/home/ubuntu/.ssh", "/home/ubuntu/.ssh/", "/home/ubuntu/.ssh/keys", "/home", "/run/sshd",
                                "/opt", "/opt/kiro/.local", "/usr", "/usr/local/bin", "/usr/sbin"})
        EXPECT_EQ(check_container_mount_path(managed).error().text,
                  "This folder is reserved inside the sandbox: " + normalize_host_path(managed)) << managed;

    for (const char* bad : {"/", "/etc", "/usr", "/proc/self", "/etc/ssh", "relative/dir"})
        EXPECT_FALSE(check_host_mount_path(bad).ok()) << bad;
    EXPECT_EQ(check_host_mount_path("/definitely/missing/kd").error().text, "Folder does not exist: /definitely/missing/kd");
    // Checked in canonical form: a detour does not hide a system folder.
    EXPECT_EQ(check_host_mount_path("/tmp/../etc/.").error().text, "A system folder can't be shared: /etc");
}

// The one rule for what may be shared, on canonical paths: the user's own
// folders inside the home, nothing that is the machine's or its settings.
TEST(SandboxMounts, mountable_source_table) {
    // The home folder is passed in as a plain string, so the expected texts do not depend on the
    // account running the test.
    const std::string home = "/home/me";
    struct Case {
        std::string path, error;  // empty: accepted
    };
    // Only the first part below the home decides whether a folder is hidden, so "proj/.git" is
    // accepted and ".config/kelvra" is not. "/home/mex/proj" guards against a bare string prefix
    // test on "/home/me". Quotes and commas are accepted, because the engine argument can quote
    // them, but a line break is refused.
    const std::vector<Case> cases = {
        {"/home/me/proj", ""},
        {"/home/me/proj/a\"b,c", ""},
        {"/home/me/proj/.git", ""},
        {"/home/me", "Your whole home folder can't be shared; choose a folder inside it: /home/me"},
        {"/home/me/.ssh", "Hidden folders of your home hold settings and keys and can't be shared: /home/me/.ssh"},
        {"/home/me/.config/kelvra", "Hidden folders of your home hold settings and keys and can't be shared: /home/me/.config/kelvra"},
        {"/home/me/.local/share/containers/storage",
         "Hidden folders of your home hold settings and keys and can't be shared: /home/me/.local/share/containers/storage"},
        {"/var/lib/containers/storage", "A system folder can't be shared: /var/lib/containers/storage"},
        {"/usr/share/doc", "A system folder can't be shared: /usr/share/doc"},
        {"/home", "A system folder can't be shared: /home"},
        {"/home/other/proj", "Only folders inside your home folder can be shared: /home/other/proj"},
        {"/home/mex/proj", "Only folders inside your home folder can be shared: /home/mex/proj"},
        {"/srv/data", "Only folders inside your home folder can be shared: /srv/data"},
        {"/home/me/a\nb", "This folder's path can't be shared: /home/me/a\nb"},
    };
    for (const auto& c : cases) {
        auto r = check_mountable_source(c.path, home);
        EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.error) << c.path;
    }
    // The engine's store below a data folder of the user's choosing.
    test::ScopedEnv data("XDG_DATA_HOME", "/home/me/data");
    EXPECT_EQ(check_mountable_source("/home/me/data/containers/storage", home).error().text,
              "The container engine's own storage can't be shared: /home/me/data/containers/storage");
    // The parent of the store is refused as well, since sharing it would expose the store inside
    // it.
    EXPECT_EQ(check_mountable_source("/home/me/data", home).error().text,
              "The container engine's own storage can't be shared: /home/me/data");
}

// Links are judged where they lead, at add and again at every recreate: a
// recorded folder replaced by a link (from inside the sandbox) is left out.
TEST(SandboxMounts, links_are_followed_and_a_swapped_source_is_left_out) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    namespace fs = std::filesystem;
    // The temporary folder may itself be reached through a link. Messages carry resolved paths, so
    // the expected texts must be built from the canonical form.
    std::string h = fs::canonical(home.path()).string();
    fs::create_directories(h + "/proj/data");
    fs::create_directories(h + "/.ssh");
    fs::create_symlink("/etc", h + "/to-etc");
    fs::create_symlink(h + "/.ssh", h + "/to-ssh");
    fs::create_symlink(h, h + "/to-home");
    fs::create_symlink(h + "/proj", h + "/to-proj");
    EXPECT_EQ(check_host_mount_path(h + "/to-etc").error().text, "A system folder can't be shared: /etc");
    EXPECT_EQ(check_host_mount_path(h + "/to-ssh/").error().text,
              "Hidden folders of your home hold settings and keys and can't be shared: " + h + "/.ssh");
    EXPECT_EQ(check_host_mount_path(h + "/to-home").error().text,
              "Your whole home folder can't be shared; choose a folder inside it: " + h);
    // A link is no reason to refuse: one that leads to a permitted folder is accepted, and the
    // result is its target.
    EXPECT_EQ(check_host_mount_path(h + "/to-proj").value_or(""), h + "/proj");
    EXPECT_EQ(check_host_mount_path(h).error().text,
              "Your whole home folder can't be shared; choose a folder inside it: " + h);

    // One source of each kind: a normal folder, a folder that is swapped for a link below, a
    // folder that does not exist, and a system folder.
    const std::vector<BindMount> recorded = {{h + "/proj", "/home/ubuntu/proj"},
                                             {h + "/proj/data", "/home/ubuntu/data"},
                                             {h + "/gone", "/home/ubuntu/gone"},
                                             {"/srv", "/home/ubuntu/srv"}};
    auto before = recheck_mount_sources(recorded);
    ASSERT_EQ(before.kept.size(), 3u);
    EXPECT_EQ(before.refused, std::vector<std::string>{"A system folder can't be shared: /srv"});

    // Works because the folder is empty; the link then takes over the same path, so the recorded
    // list can be checked again unchanged.
    fs::remove(h + "/proj/data");
    fs::create_symlink("/", h + "/proj/data");
    auto after = recheck_mount_sources(recorded);
    ASSERT_EQ(after.kept.size(), 2u);
    EXPECT_EQ(after.kept[0].source, h + "/proj");
    // A folder that is gone is kept for the engine to refuse, which leaves the sandbox as it was.
    EXPECT_EQ(after.kept[1].source, h + "/gone");
    // Refusals come in the order of the recorded list. A source that now leads elsewhere gets a
    // text with both paths, while one that was refused before keeps its ordinary message.
    EXPECT_EQ(after.refused, (std::vector<std::string>{
                                 "\"" + h + "/proj/data\" now leads to \"/\", so it is no longer shared.",
                                 "A system folder can't be shared: /srv"}));
}

TEST(SandboxMounts, mount_arguments_are_quoted_for_the_engine) {
    // Fields are quoted as in CSV: a field holding a quote or comma is wrapped whole, key
    // included, and its inner quotes are doubled. Each field is judged alone, so a comma in the
    // source leaves "destination=/d" bare. A space after "source=/home/me/" needs no quoting.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"/home/me/proj", "/home/ubuntu/proj"}, "type=bind,source=/home/me/proj,destination=/home/ubuntu/proj"},
        {{"/home/me/a\"b", "/home/ubuntu/a\"b"}, "type=bind,\"source=/home/me/a\"\"b\",\"destination=/home/ubuntu/a\"\"b\""},
        {{"/home/me/x,y", "/d"}, "type=bind,\"source=/home/me/x,y\",destination=/d"},
        {{"/home/me/ lead", "/d"}, "type=bind,source=/home/me/ lead,destination=/d"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(bind_mount_argument(in.first, in.second), want) << in.first;
}

// Refusals that are pure functions of the inspection: nothing reaches the engine.
TEST(SandboxContainers, recreate_refusals_and_name_proposals) {
    struct Case {
        const char* inspection;
        std::string error;
    };
    // The port is checked before the image: the last case has a numeric image and no port binding,
    // and gets the port message. An empty binding list counts as never exposed, and a missing or
    // empty image is refused.
    const Case cases[] = {
        {R"({"Config":{"Image":"img"},"HostConfig":{}})",
         "The sandbox has never exposed its SSH port, so it can't be recreated safely."},
        {R"({"Config":{"Image":"img"},"HostConfig":{"PortBindings":{"22/tcp":[]}}})",
         "The sandbox has never exposed its SSH port, so it can't be recreated safely."},
        {R"({"Config":{},"HostConfig":{"PortBindings":{"22/tcp":[{"HostIp":"127.0.0.1","HostPort":"20001"}]}}})",
         "Couldn't determine the sandbox's image; not recreating."},
        {R"({"Config":{"Image":""},"HostConfig":{"PortBindings":{"22/tcp":[{"HostIp":"127.0.0.1","HostPort":"20001"}]}}})",
         "Couldn't determine the sandbox's image; not recreating."},
        {R"({"Config":{"Image":7}})", "The sandbox has never exposed its SSH port, so it can't be recreated safely."},
    };
    test::TempDir bin;
    // An engine that would answer anything records that it was asked.
    std::ofstream(bin / "podman") << "#!/bin/sh\necho \"$@\" >> '" << bin.path() << "/asked'\n";
    std::filesystem::permissions(bin / "podman", std::filesystem::perms::owner_all);
    test::ScopedEnv path("PATH", bin.path());
    test::ScopedEnv engine("KELVRA_DUNVIK_SANDBOX_ENGINE", "podman");
    // Done after PATH and the engine variable are set, so that discovery starts afresh and finds
    // the script; the reset after the loop keeps the next test from inheriting it.
    reset_engine_discovery();
    for (const auto& c : cases) {
        auto r = recreate_on_same_port("box", Json::parse(c.inspection), {});
        EXPECT_EQ(r.ok() ? std::string("(ok)") : r.error().text, c.error) << c.inspection;
    }
    // The script appends to this file on each run, so its absence proves that no engine command
    // was started.
    EXPECT_FALSE(std::filesystem::exists(bin / "asked"));
    reset_engine_discovery();
    EXPECT_EQ(published_port(Json::parse(R"({"HostConfig":{"PortBindings":{"22/tcp":[{"HostPort":"24567"}]}}})")), 24567);

    using Names = std::vector<std::string>;
    // The lowest free number is proposed, in whatever order the names come: with the plain name
    // and "-3" taken, the gap at "-2" is filled. An unrelated name has no effect.
    const std::pair<Names, std::string> names[] = {
        {{}, "kelvra-dunvik"},
        {{"other"}, "kelvra-dunvik"},
        {{"kelvra-dunvik"}, "kelvra-dunvik-2"},
        {{"kelvra-dunvik-2", "kelvra-dunvik"}, "kelvra-dunvik-3"},
        {{"kelvra-dunvik", "kelvra-dunvik-3"}, "kelvra-dunvik-2"},
    };
    for (const auto& [taken, want] : names) EXPECT_EQ(propose_sandbox_name(taken), want);
}

// Two failures of SSH access: a key generator that exits with an error, and a port that opens but
// sends nothing.
TEST(SandboxSshAccess, a_failing_key_generator_and_a_silent_port) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    test::TempDir bin;
    std::ofstream(bin / "ssh-keygen") << "#!/bin/sh\necho 'no entropy today' >&2\nexit 3\n";
    std::filesystem::permissions(bin / "ssh-keygen", std::filesystem::perms::owner_all);
    {
        // The script's folder comes first, so it hides a real ssh-keygen. The inner block limits
        // this PATH to the two key checks.
        test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
        // The reason is taken from the program's error output, without its final line break.
        EXPECT_EQ(ensure_sandbox_keypair().error().text, "ssh-keygen failed: no entropy today");
        // Only the private half: the public one is derived with the same program.
        std::ofstream(home / "kelvra_dunvik") << "key";
        EXPECT_EQ(ensure_sandbox_keypair().error().text, "ssh-keygen failed: no entropy today");
    }
    // A port that accepts but never greets is no sshd.
    auto silent = TcpListener::bind_loopback_port(0);
    ASSERT_TRUE(silent.ok());
    auto port = silent->port();
    EXPECT_EQ(wait_for_sshd(port, 2).error().text,
              "sshd didn't respond on port " + std::to_string(port) + " after recreating the sandbox");
}

// The configuration edits: only the program's own blocks change; every other
// line keeps its bytes, CRLF included.
TEST(SandboxSshConfig, upsert_refresh_and_remove) {
    const std::string block = ssh_host_block("box", 20001);
    EXPECT_EQ(upsert_ssh_host_block("", "box", 20001), block);
    // Appending leaves exactly one blank line before the new block: extra blank lines are dropped,
    // and in the next case a missing final line break is added.
    EXPECT_EQ(upsert_ssh_host_block("Host a\n  Port 1\n\n\n\n", "box", 20001), "Host a\n  Port 1\n\n" + block);
    EXPECT_EQ(upsert_ssh_host_block("Host a\n  Port 1", "box", 20001), "Host a\n  Port 1\n\n" + block);

    // Two blocks for the same alias: the first is replaced where it stands and the second is
    // removed. The neighbours keep their CRLF, while the blank line in front of the new block is
    // written as a plain line feed.
    const std::string crlf = "Host a\r\n  Port 1\r\n\r\nHost box\n  Port 5\n\nHost b\r\n  User me\r\nHost box\n  Port 6\n";
    EXPECT_EQ(upsert_ssh_host_block(crlf, "box", 20001),
              "Host a\r\n  Port 1\r\n\n" + block + "\nHost b\r\n  User me\r\n");
    // Another pattern on the same Host line makes the block the user's.
    const std::string shared = "Host box other\n  User me\n";
    EXPECT_EQ(upsert_ssh_host_block(shared, "box", 1), shared + "\n" + ssh_host_block("box", 1));
    // The alias matches in its exact case only; the keyword in any case.
    EXPECT_EQ(upsert_ssh_host_block("HOST box\n  Port 3\n", "box", 1), ssh_host_block("box", 1));
    EXPECT_EQ(upsert_ssh_host_block("Host Box\n", "box", 1), "Host Box\n\n" + ssh_host_block("box", 1));

    // The first port line is rewritten with its indent kept, and a second one in the block is
    // dropped, since a single port must remain. The port of "Host x" stays as it is.
    EXPECT_EQ(refresh_ssh_host_port("Host box\n    port 1\n    Port 2\nHost x\n  Port 9\n", "box", 7),
              "Host box\n    Port 7\nHost x\n  Port 9\n");
    // With no port line, one is added at the end of the block, which "Match" closes just as "Host"
    // would. Without any block for the alias, the call below appends a whole one.
    EXPECT_EQ(refresh_ssh_host_port("Host box\n  User u\n\nMatch all\n", "box", 7),
              "Host box\n  User u\n\n  Port 7\nMatch all\n");
    EXPECT_EQ(refresh_ssh_host_port("Host q\r\n", "box", 7), "Host q\r\n\n" + ssh_host_block("box", 7));

    EXPECT_EQ(drop_ssh_host_block(block, "box"), "");
    // The blank line after the removed block goes with it, while longer runs of blank lines
    // elsewhere stay. At the end of the file, the blank line before the block goes instead, which
    // undoes what appending added.
    EXPECT_EQ(drop_ssh_host_block("Host a\r\n\r\n" + block + "\nHost b\r\n\r\n\r\n\r\nHost c\n", "box"),
              "Host a\r\n\r\nHost b\r\n\r\n\r\n\r\nHost c\n");
    EXPECT_EQ(drop_ssh_host_block("Host a\n\n" + block, "box"), "Host a\n");
    EXPECT_EQ(drop_ssh_host_block("Host a\n", "box"), "Host a\n");
}

TEST(SandboxSshConfig, aliases_of_sandbox_blocks) {
    const std::string text =
        "IdentityFile ~/kelvra_dunvik\n"
        "Host one *.wild two?\n  IdentityFile \"~/kelvra_dunvik\"\n"
        "Host other\n  IdentityFile ~/.ssh/id_ed25519\n"
        "Host pub\n  identityfile /home/me/kelvra_dunvik.pub\n"
        "Match host x\n  IdentityFile ~/kelvra_dunvik\n"
        "# Host commented\n"
        "Host one\n  IdentityFile ~/kelvra_dunvik\n";
    // A block counts when its identity file is the sandbox key, quoted, given as a full path or
    // ending in ".pub". Patterns with '*' or '?' are left out, as are keys set before any Host
    // line or under Match. Repeats stay, in file order, so callers must expect duplicates.
    EXPECT_EQ(config_sandbox_aliases(text), (std::vector<std::string>{"one", "pub", "one"}));
    EXPECT_TRUE(config_sandbox_aliases("").empty());
}

}  // namespace
}  // namespace kd

namespace kd {
namespace {

// Editors in several threads (a listing refreshing ports while a sandbox is
// created) each keep their change: the file is rewritten under one lock.
TEST(SandboxSshConfig, concurrent_edits_all_land_and_keep_a_backup) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    std::filesystem::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh/config") << "Host mine\r\n  User me\r\n";
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            // Each thread writes one alias five times with changing ports, so 40 writes must leave
            // eight blocks. A failed ASSERT here returns from this thread's lambda only, not from
            // the test.
            for (int round = 0; round < 5; ++round)
                ASSERT_TRUE(write_ssh_host_entry("box" + std::to_string(i), static_cast<std::uint16_t>(20000 + round)).ok());
        });
    for (auto& t : threads) t.join();
    auto text = read_file(home / ".ssh/config");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->rfind("Host mine\r\n  User me\r\n", 0), 0u);
    auto aliases = config_sandbox_aliases(*text);
    // The order of the blocks depends on which thread came first, so it is sorted away. A lost
    // edit would show as a missing name, and a block added twice as a repeated one.
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(aliases, (std::vector<std::string>{"box0", "box1", "box2", "box3", "box4", "box5", "box6", "box7"}));
    EXPECT_TRUE(std::filesystem::exists(home / ".ssh/config.kelvra-dunvik.bak"));
    for (int i = 0; i < 8; ++i) remove_ssh_host_block("box" + std::to_string(i));
    // Removing all eight must restore the original bytes, separating blank lines included.
    EXPECT_EQ(*read_file(home / ".ssh/config"), "Host mine\r\n  User me\r\n");
}

// Two creates at once with no base and no image: one makes both, the other
// waits for it and uses what it made. The stand-in engine keeps its images in
// a folder and takes a while to pull and to build, as a real one does.
TEST(SandboxImage, two_builds_at_once_make_the_base_and_the_image_once) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    test::ReleaseStandin release;
    test::TempDir bin;
    const std::string state = bin.path();
    // Inspecting with --format asks for the base, without it for the built image; either fails
    // with 125 until its file exists. Pull and build log first, sleep, and write their file last,
    // so a second caller arriving meanwhile still finds nothing. The build splits its fifth
    // argument at the first '=' and stores it as a label, so a later inspection returns what was
    // built. Inside the raw string, a closing parenthesis directly followed by a double quote
    // would end the literal.
    std::ofstream(bin / "podman") << R"(#!/bin/sh
state=')" << state << R"('
case "$1 $2" in
"image inspect")
  if [ "$3" = --format ]; then
    [ -f "$state/base" ] && exec cat "$state/base"
  else
    [ -f "$state/image" ] && exec cat "$state/image"
  fi
  echo "Error: $3: image not known" >&2; exit 125 ;;
"pull -q")
  echo pull >> "$state/log"; sleep 1
  echo sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef > "$state/base" ;;
"build -t")
  echo build >> "$state/log"; sleep 1
  key=${5%%=*}; value=${5#*=}
  printf '[{"Config":{"Labels":{"%s":"%s"}}}]\n' "$key" "$value" > "$state/image" ;;
esac
exit 0
)";
    std::filesystem::permissions(bin / "podman", std::filesystem::perms::owner_all);
    // The system folders are needed too, because the script runs cat and sleep.
    test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    test::ScopedEnv engine("KELVRA_DUNVIK_SANDBOX_ENGINE", "podman");
    reset_engine_discovery();
    // Starts as an error, so a slot that was never filled fails the checks below. Each thread
    // writes only its own slots, and they are read after both joins, so no lock is needed.
    Result<bool> built[2] = {Error("not run"), Error("not run")};
    std::vector<std::string> steps[2];
    {
        std::vector<std::thread> creates;
        for (int i = 0; i < 2; ++i)
            creates.emplace_back([&, i] {
                built[i] = ensure_sandbox_image([&, i](std::string_view s) { steps[i].emplace_back(s); });
            });
        for (auto& t : creates) t.join();
    }
    reset_engine_discovery();
    ASSERT_TRUE(built[0].ok()) << built[0].error().text;
    ASSERT_TRUE(built[1].ok()) << built[1].error().text;
    // Exactly one call may report that it built the image. Which thread that is varies, so the
    // step lists below are chosen by this value.
    EXPECT_NE(*built[0], *built[1]);
    EXPECT_EQ(read_file(bin / "log").value_or(""), "pull\nbuild\n");
    const std::vector<std::string> all = {"base-pull", "image"};
    EXPECT_EQ(*built[0] ? steps[0] : steps[1], all);
    EXPECT_EQ(*built[0] ? steps[1] : steps[0], std::vector<std::string>{});
}

// Rootless Podman maps the account to the sandbox's user; a recreate keeps
// the mapping the container was made with (its volumes' owners were made for
// it), and a container of root Podman gets none.
TEST(SandboxContainers, a_recreate_keeps_the_user_mapping_it_found) {
    // Each entry reads container id, outer id, count. "1000:0:1" maps the sandbox's user 1000 to
    // id 0 of the rootless namespace, which is the account itself; "0:1:1000" and
    // "1001:1001:64536" place the ids on either side of it.
    const std::string keep_id = R"({"UidMap":["0:1:1000","1000:0:1","1001:1001:64536"],"GidMap":["0:1:1000","1000:0:1","1001:1001:64536"]})";
    struct Case {
        const char* what;
        std::string mappings;
        bool mapped;
    };
    // The last case holds the matching text as a bare string: it must count as unmapped, not be
    // searched as text or cause an exception.
    const std::vector<Case> cases = {
        {"rootless, mapped", keep_id, true},
        {"root Podman, or rootless made before the mapping", "null", false},
        {"another map", R"({"UidMap":["0:100000:65536"]})", false},
        {"a map that is no list", R"({"UidMap":"1000:0:1"})", false},
    };
    auto sshd = TcpListener::bind_loopback();
    ASSERT_TRUE(sshd.ok());
    std::atomic<bool> stop{false};
    // Plays the part of sshd, as a recreate waits for a greeting on the port. The short accept
    // timeout lets the loop notice the stop flag. Until the join at the end nothing may return
    // early, since destroying a running std::thread ends the program; hence only EXPECT checks in
    // the loop below.
    std::thread greeter([&] {
        while (!stop) {
            bool failed = false;
            TcpStream s = sshd->accept_for(std::chrono::milliseconds(50), failed);
            if (s.valid()) (void)s.write_all("SSH-2.0-standin\r\n", std::chrono::seconds(1));
        }
    });
    test::TempDir bin;
    // Only create calls are recorded. The final exit makes the other commands succeed too, as the
    // failed test before it would otherwise set the status.
    std::ofstream(bin / "podman") << "#!/bin/sh\n[ \"$1\" = create ] && echo \"$@\" >> '" << bin.path() << "/created'\nexit 0\n";
    std::filesystem::permissions(bin / "podman", std::filesystem::perms::owner_all);
    test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    test::ScopedEnv engine("KELVRA_DUNVIK_SANDBOX_ENGINE", "podman");
    reset_engine_discovery();
    for (const auto& c : cases) {
        // The script appends, so the previous case's arguments have to go first.
        std::filesystem::remove(bin / "created");
        Json inspection = Json::parse(R"({"Config":{"Image":"kelvra-dunvik:local","Labels":{"x":"1"}},"HostConfig":{"IDMappings":)" +
                                      c.mappings + "}}");
        EXPECT_EQ(maps_host_user(inspection), c.mapped) << c.what;
        auto r = recreate_sandbox("box", inspection, {}, sshd->port());
        EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().text);
        std::string created = read_file(bin / "created").value_or("");
        // The spaces at both ends make this match whole arguments. The shorter search after it
        // also catches a different user mapping given to a container that should have none.
        EXPECT_EQ(created.find(" --userns=keep-id:uid=1000,gid=1000 --user root ") != std::string::npos, c.mapped)
            << c.what << ": " << created;
        EXPECT_EQ(created.find("--userns") != std::string::npos, c.mapped) << c.what << ": " << created;
    }
    reset_engine_discovery();
    stop = true;
    greeter.join();
}

// An engine command past its limit ends with everything it started, a
// helper in a session of its own included.
TEST(SandboxEngine, a_time_out_ends_the_whole_process_tree) {
    test::TempDir dir;
    std::string pid_file = dir / "pid";
    // setsid moves the sleep into a session of its own, out of reach of a signal to the shell's
    // process group. The shell notes its process id and then waits, so the command is still
    // running when the limit of one second passes.
    auto r = sandbox_detail::run_program("/bin/sh", {"-c", "setsid sleep 60 & echo $! > '" + pid_file + "'; wait"}, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "command timed out after 1s");
    auto pid = read_file(pid_file);
    ASSERT_TRUE(pid.ok());
    std::string proc = "/proc/" + trim(*pid);
    // Killed, perhaps not yet reaped by its new parent: gone or a zombie.
    auto stat = read_file(proc + "/stat");
    // In /proc the state letter follows the parenthesis that closes the command name: Z is a
    // zombie, X is dead. An unreadable file means that the process is gone.
    bool alive = stat.ok() && stat->find(") Z") == std::string::npos && stat->find(") X") == std::string::npos;
    // The kill may take effect slightly later, so up to 50 checks 20 ms apart allow about a
    // second.
    for (int i = 0; i < 50 && alive; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stat = read_file(proc + "/stat");
        alive = stat.ok() && stat->find(") Z") == std::string::npos && stat->find(") X") == std::string::npos;
    }
    // The text is read only when the check fails, and alive is true only if stat was read, so the
    // dereference has a value.
    EXPECT_FALSE(alive) << *stat;
}

}  // namespace
}  // namespace kd
