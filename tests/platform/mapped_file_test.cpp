/*
 * Checks that a span opened on an object in memory reads its bytes back from the file behind it,
 * and that memory without such a file is refused.
 */
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd {
namespace {

// Read-only data of this test program, held in its file.
extern const char file_data[];
alignas(64) const char file_data[] = "bytes the program file holds in its read-only data, read back with pread";

TEST(MappedFileSpan, reads_an_objects_data_from_its_file) {
    auto span = MappedFileSpan::open(file_data, sizeof file_data);
    ASSERT_TRUE(span) << span.error().text;
    auto all = (*span)->read(0, sizeof file_data);
    ASSERT_TRUE(all) << all.error().text;
    EXPECT_EQ(*all, std::string(file_data, sizeof file_data));
    // Offset 6 skips "bytes " and eight bytes from there give "the prog".
    auto part = (*span)->read(6, 8);
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, "the prog");
    // The end itself is a valid offset for an empty read. A full-length read from offset 1 runs
    // one byte over, and an offset past the end fails even for zero bytes.
    EXPECT_TRUE((*span)->read(sizeof file_data, 0));
    EXPECT_FALSE((*span)->read(1, sizeof file_data));
    EXPECT_FALSE((*span)->read(sizeof file_data + 1, 0));
}

TEST(MappedFileSpan, refuses_memory_no_file_holds) {
    std::vector<char> heap(4096, 'x');
    EXPECT_FALSE(MappedFileSpan::open(heap.data(), heap.size()));
    static char zeroed[4096];  // .bss: mapped, but not from the file
    EXPECT_FALSE(MappedFileSpan::open(zeroed, sizeof zeroed));
}

}  // namespace
}  // namespace kd
