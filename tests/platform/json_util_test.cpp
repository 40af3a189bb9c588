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

// One object of many members, as a hostile page or peer can send: each member
// used to be placed by a scan of those before it, so 400,000 members took
// minutes (past this suite's time-out) where they now take a fraction of a second.
TEST(ParseJson, an_object_of_many_members_keeps_every_rule) {
    constexpr int n = 400000;
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k7\":-1,\"last\":true}";
    struct Case {
        const char* name;
        JsonLimits limits;
        std::size_t size;  // 0: refused
        int k7;            // what a lookup of "k7" finds
    } cases[] = {
        {"repeat replaces the first", {}, n + 1, -1},
        {"repeat kept after the first", {.keep_duplicate_keys = true}, n + 2, 7},
        {"repeat refused", {.reject_duplicate_keys = true}, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_json(text, c.limits);
        if (c.size == 0) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().text, "duplicate field `k7`") << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r->size(), c.size) << c.name;
        EXPECT_EQ((*r)["k7"], c.k7) << c.name;
        EXPECT_EQ((*r)["k399999"], 399999) << c.name;
        EXPECT_EQ(r->begin().key(), "k0") << c.name;  // text order kept
        EXPECT_EQ((--r->end()).key(), "last") << c.name;
    }
}

}  // namespace
}  // namespace kd
