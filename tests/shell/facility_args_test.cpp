/*
 * Checks how FacilityArgs turns a command's JSON arguments into typed values: first the readings
 * that succeed, then the refusals, then the text and kind of an error. One argument object serves
 * all three parts, so a key can suit one reader and be refused by another: `paths` is good for
 * texts() and bad for number() and filters().
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/facility_args.h"

namespace kd::shell {
namespace {

TEST(FacilityArgs, reads_with_the_dispatchers_error_form) {
    Json args = Json::parse(R"({"directory":true,"multiple":null,"title":null,"defaultPath":"/home/u","factor":1.5,
                               "paths":["/a","/b"],"bad":5,"mixed":["/a",2],
                               "filters":[{"name":"PDF","extensions":["pdf"]}]})");
    FacilityArgs a("plugin:dialog|open", args);
    EXPECT_EQ(*a.flag("directory"), true);
    EXPECT_EQ(*a.flag("multiple"), false);  // null reads as false
    EXPECT_EQ(*a.flag("absent"), false);
    EXPECT_EQ(*a.optional_text("title"), std::nullopt);
    EXPECT_EQ(*a.optional_text("defaultPath"), std::optional<std::string>("/home/u"));
    EXPECT_EQ(*a.number("factor"), 1.5);
    EXPECT_EQ(*a.texts("paths"), (std::vector<std::string>{"/a", "/b"}));
    auto filters = a.filters("filters");
    ASSERT_TRUE(filters.ok());
    // Stops the test on a wrong size, since indexing an empty list on the next line would be
    // undefined.
    ASSERT_EQ(filters->size(), 1u);
    EXPECT_EQ((*filters)[0].extensions, std::vector<std::string>{"pdf"});
    EXPECT_TRUE(a.filters("absent")->empty());

    // Wrong kinds and missing required keys are refused.
    struct Case {
        // Lambdas without captures convert to this plain function pointer; reducing each reading
        // to a bool lets readers with different result types share one table.
        bool (*read_ok)(const FacilityArgs&);
        const char* key;
    } cases[] = {
        {[](const FacilityArgs& f) { return f.flag("bad").ok(); }, "bad"},
        {[](const FacilityArgs& f) { return f.text("absent").ok(); }, "absent"},
        {[](const FacilityArgs& f) { return f.optional_text("bad").ok(); }, "bad"},
        {[](const FacilityArgs& f) { return f.number("paths").ok(); }, "paths"},
        {[](const FacilityArgs& f) { return f.texts("mixed").ok(); }, "mixed"},
        {[](const FacilityArgs& f) { return f.filters("paths").ok(); }, "paths"},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.read_ok(a)) << c.key;
    auto err = a.text("absent");
    ASSERT_FALSE(err.ok());
    // rfind from position 0 can match only at the start, so the prefix is fixed and the reason
    // after the colon is left open.
    EXPECT_EQ(err.error().text.rfind("invalid args `absent` for command `plugin:dialog|open`: ", 0), 0u) << err.error().text;
    auto type = a.flag("bad");
    EXPECT_EQ(type.error().kind, ErrorKind::invalid_args);
}

}  // namespace
}  // namespace kd::shell
