/*
 * Compares `find_escape` with a slow reference scan that applies the same rule one byte at a time.
 * One test walks a pattern through chunks of 0 to 40 bytes, the other uses random chunks dense in
 * near misses. Both look for ESC followed by `]` or `[1`.
 */
#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engine/common/escape_scan.h"

namespace {

using ombrix::common::find_escape;

constexpr std::array<std::string_view, 2> follows{"]", "[1"};

// The plain reading of the rule, byte by byte.
std::size_t reference(std::string_view bytes, std::size_t from) {
    for (std::size_t at = from; at < bytes.size(); ++at) {
        if (bytes[at] != 0x1b) continue;
        const std::string_view rest = bytes.substr(at + 1);
        // Near the end `rest` is shorter than the pattern, so a cut `ESC [` does not match.
        if (rest.starts_with(']') || rest.starts_with("[1")) return at;
    }
    return std::string_view::npos;
}

TEST(EscapeScan, FindsTheFirstPatternAtEveryPositionOfABlock) {
    // Every place a two-byte pattern can sit relative to the sixteen-byte blocks, the chunk's
    // end included, where only part of it fits.
    for (std::size_t size = 0; size <= 40; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            SCOPED_TRACE(std::to_string(size) + " bytes, ESC at " + std::to_string(at));
            std::string chunk(size, '\x1b');
            // The filler repeats `ESC [` without a `1`, so a scan that checks too few bytes stops
            // early.
            for (std::size_t i = 0; i < size; ++i) chunk[i] = i % 2 ? '[' : '\x1b';
            chunk[at] = '\x1b';
            if (at + 1 < size) chunk[at + 1] = '[';
            if (at + 2 < size) chunk[at + 2] = '1';
            // Starting at `at + 1` must skip the pattern planted at `at`.
            for (std::size_t from : {std::size_t{0}, at, at + 1}) {
                EXPECT_EQ(find_escape(chunk, from, follows), reference(chunk, from));
            }
        }
    }
}

TEST(EscapeScan, AgreesWithTheByteByByteRuleOnRandomOutput) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(7);
    const std::string alphabet = "\x1b\x1b\x1b[[1]a";
    for (int round = 0; round < 20000; ++round) {
        std::string chunk(random() % 70, 'a');
        for (char& c : chunk) c = alphabet[random() % alphabet.size()];
        // An empty chunk would make the remainder divide by zero.
        const std::size_t from = chunk.empty() ? 0 : random() % chunk.size();
        ASSERT_EQ(find_escape(chunk, from, follows), reference(chunk, from)) << chunk;
    }
}

}  // namespace
