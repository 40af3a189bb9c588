/*
 * Checks how a user's text and attachments become the content blocks sent to the agent.
 * assemble_prompt puts the text first, adds a block for each attachment it can deliver, gathers
 * the others into one closing note, and builds the row that records the user's message. Whether an
 * attachment is delivered depends on its normalized MIME type, its decoded bytes and the agent's
 * image support. The remaining tests cover that normalization and the reading of attachments from
 * JSON, including its error texts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp/prompt.h"

namespace kd {
namespace {

// Parameters after the semicolon are cut, surrounding spaces trimmed and letters lowered, so "
// Text/Plain ; charset=UTF-8" compares equal to "text/plain". An empty type stays empty.
TEST(NormalizeMime, keeps_the_essence) {
    EXPECT_EQ(normalize_mime(" Text/Plain ; charset=UTF-8"), "text/plain");
    EXPECT_EQ(normalize_mime("IMAGE/PNG"), "image/png");
    EXPECT_EQ(normalize_mime(""), "");
}

TEST(PromptAssembly, classifies_attachments_and_records_the_user_message) {
    // images says whether the agent accepts images, dropped lists "name (mime)" in input order,
    // and an empty row_text means that no user row is produced.
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> display;
        std::vector<PromptAttachment> attachments;
        bool images;
        std::vector<std::string> block_types;  // "text" / "image"
        std::vector<std::string> dropped;
        std::optional<std::string> row_text;
    };
    const std::string png = "iVBORw0KGgo=";
    const std::string hello = "aGVsbG8=";  // "hello"
    const std::string not_utf8 = "/w==";   // 0xFF
    // The row text is the display text unless blank, then the typed text unless blank, then the
    // trimmed attachment names joined by commas. If the names are blank too there is no row,
    // though the image is still sent. SVG counts as text, so it needs no image support, while text
    // that is not valid base64 or UTF-8 is dropped.
    std::vector<Case> cases = {
        {"empty", "", std::nullopt, {}, true, {"text"}, {}, std::nullopt},
        {"names when no text", "", std::nullopt, {{" a.png ", "image/png", png}, {"b.txt", "text/plain", hello}}, true,
         {"text", "image", "text"}, {}, "\xF0\x9F\x93\x8E a.png, b.txt"},
        {"blank display text", "real", std::string("   "), {}, true, {"text"}, {}, "real"},
        {"display text wins", "sent", std::string("shown"), {{"a.png", "image/png", png}}, true, {"text", "image"}, {},
         "shown"},
        {"mixed-case text type", "t", std::nullopt, {{"n.txt", "Text/Plain; charset=utf-8", hello}}, true,
         {"text", "text"}, {}, "t"},
        {"svg is text", "t", std::nullopt, {{"i.svg", "image/svg+xml", hello}}, true, {"text", "text"}, {}, "t"},
        {"image without the capability", "t", std::nullopt, {{"a.png", "image/png", png}}, false, {"text", "text"},
         {"a.png (image/png)"}, "t"},
        {"pdf never", "t", std::nullopt, {{"d.pdf", "application/pdf", "JVBERi0="}}, true, {"text", "text"},
         {"d.pdf (application/pdf)"}, "t"},
        {"json not utf-8", "t", std::nullopt, {{"x.json", "application/json", not_utf8}}, true, {"text", "text"},
         {"x.json (application/json)"}, "t"},
        {"bad base64 and a pdf", "t", std::nullopt,
         {{"c.csv", "text/csv", "not base64!"}, {"d.pdf", "application/pdf", "JVBERi0="}}, true, {"text", "text"},
         {"c.csv (text/csv)", "d.pdf (application/pdf)"}, "t"},
        {"blank names only", " ", std::nullopt, {{"  ", "image/png", png}}, true, {"text", "image"}, {}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = assemble_prompt(c.text, c.display, c.attachments, "s1", c.images);
        std::vector<std::string> types;
        for (auto& b : p.blocks) types.push_back(b["type"]);
        EXPECT_EQ(types, c.block_types);
        // The text block is there even for an empty prompt; stopping here keeps the index below in
        // range.
        ASSERT_FALSE(p.blocks.empty());
        EXPECT_EQ(p.blocks[0]["text"], c.text);
        EXPECT_EQ(p.dropped, c.dropped);
        if (!c.dropped.empty()) {
            // rfind with position 0 yields 0 only when the note starts with this text. The count
            // covers all dropped attachments, so two of them still give a single note, as in the
            // bad base64 and pdf case.
            EXPECT_EQ(p.blocks.back()["text"].get<std::string>().rfind(
                          "[kelvra] " + std::to_string(c.dropped.size()) + " attachment(s) could not be delivered", 0),
                      0u);
        }
        // Stops on a mismatch, so the row is dereferenced below only when both sides have one.
        ASSERT_EQ(p.user_row.has_value(), c.row_text.has_value());
        if (c.row_text) {
            EXPECT_EQ(p.user_row->dump(),
                      Json({{"sessionId", "s1"},
                            {"update", {{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", *c.row_text}}}}}})
                          .dump());
        }
    }
}

// Four attachments give four blocks: the typed text, the decoded text file, the image, and one
// note for the two dropped files. Json keeps insertion order, so the dumps pin the order of the
// members as well.
TEST(PromptAssembly, writes_the_blocks_and_the_note_exactly) {
    auto p = assemble_prompt("q", std::nullopt,
                             {{"n.txt", "text/plain", "aGVsbG8="}, {"a.png", "image/png", "iVBORw0KGgo="},
                              {"d.pdf", "application/pdf", "JVBERi0="}, {"e.zip", "application/zip", "UEs="}},
                             "s", true);
    ASSERT_EQ(p.blocks.size(), 4u);
    EXPECT_EQ(p.blocks[1].dump(), R"({"type":"text","text":"Attached file \"n.txt\" (text/plain):\n\nhello"})");
    // The image's base64 goes through unchanged, whereas the text file above is decoded and given
    // a heading.
    EXPECT_EQ(p.blocks[2].dump(), R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"})");
    EXPECT_EQ(p.blocks[3]["text"],
              "[kelvra] 2 attachment(s) could not be delivered to the agent and were not included: d.pdf "
              "(application/pdf), e.zip (application/zip). Let the user know you cannot access them.");
    EXPECT_EQ(dropped_attachments_line(p.dropped),
              "[attachments] dropped 2 undeliverable attachment(s): d.pdf (application/pdf), e.zip (application/zip)");
}

// Null reads as no attachments. An entry may be an object or an array in the order name, mime,
// base64; other shapes, missing members and wrong types give an error that names the problem.
TEST(PromptAttachments, reading_names_the_missing_or_mistyped_member) {
    EXPECT_TRUE(read_prompt_attachments(Json(nullptr))->empty());
    EXPECT_EQ(read_prompt_attachments(Json::parse(R"([{"name":"a","mime":"b"}])")).error().text,
              "missing field `base64`");
    EXPECT_EQ(read_prompt_attachments(Json::parse(R"([{"name":"a","mime":1,"base64":""}])")).error().text,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_prompt_attachments(Json::parse(R"(["x"])")).error().text,
              "invalid type: string \"x\", expected struct PromptAttachment");
    EXPECT_EQ(read_prompt_attachments(Json::parse(R"([["n","m","b"]])"))->at(0).base64, "b");
}

}  // namespace
}  // namespace kd
