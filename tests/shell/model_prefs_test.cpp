/*
 * Pins down how a JSON object of strings and nulls becomes a map of optional strings, first from
 * text and then from files. Refusals carry no error: malformed text, a wrong shape or a single bad
 * value gives an empty map, and good entries beside the bad one are lost too. A null value is kept
 * as an entry without a model, which differs from having no entry.
 */
#include <gtest/gtest.h>

#include "lib/model_prefs.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

using Prefs = ModelPrefs;

TEST(ModelPrefs, parse_table) {
    struct Case {
        std::string text;
        Prefs want;
    } cases[] = {
        {"{}", {}},
        {R"({"/w/a":"claude-sonnet","/w/b":"gpt"})", {{"/w/a", "claude-sonnet"}, {"/w/b", "gpt"}}},
        {" \t\r\n{\"/w\":\"m\"} \n\t\r", {{"/w", "m"}}},
        {R"({"/w":null,"/v":"m"})", {{"/w", std::nullopt}, {"/v", "m"}}},
        {R"({"/w":"old","/w":"new"})", {{"/w", "new"}}},
        {R"({"/w":"m","/v":1})", {}},
        {R"({"/w":"m","/v":true})", {}},
        {R"({"/w":"m","/v":["x"]})", {}},
        {R"({"/w":"m","/v":{"x":"y"}})", {}},
        {R"({"/w":1,"/w":"m"})", {}},  // an earlier bad value spoils the map even when overwritten
        {R"({"/w":"m"}x)", {}},
        {R"({"/w":"m"}{})", {}},
        {R"({"/w":"m"}  ;)", {}},
        {R"(["/w"])", {}},
        {"5", {}},
        {"null", {}},
        {"", {}},
        {"   ", {}},
        {"\xEF\xBB\xBF{\"/w\":\"m\"}", {}},  // a byte-order mark is not a blank
        {"\v{\"/w\":\"m\"}", {}},            // nor is a vertical tab
        {R"({"/w":"m")", {}},
    };
    // `{}` and the refused texts share the same empty result, so the text is printed to tell which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(parse_model_prefs(c.text), c.want) << c.text;
}

TEST(ModelPrefs, read_from_disk) {
    // Declared before the ScopedHome below and so destroyed after it: the environment is restored
    // while the folder still exists.
    test::TempDir dir;
    EXPECT_TRUE(read_model_prefs(std::nullopt).empty());
    EXPECT_TRUE(read_model_prefs(dir / "missing.json").empty());

    ASSERT_TRUE(write_file_atomic(dir / "ok.json", R"({"/w":"m"})").ok());
    EXPECT_EQ(read_model_prefs(dir / "ok.json"), (Prefs{{"/w", "m"}}));

    // The byte 0xFF never occurs in UTF-8, so this text has the right JSON shape around an invalid
    // string.
    ASSERT_TRUE(write_file_atomic(dir / "bad.json", "{\"/w\":\"m\xff\"}").ok());
    EXPECT_TRUE(read_model_prefs(dir / "bad.json").empty());

    // The path start-up uses lies under the roaming folder (~/.config here).
    test::ScopedHome home(dir.path());
    auto path = model_prefs_path();
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(create_dirs(parent_path(*path)).ok());
    ASSERT_TRUE(write_file_atomic(*path, R"({"/home/u/w":null})").ok());
    EXPECT_EQ(read_model_prefs(model_prefs_path()), (Prefs{{"/home/u/w", std::nullopt}}));
}

}  // namespace
}  // namespace kd
