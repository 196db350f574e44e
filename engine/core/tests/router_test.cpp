/*
 * Feeds byte strings to model::Scanner and checks how it sorts them into text, graphics commands
 * and cell size queries. Segments are rendered back into one string, so a routing mistake shows up
 * as a plain text difference. The scanner keeps its state between split calls, which is why the
 * tests also cut the input in two and expect the same rendering. The passes_through shortcut is
 * held to the same standard: when it accepts an input, a full split must return that input
 * unchanged.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/router.h"

namespace {

using namespace ombrix;

// Renders segments as text: plain bytes, [G:body] for commands and [Q] for the query.
std::string render(const std::vector<graphics::Segment>& segs) {
    // Neighbouring text segments run together here, so two splits that differ just in where text
    // was divided render alike.
    std::string out;
    for (const auto& s : segs) {
        if (auto* t = std::get_if<graphics::Text>(&s)) out += t->bytes;
        if (auto* c = std::get_if<graphics::Command>(&s)) out += "[G:" + c->body + "]";
        if (std::holds_alternative<graphics::CellSizeQuery>(s)) out += "[Q]";
    }
    return out;
}

std::string split_whole(std::string_view in) {
    model::Scanner s;
    std::vector<graphics::Segment> out;
    s.split(in, out);
    return render(out);
}

// Fed in two pieces at every cut: the result never depends on where chunks end.
void expect_same_at_every_cut(std::string_view in, const std::string& expected) {
    // The cut goes up to and including in.size(), so an empty first piece and an empty last piece
    // are both tried; a 6-byte input gives 7 cuts.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
        // A new scanner for each cut, because an unfinished sequence from one round would
        // otherwise leak into the next.
        model::Scanner s;
        std::vector<graphics::Segment> out;
        s.split(in.substr(0, cut), out);
        s.split(in.substr(cut), out);
        EXPECT_EQ(render(out), expected) << "cut at " << cut;
    }
}

// Only the exact bytes ESC [ 16 t become a query; a leading zero, an extra semicolon or the
// one-byte 0x9b introducer leave the text as it was. Of two ESC bytes in a row one is dropped.
// Inside a command, 0x18 discards it together with itself, while ESC followed by anything but a
// backslash discards the command and goes on as text.
TEST(Scanner, RoutesQueriesAndGraphicsCommands) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\x1b[16tb", "a[Q]b"},
        {"\x1b[15t", "\x1b[15t"},
        {"\x1b[16;t", "\x1b[16;t"},
        {"\x1b[016t", "\x1b[016t"},
        {"\x9b"
         "16t",
         "\x9b"
         "16t"},
        {"\x1b\x1b[16t", "[Q]"},
        {"\x1b\x1bx", "\x1bx"},
        {"x\x1b_Gf=24;AAAA\x1b\\y", "x[G:f=24;AAAA]y"},
        {"\x1b_G\x1b\\", "[G:]"},
        {"\x1b_xy\x1b\\", ""},
        {"\x1b_\x1b\\", ""},
        {"\x1b_Gab\x18z", "z"},
        {"\x1b_Gab\x1bxq", "\x1bxq"},
        {"\x1b[1\x1b[16t", "\x1b[1[Q]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(split_whole(c.in), c.out);
        expect_same_at_every_cut(c.in, c.out);
    }
}

TEST(Scanner, FastPathAgreesWithTheFullProcedure) {
    const std::string inputs[] = {
        "plain text\r\n", "\x1b[1mbold\x1b[0m",
        "\x1b[16t",       "tail\x1b",
        "\x1b[",          "\x1b[1",
        "\x1b[16",        "\x1b[17t",
        "\x1b[1x",        "\x1b_G\x1b\\",
        "\x1b\x1b",       "\x1b]0;t\x07",
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in);
        model::Scanner s;
        // A refusal is not checked here, since the shortcut may decline harmless input; accepting
        // input that split would change is the error.
        if (s.passes_through(in)) {
            EXPECT_EQ(split_whole(in), in);
            std::vector<graphics::Segment> out;
            s.split(in, out);
            EXPECT_EQ(s.state(), model::Scanner::State::Ground);
        }
    }
    // These pin the answers themselves: complete sequences pass, but a chunk ending inside an
    // escape must be refused because its meaning depends on the next chunk.
    model::Scanner s;
    EXPECT_TRUE(s.passes_through("\x1b[1mbold\x1b[0m\x1b[17t"));
    EXPECT_FALSE(s.passes_through("x\x1b[16"));
    EXPECT_FALSE(s.passes_through("x\x1b"));
    EXPECT_FALSE(s.passes_through("\x1b_G"));
}

TEST(Scanner, OverlongCommandVanishesWhole) {
    // The G counts towards the limit: G plus this body is exactly apc_limit bytes and is kept, and
    // one more byte drops the whole command without leaking any of it as text.
    const std::string body(model::Scanner::apc_limit - 1, 'a');
    EXPECT_EQ(split_whole("\x1b_G" + body + "\x1b\\").size(),
              4 + body.size());  // "[G:" + body + "]"
    EXPECT_EQ(split_whole("\x1b_G" + body + "b\x1b\\ok"), "ok");
}

// Random strings over the bytes that matter: the fast path, when it is taken, and every way of
// cutting the input into two chunks give what the whole input gives.
TEST(Scanner, RandomInputsAgreeAcrossPathsAndCuts) {
    const char alphabet[] = {'\x1b', '[', '1', '6', 't', '_', 'G', '\\', 'x', '\x18', ';'};
    // The fixed seed gives the same 3000 inputs on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i)
            in += alphabet[rng() % sizeof alphabet];
        SCOPED_TRACE(testing::PrintToString(in));
        const std::string whole = split_whole(in);
        model::Scanner fresh;
        if (fresh.passes_through(in)) {
            EXPECT_EQ(whole, in);
        }
        // Taking the remainder by size + 1 lets the cut fall at either end as well as inside.
        const std::size_t cut = rng() % (in.size() + 1);
        model::Scanner s;
        std::vector<graphics::Segment> out;
        s.split(in.substr(0, cut), out);
        s.split(in.substr(cut), out);
        ASSERT_EQ(render(out), whole) << "cut at " << cut;
    }
}

}  // namespace
