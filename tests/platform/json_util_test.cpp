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
