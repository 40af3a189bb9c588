/*
 * Drives a registry kept in a JSON file under HOME through set, read and delete, then over damaged
 * content. Each test moves HOME to a fresh folder before its first registry call, so it starts
 * without keys and leaves the user's own file alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/registry.h"
#include "support/support.h"

namespace kd::test {
namespace {

TEST(Registry, keys_live_in_a_private_file_and_match_without_case) {
    TempDir home;
    ScopedHome scoped(home.path());
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\App Paths\\TOOL.EXE";
    EXPECT_FALSE(registry_key_exists(key));

    ASSERT_TRUE(registry_set_value(key, "", "/opt/tool").ok());
    ASSERT_TRUE(registry_set_value("hkey_local_machine\\software\\test\\app paths\\tool.exe", "Path", "/opt").ok());
    auto values = registry_values("HKEY_LOCAL_MACHINE\\SOFTWARE\\TEST\\APP PATHS\\Tool.exe");
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::map<std::string, std::string>{{"", "/opt/tool"}, {"Path", "/opt"}}));
    EXPECT_FALSE(registry_key_exists(key + "X"));

    auto path = registry_file_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, home.path() + "/.config/kelvra-dunvik/registry.json");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One key, written once: the second value joined the first key.
    EXPECT_EQ(sh("grep -c TOOL.EXE " + *path + " || true"), "1\n");

    ASSERT_TRUE(registry_delete_key(key).ok());
    EXPECT_FALSE(registry_key_exists(key));
    // Deleting a key that is already gone succeeds, so a caller need not test for it first.
    EXPECT_TRUE(registry_delete_key(key).ok());
    // The file outlives its last key, and no temporary file is left beside it.
    EXPECT_EQ(sh("ls -A " + home.path() + "/.config/kelvra-dunvik"), "registry.json\n");
}

TEST(Registry, a_damaged_file_reads_as_empty_and_the_next_change_replaces_it) {
    TempDir home;
    ScopedHome scoped(home.path());
    auto path = *registry_file_path();
    ASSERT_TRUE(create_dirs(parent_path(path)).ok());
    // The four texts fail at different depths: cut-off JSON, a root that is not an object, `keys`
    // as an array, and a `K` whose content is not an object. In the last one the name is present
    // and the key must still read as absent.
    for (std::string bad : {"{", "[]", R"({"keys":[1]})", R"({"keys":{"K":"not an object"}})"}) {
        ASSERT_TRUE(write_file_atomic(path, bad).ok());
        EXPECT_FALSE(registry_key_exists("K")) << bad;
    }
    // The last damaged text is still on disk here, so this write has to succeed over it.
    ASSERT_TRUE(registry_set_value("K", "", "v").ok());
    EXPECT_TRUE(registry_key_exists("k"));
}

}  // namespace
}  // namespace kd::test
