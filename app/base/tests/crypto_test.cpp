/*
 * Checks digests and authentication codes against published vectors, then the text form,
 * randomness and failure path of identifiers. Results are compared as lower-case hexadecimal, so
 * the hex conversion is tested along with them. Each HMAC vector also goes through verification
 * three times: with the right code, with a changed one and with a shortened one. The source of
 * random bytes can be passed in, which lets the last test make it fail.
 */
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/UUID.h"
#include "app/base/crypto.h"
#include "platform/error.h"

namespace {

using namespace ombrix;

std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t count) {
    return std::vector<std::uint8_t>(count, byte);
}

TEST(Crypto, SHA256Vectors) {
    EXPECT_EQ(crypto::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This text is 56 bytes long. With SHA-256's one padding byte and 8-byte length it comes to
    // 65, one more than a block, so a second block has to be processed.
    EXPECT_EQ(crypto::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, HMACSHA256MatchesRFC4231) {
    std::vector<std::uint8_t> key4;
    for (std::uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
    const std::string bigKeyData =
        "This is a test using a larger than block-size key and a larger than block-size data. "
        "The key needs to be hashed before being used by the HMAC algorithm.";
    // The keys are 20, 4, 25 and 131 bytes long, on both sides of SHA-256's 64-byte block. HMAC
    // hashes a key longer than a block before using it, which cases 6 and 7 exercise.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key, data;
        const char* mac;
    } cases[] = {
        {"1",
         repeat(0x0b, 20),
         {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2",
         {'J', 'e', 'f', 'e'},
         [] {
             // Going through a std::string leaves out the literal's terminating null, which would
             // otherwise become part of the message and change the code.
             const std::string s = "what do ya want for nothing?";
             return std::vector<std::uint8_t>(s.begin(), s.end());
         }(),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", repeat(0xaa, 131),
         [] {
             const std::string s = "Test Using Larger Than Block-Size Key - Hash Key First";
             return std::vector<std::uint8_t>(s.begin(), s.end());
         }(),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeat(0xaa, 131), std::vector<std::uint8_t>(bigKeyData.begin(), bigKeyData.end()),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const crypto::Digest code = crypto::hmacSHA256(c.key, c.data);
        EXPECT_EQ(crypto::hex(code), c.mac);
        EXPECT_TRUE(crypto::isValidHMAC(code, c.key, c.data));
        crypto::Digest flipped = code;
        // Flipping the lowest bit of the last byte shows that the comparison reaches the end. The
        // 31-byte code below matches in all its bytes and is refused for its length.
        flipped[31] ^= 1;
        EXPECT_FALSE(crypto::isValidHMAC(flipped, c.key, c.data));
        EXPECT_FALSE(crypto::isValidHMAC(std::span(code).first(31), c.key, c.data));
    }
}

TEST(Crypto, ConstantTimeEqualComparesLengthAndBytes) {
    // `c` differs from `a` in the last byte only, and `d` is the start of `a`, so neither a
    // matching beginning nor a shorter match may pass for equality.
    const std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
    EXPECT_TRUE(crypto::constantTimeEqual(a, b));
    EXPECT_FALSE(crypto::constantTimeEqual(a, c));
    EXPECT_FALSE(crypto::constantTimeEqual(a, d));
    EXPECT_TRUE(crypto::constantTimeEqual({}, {}));
}

TEST(UUID, TextIsUpperCaseAndParsesInEitherCase) {
    const auto id = UUID::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(UUID::parse(id->uuidString()), id);
    EXPECT_EQ(UUID::parse("0F8fAD5B-d9cb-469F-A165-70867728950e"), id);
    // The bad texts are an empty one, one digit too few, a missing hyphen made up for by an extra
    // digit, braces, a letter past "f", a hyphen one place late, and white space at either end.
    // The third and the sixth have the right length of 36, so length alone cannot decide.
    for (const char* bad :
         {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e0",
          "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950g",
          "0f8fad5b-d9cb-469fa-165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e\n",
          " 0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UUID::parse(bad));
    }
}

TEST(UUID, RandomIsVersion4AndFresh) {
    std::set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = UUID::random().uuidString();
        // Two groups and two hyphens, 8 + 1 + 4 + 1 = 14 characters, come before the version
        // digit.
        EXPECT_EQ(text[14], '4');
        // Index 19 opens the fourth group. The top two bits of that digit are fixed at 10, which
        // leaves 8, 9, A and B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        seen.insert(*UUID::parse(text));
    }
    // The set drops duplicates, so a single repeat would leave fewer than 100.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ARandomSourceFailureIsAnError) {
    // Behaves like a system call that fails: it returns -1, sets errno and writes no bytes.
    const auto failing = [](void*, std::size_t, unsigned int) -> ssize_t {
        errno = EIO;
        return -1;
    };
    try {
        (void)UUID::random(failing);
        FAIL() << "a UUID came from a failed source";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "A unique identifier could not be generated.");
    }
}

}  // namespace
