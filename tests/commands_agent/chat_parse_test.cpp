// The readers of the agent CLI's one-shot output, as tables of printed text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/chat.h"

namespace kd {
namespace {

// Feeds literal output text to the chat parsers and compares what comes back with expected JSON
// text. Small helpers turn a parser's result into compact JSON, so one string comparison covers
// the number of items, their order, their fields and which optional fields are missing. Key order
// counts too, since the dumps are compared as text. The tables are walked with EXPECT checks, so
// one failing row does not hide the rows after it, and each failure prints the input that caused
// it. No state is shared, so the tests can run in any order.
std::string entries(std::string_view output) {
    Json out = Json::array();
    for (auto& e : parse_session_list(output)) out.push_back(session_entry_json(e));
    return out.dump();
}

// A header line opens an entry and the next non-blank line holds its details, split at the bars.
// The first part is the time, the last the version, the one before it the message count, and
// whatever lies between is the summary. So "now | x | y | z | 2 msgs | 1.0" gives count 2 and
// summary "x | y | z".
TEST(ChatSessions, listing_lines_become_entries) {
    struct Case {
        std::string output, expected;
    };
    // The count is the first run of digits: "1,234 messages" gives 1 and "about 40 msgs" gives 40.
    // With no digits, or a number too large to hold, the count is left out and the entry stays. A
    // header directly after another header serves as the first one's details and still opens its
    // own entry. Repeated ids are not merged.
    const std::vector<Case> cases = {
        {"Chat SessionId: abc\n3 hours ago | Fix the build | 12 messages | 1.4.2\n",
         R"([{"sessionId":"abc","summary":"Fix the build","relativeTime":"3 hours ago","messageCount":12,"version":"1.4.2"}])"},
        {"Chat SessionId: abc\n\n  \nyesterday | a | 3 msgs | 1.0.0\r\n",
         R"([{"sessionId":"abc","summary":"a","relativeTime":"yesterday","messageCount":3,"version":"1.0.0"}])"},
        {"Chat SessionId: a\nnow | 7 msgs | 1.0\n", R"([{"sessionId":"a","relativeTime":"now","messageCount":7,"version":"1.0"}])"},
        {"Chat SessionId: a\nnow | 1.0\n", R"([{"sessionId":"a","relativeTime":"now","version":"1.0"}])"},
        {"Chat SessionId: a\nnow\n", R"([{"sessionId":"a","relativeTime":"now"}])"},
        {"Chat SessionId: a\nnow | x | y | z | 2 msgs | 1.0\n",
         R"([{"sessionId":"a","summary":"x | y | z","relativeTime":"now","messageCount":2,"version":"1.0"}])"},
        {"Chat SessionId: a\nnow | s | 1,234 messages | 1.0\n",
         R"([{"sessionId":"a","summary":"s","relativeTime":"now","messageCount":1,"version":"1.0"}])"},
        {"Chat SessionId: a\nnow | s | about 40 msgs | 1.0\n",
         R"([{"sessionId":"a","summary":"s","relativeTime":"now","messageCount":40,"version":"1.0"}])"},
        {"Chat SessionId: a\nnow | s | many | 1.0\n", R"([{"sessionId":"a","summary":"s","relativeTime":"now","version":"1.0"}])"},
        {"Chat SessionId: a\nnow | s | 99999999999999999999 msgs | 1.0\n",
         R"([{"sessionId":"a","summary":"s","relativeTime":"now","version":"1.0"}])"},
        {"Chat SessionId:    \nnow | 1.0\n", "[]"},
        {"Chat SessionId: a\nChat SessionId: b\n", R"([{"sessionId":"a","relativeTime":"Chat SessionId: b"},{"sessionId":"b"}])"},
        {"\x1b[1mChat SessionId:\x1b[0m \x1b[33mabc\x1b[0m\n  now | 1.0\n", R"([{"sessionId":"abc","relativeTime":"now","version":"1.0"}])"},
        {"Chat SessionId: a\nnow\nChat SessionId: a\nlater\n",
         R"([{"sessionId":"a","relativeTime":"now"},{"sessionId":"a","relativeTime":"later"}])"},
        {"No saved chat sessions for this directory.\n", "[]"},
        {"chat sessionid: a\nnow\n", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(entries(c.output), c.expected) << c.output;
}

// Dropping starts at the escape character and runs through the first letter or tilde, so
// "\x1b[1;32m" ends at its m. A sequence cut off by the end of the text is dropped whole.
TEST(ChatSessions, escape_sequences_are_dropped_to_their_end) {
    EXPECT_EQ(strip_ansi("a\x1b[1;32mb\x1b[0mc"), "abc");
    EXPECT_EQ(strip_ansi("x\x1b[2~y"), "xy");
    EXPECT_EQ(strip_ansi("x\x1b]0;title"), "xitle");  // ends at the first letter
    EXPECT_EQ(strip_ansi("keep\x1b[12"), "keep");
    EXPECT_EQ(strip_ansi("Tiếng Việt"), "Tiếng Việt");
}

std::string suggestions(std::string_view answer) {
    Json out = Json::array();
    // Each inner brace pair starts with a string, so nlohmann/json builds an object here and not
    // an array of arrays.
    for (auto& s : find_suggestions(answer)) out.push_back({{"title", s.title}, {"prompt", s.prompt}});
    return out.dump();
}

// Bracketed candidates are tried from left to right, and one that is not JSON or leaves no
// suggestion is passed over. When an outer array fails, the arrays inside it still get their turn,
// which is how the nested row finds its item.
TEST(ChatSuggestions, the_first_usable_array_wins) {
    struct Case {
        std::string answer, expected;
    };
    // A blank prompt drops only its own item, but an item of the wrong shape, such as the 7,
    // spoils the whole array. An empty title is filled from the prompt, cut here to its first six
    // words, while a missing title key is a wrong shape.
    const std::vector<Case> cases = {
        {R"([{"title":" A ","prompt":" do a "}])", R"([{"title":"A","prompt":"do a"}])"},
        {R"([{"title":"","prompt":"Write unit tests for the parser module and run them all"}])",
         R"([{"title":"Write unit tests for the parser","prompt":"Write unit tests for the parser module and run them all"}])"},
        {R"([{"title":"T","prompt":"  "},{"title":"","prompt":"ok"}])", R"([{"title":"ok","prompt":"ok"}])"},
        {R"(I used [fs_read] first: [{"title":"T","prompt":"p"}])", R"([{"title":"T","prompt":"p"}])"},
        {"\x1b[32m[{\"title\":\"T\",\"prompt\":\"p [x]\"}]\x1b[0m", R"([{"title":"T","prompt":"p [x]"}])"},
        {R"([{"title":"T","prompt":"  "}] then [{"title":"U","prompt":"q"}])", R"([{"title":"U","prompt":"q"}])"},
        {R"([[{"title":"in","prompt":"nested"}], 5])", R"([{"title":"in","prompt":"nested"}])"},
        {R"([{"title":"T","prompt":"p"}, 7])", "[]"},
        {R"([{"prompt":"p"}])", "[]"},
        {R"([{"title":"T"}])", "[]"},
        {R"([{"title":"T","prompt":"p","prompt":"q"}])", "[]"},
        {R"([{"title":5,"prompt":"p"}])", "[]"},
        {R"([["T","p"]])", R"([{"title":"T","prompt":"p"}])"},
        {R"([{"title":"T","prompt":"p","extra":1}])", R"([{"title":"T","prompt":"p"}])"},
        {"no json here", "[]"},
        {R"([{"title":"T","prompt":"never closed")", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(suggestions(c.answer), c.expected) << c.answer;
}

// Reading starts at the first opening brace, and a later object is not tried when the first one
// fails to parse. A model with an empty id is dropped, and a missing or empty name falls back to
// the id.
TEST(ChatModels, the_first_object_of_the_output_is_read) {
    struct Case {
        std::string output, models, default_id;
    };
    const std::vector<Case> cases = {
        {"loading models...\n{\"models\":[{\"model_id\":\"a\",\"model_name\":\"A\",\"description\":\"has } brace\"}],"
         "\"default_model\":\"a\"}\n",
         R"([{"id":"a","name":"A","description":"has } brace"}])", "a"},
        {R"({"models":[{"model_id":"a"},{"model_id":"","model_name":"gone"},{"model_id":"b","model_name":"","description":""}]})",
         R"([{"id":"a","name":"a"},{"id":"b","name":"b"}])", ""},
        {"{not json} {\"models\":[{\"model_id\":\"a\"}],\"default_model\":\"a\"}", "[]", ""},
        {R"({"models":"none","default_model":""})", "[]", ""},
        {"[1,2]", "[]", ""},
        {"", "[]", ""},
    };
    for (const auto& c : cases) {
        auto list = parse_model_list(c.output);
        Json models = Json::array();
        for (auto& m : list.models) {
            Json j = {{"id", m.id}, {"name", m.name}};
            // Copied only when present, so a missing description shows up as a missing key.
            if (m.description) j["description"] = *m.description;
            models.push_back(j);
        }
        EXPECT_EQ(models.dump(), c.models) << c.output;
        // An absent default and an empty one both compare as "" here.
        EXPECT_EQ(list.default_id.value_or(""), c.default_id) << c.output;
    }
}

// A number is read from the front of the text, with thousands commas skipped and trailing words
// ignored. A second dot rejects the whole number, so "1.2.3" does not become 1.2.
TEST(ChatUsage, numbers_and_the_usage_answer) {
    EXPECT_EQ(parse_usage_number("1,234.5 credits"), 1234.5);
    EXPECT_EQ(parse_usage_number("  .5"), 0.5);
    EXPECT_EQ(parse_usage_number("50 covered"), 50.0);
    EXPECT_FALSE(parse_usage_number("1.2.3"));
    EXPECT_FALSE(parse_usage_number("."));
    EXPECT_FALSE(parse_usage_number("abc"));

    struct Case {
        std::string output, expected;
    };
    // The percentage is rounded and capped: 1 of 8 is 12.5 and becomes 13, 200 of 100 becomes 100.
    // A total of 0 yields no percentage. Output with no recognised field gives null.
    const std::vector<Case> cases = {
        {"Credits: (12.5 of 50)", R"({"used":12.5,"total":50.0,"percentUsed":25})"},
        {"Estimated Usage | resets on 2026-01-01 | KIRO PRO\nCredits (12.5 of 50 covered in plan)\n",
         R"({"used":12.5,"total":50.0,"plan":"KIRO PRO","resetsOn":"2026-01-01","percentUsed":25})"},
        {"CREDITS (3 OF 0)", R"({"used":3.0,"total":0.0})"},
        {"credits (200 of 100)", R"({"used":200.0,"total":100.0,"percentUsed":100})"},
        {"credits (1 of 8)", R"({"used":1.0,"total":8.0,"percentUsed":13})"},
        {"Resets on 2026-1-01 | x", "null"},
        {"estimated usage |  | Resets on 2026-02-01\nresets on 2026-02-01", R"({"resetsOn":"2026-02-01"})"},
        {"nothing useful", "null"},
    };
    for (const auto& c : cases) {
        auto u = parse_usage_output(c.output);
        // A separate step after parsing, needed before usage_json reads the struct.
        u.percent_used = usage_percent(u);
        EXPECT_EQ(usage_json(u).dump(), c.expected) << c.output;
    }
}

}  // namespace
}  // namespace kd
