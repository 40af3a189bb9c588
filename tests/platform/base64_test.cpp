/*
 * Checks base64 encoding against known texts, then decoding by round trip and by a table of
 * malformed inputs. The decoder takes only canonical text: padding is compulsory, whitespace is
 * refused and unused bits must be zero.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/base64.h"

using namespace kd;

namespace {

// Folds success and failure into one string, so a single table can hold both.
std::string outcome(const Result<std::string>& r) { return r.ok() ? "ok:" + *r : "err:" + r.error().text; }

}  // namespace

TEST(Base64, encodes_the_standard_alphabet_with_padding_and_no_line_breaks) {
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which reach the last two
    // symbols of the alphabet. The pair of zero bytes needs an explicit length, or the string
    // would end at the first.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"\xfb\xff\xbf", "+/+/"}, {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(base64_encode(in), want) << want;
    std::string long_input(200, 'x');
    auto long_text = base64_encode(long_input);
    EXPECT_EQ(long_text.size(), base64_encoded_len(long_input.size()));
    EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST(Base64, decoding_round_trips_random_bytes_of_every_tail_length) {
    std::mt19937 rng(3);
    // Lengths 0 to 39 cover all three remainders modulo 3, and the fixed seed repeats the same
    // bytes on each run.
    for (std::size_t n = 0; n < 40; ++n) {
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        auto back = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(back.ok()) << n << ": " << back.error().text;
        EXPECT_EQ(*back, bytes) << n;
    }
}

TEST(Base64, decoding_is_strict_and_names_each_fault) {
    // The symbol in a message is the byte's decimal value, 10 for a newline and 61 for "=". In
    // "QR==" the R stands for 17, binary 010001; one byte uses only its top two bits, and the
    // other four are not zero, so it is refused where Q, 010000, is accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"QQ==", "ok:A"},
        {"QUI=", "ok:AB"},
        {"QQ", "err:Invalid padding"},
        {"QQ=", "err:Invalid padding"},
        {"QUI", "err:Invalid padding"},
        {"QQ==\n", "err:Invalid symbol 10, offset 4."},
        {"QUJD\nREVG", "err:Invalid symbol 10, offset 4."},
        {"QU JD", "err:Invalid symbol 32, offset 2."},
        {"Q", "err:Invalid input length: 1"},
        {"QUJDR", "err:Invalid input length: 5"},
        {"QUJD=", "err:Invalid symbol 61, offset 4."},
        {"=QQQ", "err:Invalid symbol 61, offset 0."},
        {"Q=QQ", "err:Invalid symbol 61, offset 1."},
        {"QQ=Q", "err:Invalid symbol 61, offset 2."},
        {"QQ==QUJD", "err:Invalid symbol 61, offset 2."},
        {"QR==", "err:Invalid last symbol 82, offset 1."},
        {"QUJ=", "err:Invalid last symbol 74, offset 2."},
        {"QU-D", "err:Invalid symbol 45, offset 2."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(outcome(base64_decode(in)), want) << in;
}
