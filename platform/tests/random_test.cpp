/*
 * Checks random filling with the default source and with two substitutes of the same signature,
 * which make short, interrupted and failing reads repeatable.
 */
#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/random.h"

namespace {

using namespace ombrix;

TEST(SecureRandom, FillsEveryByte) {
    std::vector<std::uint8_t> a(64), b(64);
    ASSERT_TRUE(random::fill(a));
    ASSERT_TRUE(random::fill(b));
    // Two independent 64-byte fills are equal with a chance of 1 in 2^512.
    EXPECT_NE(a, b);
}

// Odd calls deliver one byte and even calls fail with EINTR, so filling 5 bytes takes nine calls:
// five reads with four interruptions between them.
ssize_t shortReads(void* buffer, std::size_t length, unsigned int) {
    static int calls = 0;
    if (++calls % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    *static_cast<std::uint8_t*>(buffer) = 0xAB;
    return length > 0 ? 1 : 0;
}

ssize_t failing(void*, std::size_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}

TEST(SecureRandom, RetriesShortAndInterruptedReads) {
    std::vector<std::uint8_t> out(5);
    ASSERT_TRUE(random::fill(out, &shortReads));
    EXPECT_EQ(out, std::vector<std::uint8_t>(5, 0xAB));
}

TEST(SecureRandom, AFailureIsReportedAndLeavesNoBytes) {
    std::vector<std::uint8_t> out(8, 0x11);
    const auto result = random::fill(out, &failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Secure random bytes are unavailable: Function not implemented (os error 38)");
    // The buffer started as 0x11, so the zeros show that the failure path wiped it.
    EXPECT_EQ(out, std::vector<std::uint8_t>(8, 0));
}

}  // namespace
