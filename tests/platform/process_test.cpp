#include <gtest/gtest.h>

#include "platform/process.h"

using namespace kd;

TEST(Utf8, lossy_decoding_replaces_invalid_sequences) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}
