/*
 * Covers validation, control characters, code point counting and repair of UTF-8 text. Tables of
 * valid and broken sequences give the exact offset that `first_invalid` reports and the exact text
 * that `replacing_invalid` produces. Most cases sit at the edges of the encoding, where a looser
 * decoder would accept them.
 */
#include "engine/common/utf8.h"

#include <gtest/gtest.h>

namespace ombrix::utf8 {
namespace {

TEST(Utf8, FindsTheOffendingByte) {
    struct Case {
        std::string_view text;
        std::optional<std::size_t> bad;
    };
    // The offset is that of the byte that breaks the sequence, not of its lead: `(` at 2 after two
    // good bytes. A text that ends too early reports its own length, 4 in the last row.
    const Case cases[] = {
        {"", std::nullopt},
        {"plain", std::nullopt},
        {"é中😀\xf4\x8f\xbf\xbf", std::nullopt},
        {"a\x80", 1},             // continuation without a lead
        {"\xc0\xaf", 0},          // overlong lead
        {"\xe0\x80\x80", 1},      // overlong three-byte form
        {"\xed\xa0\x80", 1},      // surrogate
        {"\xf4\x90\x80\x80", 1},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xe4\xb8(", 2},
        {"ok\xe4\xb8", 4},  // ends inside a sequence
    };
    for (const Case& c : cases) {
        // Printing through gtest keeps the broken bytes readable in a failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(first_invalid(c.text), c.bad);
    }
}

TEST(Utf8, TreatsC0DelAndC1AsControls) {
    EXPECT_TRUE(is_control(0x00));
    EXPECT_TRUE(is_control(0x1F));
    EXPECT_FALSE(is_control(0x20));
    EXPECT_TRUE(is_control(0x7F));
    EXPECT_TRUE(is_control(0x9F));
    EXPECT_FALSE(is_control(0xA0));
    // C2 85 encodes U+0085, a control; C2 A0 below is U+00A0, just past that range. The literals
    // are split because `b` would extend the hex escape.
    EXPECT_TRUE(
        has_control("a\xc2\x85"
                    "b"));
    EXPECT_FALSE(
        has_control("a\xc2\xa0"
                    "b"));
    EXPECT_EQ(strip_controls("a\x07"
                             "b\xc2\x9b"
                             "c\x7f"),
              "abc");
}

TEST(Utf8, CountsAndCutsByCodePoint) {
    // Ten bytes hold these four characters, of one, two, three and four bytes.
    EXPECT_EQ(char_count("aé中😀"), 4u);
    EXPECT_EQ(truncate_chars("aé中😀", 3), "aé中");
    EXPECT_EQ(truncate_chars("ab", 5), "ab");
    std::string out;
    for (const char32_t c : {U'a', U'é', U'中', U'😀'}) append(out, c);
    EXPECT_EQ(out, "aé中😀");
}

TEST(Utf8, ReplacesEachInvalidSequenceOnce) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a\xC3\xA9", "a\xC3\xA9"},  // valid text unchanged
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},                                   // a byte that starts nothing
        {"\xE4\xB8z", "\uFFFDz"},                // a cut sequence is one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate: no well-formed start
        {"\xF0\x9F\x98", "\uFFFD"},              // cut at the end of the text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string got = replacing_invalid(c.in);
        EXPECT_EQ(got, c.out);
        // Repaired text must itself pass validation.
        EXPECT_TRUE(is_valid(got));
    }
}

}  // namespace
}  // namespace ombrix::utf8
