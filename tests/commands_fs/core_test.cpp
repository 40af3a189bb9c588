/*
 * Checks the rules for names, listings and the attachment guide, mostly as tables of input and
 * expected result. The first four tests hand values to a function and compare what comes back. The
 * last works on disk, in a fresh folder under /tmp through the local target, and its steps build
 * on each other: the a.txt made at its start is the source for the refused renames and copies, and
 * has to be there still near the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "commands/fs/fs.h"

using namespace kd;

// Backslashes part components as slashes do. White space is trimmed before control characters go:
// in " \x01 x" the trim stops at U+0001, whose removal then leaves " x". A name with nothing left
// becomes "attachment".
TEST(AttachmentName, keeps_only_a_clean_last_component) {
    // Some literals are split after a hex escape because the escape would otherwise take the "b"
    // that follows as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\me\\Desktop\\report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"notes/", "attachment"},
        {"   ", "attachment"},
        {"", "attachment"},
        {"a\x07" "b.txt", "ab.txt"},
        {"a\xC2\x85" "b.txt", "ab.txt"},  // U+0085 is a control character
        {"a\tb.txt", "ab.txt"},
        {" \x01 x", " x"},  // U+0001 is no white space: the blank after it stays
        {"\xE3\x80\x80naïve\xE3\x80\x80", "naïve"},  // U+3000 is white space
        {"it's a\nnaïve.txt", "it's anaïve.txt"},
        {"\x7f", "attachment"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_attachment_name(in), want) << in;
}

// Names are matched whole and by case, so "targets" and "Dist" stay listed. Wanting hidden entries
// brings back ".git" but not "node_modules", "out" or "target".
TEST(Listing, names_skipped_always_or_unless_hidden_entries_are_wanted) {
    struct Case {
        const char* name;
        bool hidden_wanted, skipped;
    };
    const Case cases[] = {
        {"node_modules", true, true}, {"out", true, true},      {"dist", false, true},
        {"target", true, true},       {"Dist", false, false},   {"Node_modules", false, false},
        {"targets", false, false},    {".git", false, true},    {".git", true, false},
        {"", false, false},           {"a.b", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(skip_listing_name(c.name, c.hidden_wanted), c.skipped) << c.name;
}

TEST(Listing, order_is_folders_first_then_full_unicode_lower_case_bytes) {
    struct Case {
        std::vector<FsEntry> given;
        std::vector<std::string> want;
    };
    auto f = [](std::string n) { return FsEntry{n, "/" + n, false}; };
    auto d = [](std::string n) { return FsEntry{n, "/" + n, true}; };
    const Case cases[] = {
        {{f("B.txt"), f("a.txt"), d("z")}, {"z", "a.txt", "B.txt"}},
        // Equal keys keep the order they were listed in.
        {{f("README"), f("Readme"), f("readme")}, {"README", "Readme", "readme"}},
        {{f("readme"), f("README")}, {"readme", "README"}},
        // A proper prefix first; bytes above ASCII after it.
        {{f("ab"), f("a"), f("é"), f("z")}, {"a", "ab", "z", "é"}},
        // "İ" lower-cases to "i" and a combining dot, so it sorts with the i's,
        // after a plain "i" (a proper prefix).
        {{f("j"), f("İ"), f("i")}, {"i", "İ", "j"}},
        // Final sigma: "ΟΣ" becomes "ος" (U+03C2), which sorts before "οσ" (U+03C3).
        {{f("οσ"), f("ΟΣ")}, {"ΟΣ", "οσ"}},
        {{f(" x"), d("b"), f(".h"), d(".a")}, {".a", "b", " x", ".h"}},
    };
    // The sort works in place, so each case is copied first.
    for (const auto& c : cases) {
        auto entries = c.given;
        sort_listing(entries);
        std::vector<std::string> got;
        for (auto& e : entries) got.push_back(e.name);
        EXPECT_EQ(got, c.want) << c.want.front();
    }
}

TEST(AttachmentGuide, carries_the_base_url_in_every_place) {
    auto guide = attachment_guide("https://portal.example.test");
    EXPECT_EQ(guide.find("__BASE_URL__"), std::string::npos);
    std::size_t n = 0;
    // Stepping on by one from each hit is what ends the search.
    for (auto at = guide.find("https://portal.example.test"); at != std::string::npos;
         at = guide.find("https://portal.example.test", at + 1))
        ++n;
    EXPECT_EQ(n, 3u);
    // With position 0, rfind matches only at the very start.
    EXPECT_EQ(guide.rfind("# Reading attachments in this folder\n", 0), 0u);
    EXPECT_NE(guide.find("/api/file-conversion/upload-url"), std::string::npos);
    EXPECT_NE(guide.find("/api/file-conversion/convert"), std::string::npos);
    // Must stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(guide.empty());
    EXPECT_EQ(guide.back(), '\n');
}

TEST(NewNames, dots_and_nul_in_a_new_name_are_refused_before_anything_changes) {
    // An array, since mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/kd-names-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    const Target local = Target::local();
    ASSERT_TRUE(create_file_on_target(local, dir + "/a.txt").ok());
    struct Case {
        std::string path;
        std::string_view want;
    };
    // The NUL is added as a counted string, since a plain literal would be cut off there.
    const Case cases[] = {
        {dir + "/..", name_has_dots},
        {dir + "/../x", name_has_dots},
        {dir + "/../", name_has_dots},
        {dir + "/.", name_is_empty},
        {dir + "/b" + std::string(1, '\0') + "c", "path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        // All four calls run, in this order, before the first result is checked.
        for (auto r : {create_file_on_target(local, c.path), create_dir_on_target(local, c.path),
                       rename_path_on_target(local, dir + "/a.txt", c.path),
                       copy_path_on_target(local, dir + "/a.txt", c.path)}) {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error().text, c.want);
        }
    }
    // Ordinary names, dots inside included, still work; a trailing slash is no empty name.
    EXPECT_TRUE(create_dir_on_target(local, dir + "/v1.2/").ok());
    for (const std::string name : {"Ghi chú....md", "Báo cáo... bản cuối.docx", "x..y", "...", "..hidden"}) {
        // The order matters: the copy needs the file just created and the v1.2 folder, and the
        // rename comes last because it takes the name away. For "..." the new name is five dots.
        EXPECT_TRUE(create_file_on_target(local, dir + "/" + name).ok()) << name;
        EXPECT_TRUE(copy_path_on_target(local, dir + "/" + name, dir + "/v1.2/" + name).ok()) << name;
        EXPECT_TRUE(rename_path_on_target(local, dir + "/" + name, dir + "/" + name + "..").ok()) << name;
    }
    // Succeeds only if no refused rename above moved a.txt.
    EXPECT_TRUE(rename_path_on_target(local, dir + "/a.txt", dir + "/.hidden.txt").ok());
    // The folder still holds files here, so this also covers removing a full one.
    EXPECT_TRUE(remove_path_on_target(local, dir).ok());
}
