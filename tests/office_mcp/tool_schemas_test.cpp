/*
 * Holds the tool lists of the three surfaces to their published form: how many tools there are,
 * their order, the shape of each input schema and the exact text of a few. The schemas are
 * compared as dumped text where member order matters and as values where two places must share one
 * definition. Argument checks and command building read these same schemas, so a change in order
 * or in a required list shows up in the server's behaviour too.
 */
#include "office_mcp/tool_schemas.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using namespace kd::office_mcp;

namespace {

std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["name"]);
    return out;
}

}  // namespace

TEST(ToolSchemas, each_surface_lists_its_tools_in_order_ending_with_the_same_batch) {
    struct Case {
        OfficeSurface surface;
        std::size_t count;
        std::string first;
        // Tools that take no arguments at all; their schema must still have an empty properties
        // object.
        std::vector<std::string> empty_schema;
    };
    const Case cases[] = {
        {OfficeSurface::excel, 15, "read_range", {"list_sheets", "get_selection", "get_workbook_info"}},
        {OfficeSurface::word, 20, "read_document", {"get_selection", "list_tables", "get_document_info", "delete_selection"}},
        {OfficeSurface::powerpoint, 14, "get_presentation_info", {"get_presentation_info", "get_selection"}},
    };
    for (const auto& c : cases) {
        json list = tools_for_surface(c.surface);
        // A wrong count stops the test here, before front() and back() could be called on an empty
        // list.
        ASSERT_EQ(list.size(), c.count);
        EXPECT_EQ(list.front()["name"], c.first);
        EXPECT_EQ(list.back(), tools_for_surface(OfficeSurface::excel).back());
        EXPECT_EQ(list.back()["name"], "batch");
        auto n = names(list);
        EXPECT_EQ(std::set<std::string>(n.begin(), n.end()).size(), n.size()) << "names are unique";
        for (const auto& t : list) {
            const json& s = t["inputSchema"];
            bool empty = std::find(c.empty_schema.begin(), c.empty_schema.end(), t["name"]) != c.empty_schema.end();
            if (empty) {
                EXPECT_EQ(s.dump(), R"({"type":"object","properties":{}})") << t["name"];
            }
            // A tool that requires nothing leaves the member out instead of listing no names, and
            // a required name must be declared, or callers would be asked for an argument the
            // schema never describes.
            if (s.contains("required")) {
                EXPECT_FALSE(s["required"].empty()) << t["name"];
                for (const auto& r : s["required"]) EXPECT_TRUE(s["properties"].contains(r)) << t["name"] << " " << r;
            }
            for (const auto& [_, p] : s["properties"].items()) {
                EXPECT_FALSE(p.contains("default"));
                // A property without a type yields the empty string here and passes; whole numbers
                // are to be declared as number.
                EXPECT_NE(p.value("type", ""), "integer");
            }
        }
    }
}

TEST(ToolSchemas, keys_come_in_their_documented_order) {
    json list = excel_tools();
    const json& entry = list[0];
    std::vector<std::string> keys;
    for (const auto& [k, _] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_EQ(entry["inputSchema"].dump(),
              R"({"type":"object","properties":{"range":{"type":"string","description":"A1 reference, optionally sheet-qualified (e.g. \"Sheet1!A1:B5\")."},)"
              R"("what":{"type":"string","enum":["values","formulas","text"],"description":"What to read. Defaults to \"values\"."}},"required":["range"]})");
    EXPECT_EQ(list[2]["inputSchema"]["required"].dump(), R"(["range","values"])");
}

TEST(ToolSchemas, grid_description_carries_the_multiplication_sign_as_utf8) {
    json grid = grid_schema();
    std::string d = grid["description"];
    // Counted in bytes: 17 before the sign, 2 for the sign in UTF-8 and 9 after it make 28, though
    // the text has 27 characters.
    EXPECT_EQ(d.size(), 28u);
    EXPECT_NE(d.find("\xc3\x97"), std::string::npos);
    EXPECT_EQ(grid.dump(), "{\"type\":\"array\",\"description\":\"2D array of rows \xc3\x97 columns.\",\"items\":{\"type\":\"array\",\"items\":{}}}");
    // The tools are picked by position, so reordering the Excel list breaks these two lines as
    // well.
    EXPECT_EQ(excel_tools()[2]["inputSchema"]["properties"]["values"], grid);
    EXPECT_EQ(excel_tools()[7]["inputSchema"]["properties"]["rows"], grid);
}

TEST(ToolSchemas, batch_schema_is_the_shared_one) {
    EXPECT_EQ(batch_tool_schema().dump(),
              R"({"type":"object","properties":{"commands":{"type":"array","description":"Sub-commands, each {op, ...args}. No nested batch.","items":{"type":"object"}},"continueOnError":{"type":"boolean"}},"required":["commands"]})");
}
