#include "platform/json_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kd {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, limits_table) {
    struct Case {
        const char* name;
        std::string text;
        JsonLimits limits;
        const char* error;  // nullptr: parses
    } cases[] = {
        {"plain object", R"({"a":[1,{"b":null}]})", {}, nullptr},
        {"at the depth limit", nested(256), {}, nullptr},
        {"one past the limit", nested(257), {}, "nesting deeper than 256 levels"},
        {"very deep line", "{\"id\":" + nested(50000) + ",\"method\":\"ping\"}", {}, "nesting deeper than 256 levels"},
        {"duplicate refused when asked", R"({"kind":"ssh","host":"a","host":"b"})", {256, true}, "duplicate field `host`"},
        {"duplicate kept otherwise", R"({"host":"a","host":"b"})", {}, nullptr},
        {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":2}})", {256, true}, nullptr},
        {"duplicate in a nested object", R"({"a":{"k":1,"k":2}})", {256, true}, "duplicate field `k`"},
        {"duplicate kept when asked", R"({"k":1,"k":2})", {.keep_duplicate_keys = true}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text, c.limits);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
        } else {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text);
        }
    }
}

TEST(ParseJson, repeated_members_replace_or_stay_as_asked) {
    const std::string text = R"({"a":{"host":"x","n":[1],"host":"y"},"b":2})";
    auto last = parse_json(text);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->dump(), R"({"a":{"host":"y","n":[1]},"b":2})");
    auto kept = parse_json(text, {.keep_duplicate_keys = true});
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->dump(), R"({"a":{"host":"x","n":[1],"host":"y"},"b":2})");
    EXPECT_EQ((*kept)["a"]["host"], "x");  // lookups find the first
    EXPECT_EQ((*kept)["a"].size(), 3u);
}

TEST(DescribeJson, floats_of_any_size_read_without_overflow) {
    // 1e300 and -1e300 lie outside long long; converting them is undefined
    // behaviour, which the sanitizer build of this test turns into a failure.
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {5.0, "floating point `5.0`"},          {2.5, "floating point `2.5`"},
        {1e300, "floating point `1e+300`"},     {-1e300, "floating point `-1e+300`"},
        {1e19, "floating point `1e+19`"},       {-9.3e18, "floating point `-9.3e+18`"},
        {1e15, "floating point `1e+15`"},       {-0.0, "floating point `-0.0`"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_json(Json(c.v)), c.want) << c.v;
}

TEST(ParseJson, syntax_errors_and_trailing_input_fail) {
    for (const char* text : {"{bad", "1 2", "", "[1,"}) {
        auto r = parse_json(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().text.find("parse error"), std::string::npos) << r.error().text;
    }
    auto r = parse_json(R"({"b":1,"a":2})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dump(), R"({"b":1,"a":2})");  // member order kept
}

}  // namespace
}  // namespace kd
