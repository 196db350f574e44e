/*
 * Checks base64 text against the byte strings it stands for, in both directions. Fixed vectors pin
 * the encoder, prefixes of a growing byte string go through encoder and decoder together, and a
 * table runs each text through the three padding disciplines. The last test reads the result as a
 * byte vector instead of a string.
 */
#include "engine/common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ombrix::base64 {
namespace {

TEST(Base64, EncodesWithCanonicalPadding) {
    EXPECT_EQ(encode(std::string_view("")), "");
    EXPECT_EQ(encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(encode(std::string_view("foo")), "Zm9v");
    EXPECT_EQ(encode(std::string_view("foobar")), "Zm9vYmFy");
    // The explicit length passes exactly three bytes. They split into the six-bit values 63, 63,
    // 59 and 61, which reach the end of the alphabet: `//79`.
    EXPECT_EQ(encode(std::string_view("\xff\xfe\xfd", 3)), "//79");
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // 37 leaves 1 when divided by 3, so the lengths 0, 37 and 74 end in no padding, two signs and
    // one sign.
    for (std::size_t n = 0; n <= bytes.size(); n += 37) {
        const std::string part = bytes.substr(0, n);
        const std::string text = encode(part);
        // The bound may exceed the real size, since it sees just the text's length and not its
        // padding.
        EXPECT_LE(part.size(), decoded_size_bound(text.size()));
        EXPECT_EQ(decode_to_string(text), part);
        EXPECT_EQ(decode_to_string(text, Padding::Optional), part);
    }
}

TEST(Base64, DecodesByPaddingDiscipline) {
    // An empty optional means the text is refused under that discipline.
    struct Case {
        const char* text;
        std::optional<std::string> required;
        std::optional<std::string> optional;
        std::optional<std::string> absent;
    };
    const std::nullopt_t no = std::nullopt;
    const Case cases[] = {
        {"", "", "", ""},
        {"Zg==", "f", "f", no},
        {"Zg=", no, "f", no},
        {"Zg", no, "f", "f"},
        {"Zm8=", "fo", "fo", no},
        {"Zm8", no, "fo", "fo"},
        {"Zm9v", "foo", "foo", "foo"},
        {"Zm9v=", no, no, no},  // padding where none belongs
        {"Zm9v====", no, no, no},
        {"Z===", no, no, no},
        {"Z", no, no, no},     // a lone symbol carries no whole byte
        {"Zh==", no, no, no},  // non-zero unused bits
        {"Zm9=", no, no, no},
        {"Zm 9v", no, no, no},  // no white space inside
        {"Zm9v\n", no, no, no},
        {"Zm9v YmFy", no, no, no},
        {"Zm-_", no, no, no},  // the URL alphabet is not ours
        {"=Zm9", no, no, no},
        {"Zg==Zg==", no, no, no},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_to_string(c.text, Padding::Required), c.required);
        EXPECT_EQ(decode_to_string(c.text, Padding::Optional), c.optional);
        EXPECT_EQ(decode_to_string(c.text, Padding::Absent), c.absent);
    }
}

TEST(Base64, DecodesToBytes) {
    const auto bytes = decode("AAECAw==");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // Six symbols without their `==` are refused, so the default discipline requires padding.
    EXPECT_FALSE(decode("AAECAw"));
}

}  // namespace
}  // namespace ombrix::base64
