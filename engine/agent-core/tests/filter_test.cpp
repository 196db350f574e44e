/*
 * Checks how Filter splits a terminal byte stream into segments tagged terminal, chrome, shell or
 * program status. Table cases are fed whole, bytewise and, when short, in two pieces at each
 * possible cut, because the result must not depend on how the input is chunked. Since cuts may
 * divide terminal text, those comparisons first join neighbouring terminal segments. Further tests
 * cover length limits, state held between calls, and the two predicates that tell whether a chunk
 * or an OSC body needs the filter's attention.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/agent-core/chrome.h"

namespace ombrix::chrome {
namespace {

using Tag = Segment::Tag;

}  // namespace

// Stands in the namespace of Segment, outside the unnamed ones, because gtest finds PrintTo by
// argument-dependent lookup, which would not look inside an unnamed namespace.
void PrintTo(const Segment& segment, std::ostream* os) {
    // Indexed by the numeric value of the tag, so the names must keep the order of the
    // enumerators.
    static constexpr const char* names[] = {"Terminal", "Chrome", "Shell", "ProgramStatus"};
    *os << names[static_cast<int>(segment.tag)] << "(" << ::testing::PrintToString(segment.bytes)
        << ")";
}

namespace {

// These four builders keep the tables short. T takes raw bytes, escapes included; C and P take the
// payload after 771; or 7501;, while S keeps the number, as in 133;A.
Segment T(std::string bytes) {
    return Segment::terminal(std::move(bytes));
}
Segment C(std::string bytes) {
    return Segment::chrome(std::move(bytes));
}
Segment S(std::string bytes) {
    return Segment::shell(std::move(bytes));
}
Segment P(std::string bytes) {
    return Segment::program_status(std::move(bytes));
}

// Adjacent terminal segments are one run for the parser; splitting a chunk may cut a run in two.
std::vector<Segment> merged(const std::vector<Segment>& segments) {
    std::vector<Segment> out;
    for (const Segment& segment : segments) {
        // Joins terminal runs and nothing else: two shell or chrome segments in a row are separate
        // messages and must stay countable.
        if (!out.empty() && out.back().tag == Tag::Terminal && segment.tag == Tag::Terminal) {
            out.back().bytes += segment.bytes;
        } else {
            out.push_back(segment);
        }
    }
    return out;
}

// Cuts are end offsets in ascending order. For "abc" and {1} the list becomes {1, 3}, which feeds
// "a" and then "bc".
std::vector<Segment> feed_in_pieces(std::string_view input, std::vector<std::size_t> cuts) {
    Filter filter;
    std::vector<Segment> all;
    std::size_t from = 0;
    // Adds the end of the input so that the remainder after the last cut is fed too; the list is
    // taken by value for this.
    cuts.push_back(input.size());
    for (std::size_t cut : cuts) {
        for (Segment& segment : filter.feed(input.substr(from, cut - from))) {
            all.push_back(std::move(segment));
        }
        from = cut;
    }
    // Callers must pass input that ends outside a sequence, or this check fails.
    EXPECT_EQ(filter.state(), Filter::State::Ground);
    return all;
}

std::vector<Segment> feed_bytewise(std::string_view input) {
    std::vector<std::size_t> cuts;
    // Cuts at 1 to size - 1; feed_in_pieces supplies the final one.
    for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
    return feed_in_pieces(input, cuts);
}

// The whole field lists the segments of a single feed, before any merging.
struct Case {
    const char* name;
    std::string input;
    std::vector<Segment> whole;
};

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

std::vector<Case> small_cases() {
    // The 4096-byte limit counts the full sequence. A 4093-byte body with ESC ] and BEL is 2 +
    // 4093 + 1 = 4096 and passes; with the two-byte ST it is 4097 and yields nothing, as does a
    // 4094-byte body with BEL.
    const std::string status_4093 = "7501;" + repeat('x', 4093 - 5);
    const std::string status_4094 = "7501;" + repeat('x', 4094 - 5);
    // A broken sequence leaves no trace if it was being collected, but a passed one has already
    // partly reached the terminal, so a CAN is sent to cancel it: ESC ]0;t followed by ESC [m
    // gives ESC ]0;t CAN ESC [m. Bodies that end before their number is settled go to the terminal
    // unchanged. The \x9d literals are split because a hex escape would swallow the digit after
    // it.
    return {
        {"plain", "abc", {T("abc")}},
        {"title travels with the text after it",
         "ab\x1b]0;title\acd",
         {T("ab"), T("\x1b]0;title\acd")}},
        {"chrome with BEL", "\x1b]771;{}\a", {C("{}")}},
        {"chrome with ST", "\x1b]771;{}\x1b\\", {C("{}")}},
        {"empty chrome payload", "\x1b]771;\a", {C("")}},
        {"cwd", "\x1b]7;file://h/tmp\a", {S("7;file://h/tmp")}},
        {"prompt mark with ST", "x\x1b]133;A\x1b\\y", {T("x"), S("133;A"), T("y")}},
        {"announced command", "\x1b]772;bHM=\a", {S("772;bHM=")}},
        {"program status", "\x1b]7501;state=idle\a", {P("state=idle")}},
        {"program status of 4096 bytes with BEL",
         "\x1b]" + status_4093 + "\a",
         {P(status_4093.substr(5))}},
        {"program status of 4097 bytes with BEL", "\x1b]" + status_4094 + "\a", {}},
        {"program status of 4097 bytes with ST", "\x1b]" + status_4093 + "\x1b\\", {}},
        {"undecided body reaches the terminal", "\x1b]7\a", {T("\x1b]7\a")}},
        {"undecided 7501 reaches the terminal", "\x1b]7501\x1b\\", {T("\x1b]7501\x1b\\")}},
        {"empty body reaches the terminal", "\x1b]\a", {T("\x1b]\a")}},
        {"CAN abandons an intercepted OSC", "\x1b]771;{\x18x", {T("x")}},
        {"SUB abandons an intercepted OSC", "\x1b]133;A\x1ax", {T("x")}},
        {"CAN is forwarded in a passed OSC", "\x1b]0;t\x18", {T("\x1b]0;t\x18")}},
        {"ESC ends a collected body without trace", "\x1b]771;{}\x1b[2J", {T("\x1b[2J")}},
        {"ESC inside a passed body sends CAN", "\x1b]0;t\x1b[m", {T("\x1b]0;t\x18\x1b[m")}},
        {"ESC ESC drops the first", "\x1b\x1b[m", {T("\x1b[m")}},
        {"ESC ESC before an OSC", "\x1b\x1b]771;1\a", {C("1")}},
        {"C1 forms are ordinary bytes",
         "\x9d"
         "0;t\x9c",
         {T("\x9d"
            "0;t\x9c")}},
        {"other escapes pass", "\x1b[31mred\x1b(B", {T("\x1b[31mred\x1b(B")}},
        {"hyperlink passes with ST",
         "\x1b]8;;http://x\x1b\\L\x1b]8;;\x1b\\",
         {T("\x1b]8;;http://x\x1b\\L"), T("\x1b]8;;\x1b\\")}},
        {"7750 is not intercepted", "\x1b]7750;x\a", {T("\x1b]7750;x\a")}},
        {"52 is not intercepted", "\x1b]52;c;YQ==\a", {T("\x1b]52;c;YQ==\a")}},
        {"two sequences back to back", "\x1b]133;C\a\x1b]771;{}\a", {S("133;C"), C("{}")}},
    };
}

TEST(Filter, SplitsEachProtocolWholeAndAtEveryByteBoundary) {
    for (const Case& c : small_cases()) {
        SCOPED_TRACE(c.name);
        Filter filter;
        // Compared without merging, so this also fixes where one terminal segment ends and the
        // next begins.
        EXPECT_EQ(filter.feed(c.input), c.whole);
        EXPECT_EQ(filter.state(), Filter::State::Ground);
        const std::vector<Segment> expected = merged(c.whole);
        // Large bodies are covered bytewise; two-piece splits of them are quadratic.
        if (c.input.size() < 512) {
            // Cuts at 0 and at the full size feed an empty piece, which must change nothing.
            for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
                SCOPED_TRACE(cut);
                EXPECT_EQ(merged(feed_in_pieces(c.input, {cut})), expected);
            }
        }
        EXPECT_EQ(merged(feed_bytewise(c.input)), expected);
    }
}

TEST(Filter, OverlongBodiesAreCut) {
    const std::string filler = repeat('a', 70000);
    struct Long {
        const char* name;
        std::string input;
        std::vector<Segment> expected;
    };
    // The shell limit of 65536 counts the number too: 4 bytes of "133;" leave room for 65532 of
    // filler. Shell bodies are shortened, while chrome and program status are dropped whole.
    const std::vector<Long> cases = {
        {"chrome yields nothing", "\x1b]771;" + filler + "\a", {}},
        {"program status yields nothing", "\x1b]7501;" + filler + "\a", {}},
        {"shell keeps the first 65536 body bytes",
         "\x1b]133;" + filler + "\a",
         {S("133;" + filler.substr(0, 65536 - 4))}},
        {"after an overlong body the stream goes on", "\x1b]771;" + filler + "\x1b\\z", {T("z")}},
    };
    for (const Long& c : cases) {
        SCOPED_TRACE(c.name);
        Filter filter;
        EXPECT_EQ(filter.feed(c.input), c.expected);
        EXPECT_EQ(merged(feed_bytewise(c.input)), merged(c.expected));
    }
}

TEST(Filter, OverlongPassedBodyEndsInCanAndDropsTheRest) {
    const std::string input = "\x1b]8;;" + repeat('b', 200000) + "\a" + "after";
    // The limit for a passed body is 131072 bytes: 3 for "8;;" and 131069 of filler. Then comes
    // CAN, and input is discarded up to and including the terminator.
    const std::string expected = "\x1b]8;;" + repeat('b', 131069) + "\x18" + "after";
    Filter filter;
    EXPECT_EQ(merged(filter.feed(input)), std::vector<Segment>{T(expected)});
    EXPECT_EQ(merged(feed_bytewise(input)), std::vector<Segment>{T(expected)});

    // An ESC followed by anything but a backslash ends the discard and starts a new sequence.
    Filter again;
    // Same limit with a two-byte prefix: 2 + 131070 = 131072.
    const std::string restart = "\x1b]0;" + repeat('c', 140000) + "\x1b[1m\x1b]133;B\a";
    EXPECT_EQ(
        merged(again.feed(restart)),
        (std::vector<Segment>{T("\x1b]0;" + repeat('c', 131070) + "\x18\x1b[1m"), S("133;B")}));
}

TEST(Filter, HoldsPartialSequencesBetweenCalls) {
    // One filter serves the whole test, so each step relies on the state the step before left.
    Filter filter;
    // Nothing comes out yet, because 77 can still grow into 771 or 772.
    EXPECT_TRUE(filter.feed("\x1b]77").empty());
    EXPECT_EQ(filter.feed("1;{}\x1b\\"), std::vector<Segment>{C("{}")});

    // A trailing ESC is held: the next chunk decides what it starts.
    EXPECT_EQ(filter.feed("x\x1b"), std::vector<Segment>{T("x")});
    EXPECT_EQ(filter.state(), Filter::State::Escape);
    EXPECT_TRUE(filter.feed("]").empty());
    EXPECT_EQ(filter.state(), Filter::State::Collect);
    EXPECT_EQ(filter.feed("7;file:///\a"), std::vector<Segment>{S("7;file:///")});

    // A passed-through OSC reaches the terminal piece by piece.
    EXPECT_EQ(filter.feed("\x1b]2;ab"), std::vector<Segment>{T("\x1b]2;ab")});
    EXPECT_EQ(filter.feed("cd"), std::vector<Segment>{T("cd")});
    // Inside a passed OSC an ESC is held as well, since it may be the first half of ST. The
    // backslash completes it, and both bytes leave together.
    EXPECT_EQ(filter.feed("\x1b"), std::vector<Segment>{});
    EXPECT_EQ(filter.feed("\\"), std::vector<Segment>{T("\x1b\\")});
}

TEST(Filter, PassesThroughOnlyWhatFeedWouldLeaveAlone) {
    struct Probe {
        std::string chunk;
        bool passes;
    };
    // A doubled ESC fails because feed drops the first one, and a trailing ESC because feed holds
    // it back.
    const std::vector<Probe> probes = {
        {"", true},
        {"abc", true},
        {"\x1b[31m", true},
        {"\x9d"
         "0;t\x9c",
         true},
        {"a\x1b]0;t\a", false},
        {"\x1b\x1b[m", false},
        {"abc\x1b", false},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.chunk);
        Filter filter;
        EXPECT_EQ(filter.passes_through(p.chunk), p.passes);
        if (!p.passes) continue;
        const std::vector<Segment> fed = filter.feed(p.chunk);
        // An empty chunk gives no segment at all, not an empty terminal one.
        EXPECT_EQ(fed, p.chunk.empty() ? std::vector<Segment>{} : std::vector<Segment>{T(p.chunk)});
        EXPECT_EQ(filter.state(), Filter::State::Ground);
    }
    // The answer depends on state as well as bytes: plain text in the middle of an OSC still has
    // to go through feed.
    Filter inside;
    (void)inside.feed("\x1b]0;");
    EXPECT_FALSE(inside.passes_through("abc"));
}

TEST(Filter, InterceptionTest) {
    // A body counts as intercepted while its number is a prefix of 7, 133, 771, 772 or 7501, so
    // that nothing is forwarded before the number is settled.
    for (std::string_view body :
         {"", "7", "77", "750", "1", "13", "7501", "771;x", "7;", "133;A"}) {
        EXPECT_TRUE(osc_is_intercepted(body)) << body;
    }
    // These can no longer become an intercepted number: 71 and 7750 leave the prefixes, and 1333
    // runs past 133.
    for (std::string_view body : {"0", "8;", "52;", "7750", "71", "1333"}) {
        EXPECT_FALSE(osc_is_intercepted(body)) << body;
    }
}

}  // namespace
}  // namespace ombrix::chrome
