#include <gtest/gtest.h>

#include "pty/pty.h"

using namespace kd;

namespace {

std::string decode_in_pieces(std::string_view bytes, std::vector<std::size_t> cuts) {
    Utf8StreamDecoder d;
    std::string out;
    std::size_t at = 0;
    for (auto cut : cuts) {
        out += d.feed(bytes.substr(at, cut - at));
        at = cut;
    }
    out += d.feed(bytes.substr(at));
    out += d.finish();
    return out;
}

}  // namespace

TEST(Utf8StreamDecoder, a_character_split_at_any_byte_arrives_whole) {
    const std::string text = "echo ĐƯỢC — tiếng Việt 😀";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        EXPECT_EQ(decode_in_pieces(text, {cut}), text) << "cut at " << cut;
    }
    // One byte at a time.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    EXPECT_EQ(decode_in_pieces(text, every), text);
}

TEST(Utf8StreamDecoder, invalid_bytes_still_become_replacement_characters) {
    struct Case {
        std::string bytes;
        std::vector<std::size_t> cuts;
        std::string want;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"a\xFF" "b", {}, "a" + fffd + "b"},
        {"a\xFF" "b", {2}, "a" + fffd + "b"},
        {"\xC3", {}, fffd},                       // cut off by the end of the stream
        {"x\xE1\xBA", {}, "x" + fffd},            // a three-byte character missing its last byte
        {"\xC3" "A", {1}, fffd + "A"},            // a lead byte followed by no continuation
        {"\x80\x80", {1}, fffd + fffd},           // stray continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(decode_in_pieces(c.bytes, c.cuts), c.want);
}
