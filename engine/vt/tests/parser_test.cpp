/*
 * Feeds byte strings to the control-sequence parser and compares the items it hands to a Handler
 * with expected lists or with a second parse. Recorder turns each item into a line of text, so
 * whole streams compare as vectors of strings. The byte-at-a-time parser is the yardstick: the
 * fast paths must give its items once text is split into characters. A parser keeps its state
 * between advance() calls, so tests that cut the input feed both parts to one parser and take a
 * fresh one for the next cut. The text scanner is tested apart, by the offsets it returns.
 */
#include "engine/vt/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/utf8.h"

namespace ombrix::parser {
namespace {

// Pads to at least four hex digits, as in U+0041. Sixteen bytes are enough for the prefix, eight
// digits and the terminator.
std::string hex(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

// Writes groups joined by ';', subparameters by ':', then '|', the intermediates and the final
// byte. ESC [ 4:3 m becomes "CSI 4:3|m" and ESC [ 2 SP q becomes "CSI 2| q". The bar keeps
// parameters and intermediates apart.
std::string describe_csi(const Csi& c) {
    std::string s = "CSI ";
    if (c.private_marker) s += static_cast<char>(*c.private_marker);
    for (std::size_t g = 0; g < c.params.size(); ++g) {
        if (g) s += ';';
        for (std::size_t k = 0; k < c.params[g].size(); ++k) {
            if (k) s += ':';
            // This tests whether a number was given, not its value: an explicit 0 is printed,
            // while an omitted one leaves nothing between its separators, so ESC [ ;; m reads "CSI
            // ;;|m".
            if (auto v = c.params[g][k]) s += std::to_string(*v);
        }
    }
    s += '|';
    s += c.intermediates.view();
    s += static_cast<char>(c.final_byte);
    return s;
}

// Records items as text so whole lists compare at once. Text runs are broken into one entry
// per character so fast and byte-at-a-time parses compare equal.
struct Recorder : Handler {
    std::vector<std::string> items;
    // Set it before the first advance() when two parses are compared, since their runs may be cut
    // at different places.
    bool split_text = false;

    void text(std::string_view t) {
        if (!split_text) {
            items.push_back("TEXT " + std::string(t));
            return;
        }
        for (std::size_t i = 0; i < t.size();) {
            // Runs must hold complete, well-formed characters. utf8_char_len gives 0 for anything
            // else, and the loop would then never advance.
            std::size_t len = static_cast<unsigned char>(t[i]) < 0x80 ? 1 : utf8_char_len(t, i);
            items.push_back("PRINT " + std::string(t.substr(i, len)));
            i += len;
        }
    }

    void handle(ParserOutput& out, std::string_view) override {
        switch (out.kind) {
        case ParserOutput::Kind::Text: text(out.text); return;
        case ParserOutput::Kind::LineText:
            // A LineText item stands for a CR, an LF and the text after them, so splitting spells
            // out the two controls that the byte-at-a-time parse reports one by one.
            if (split_text) {
                items.push_back("C 13");
                items.push_back("C 10");
                text(out.text);
            } else {
                items.push_back("LINE " + std::string(out.text));
            }
            return;
        case ParserOutput::Kind::CsiRef: items.push_back(describe_csi(*out.csi)); return;
        // A plain SGR arrives in a form of its own. Converting it back to a Csi gives the same
        // line of text whichever path parsed it.
        case ParserOutput::Kind::Sgr: items.push_back(describe_csi(out.sgr->to_csi())); return;
        case ParserOutput::Kind::Action: break;
        }
        // Reached by Kind::Action alone, the other kinds having returned above. The last branch
        // takes what is left of the variant, the control strings.
        std::visit(
            [&](auto& a) {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, Print>) {
                    if (split_text) {
                        std::string u;
                        char32_t c = a.ch;
                        // UTF-8 encoded, so that it compares with split runs.
                        utf8::append(u, c);
                        items.push_back("PRINT " + u);
                    } else {
                        items.push_back("PRINT " + hex(a.ch));
                    }
                } else if constexpr (std::is_same_v<T, Control>) {
                    items.push_back("C " + std::to_string(a.byte));
                } else if constexpr (std::is_same_v<T, Esc>) {
                    items.push_back("ESC " + std::string(a.intermediates.view()) +
                                    static_cast<char>(a.final_byte));
                } else if constexpr (std::is_same_v<T, Csi>) {
                    // The prefix tells a Csi delivered by value from one lent by reference. None
                    // of the expected lists contains it, so a sequence arriving this way would
                    // fail them.
                    items.push_back("OWNED " + describe_csi(a));
                } else {
                    // Indexed by the numeric value of the string's kind, so the names must stay in
                    // the enum's order.
                    static const char* kinds[] = {"OSC", "DCS", "APC", "PM", "SOS"};
                    items.push_back(std::string(kinds[static_cast<int>(a.kind)]) +
                                    (a.st ? " ST " : " BEL ") + a.bytes);
                }
            },
            *out.action);
    }
};

// Each call starts a new parser and feeds one slice. A sequence or character still open at the end
// of the bytes therefore leaves no item behind.
std::vector<std::string> parse(std::string_view bytes, Paths paths = Paths::Fast) {
    Parser p(paths);
    Recorder r;
    p.advance(bytes, r);
    return r.items;
}

using V = std::vector<std::string>;

// The cases fix what happens to broken input as well as good. CAN abandons a sequence, so the "2H"
// after it prints as text. A control inside a CSI runs at once, ahead of the sequence: "1", LF,
// ";2H" gives C 10 and then CSI 1;2|H. Too many subparameters drop the whole sequence, and an ESC
// that starts something other than a terminator discards the open string.
TEST(Parser, DispatchesItemsAsTheStateTablesSay) {
    struct Case {
        const char* name;
        // A hex escape in a literal takes every hex digit that follows, so inputs such as "\x18"
        // "2H" are split into adjacent literals. Joined, the 2 would become part of the escape.
        std::string in;
        // Written for the byte-at-a-time parse, which prints each character as its own U+ item.
        V out;
    } cases[] = {
        {"sgr", "\x1b[38;5;196m", {"CSI 38;5;196|m"}},
        {"colon", "\x1b[4:3m", {"CSI 4:3|m"}},
        {"saturates", "\x1b[999999m", {"CSI 65535|m"}},
        {"marker", "\x1b[?25h", {"CSI ?25|h"}},
        {"marker after param", "\x1b[25?h", {}},
        {"interrupted by ESC [", "\x1b[1;2\x1b[H", {"CSI |H"}},
        {"CAN drops",
         "\x1b[1;\x18"
         "2H",
         {"PRINT U+0032", "PRINT U+0048"}},
        {"control inside csi", "\x1b[1\n;2H", {"C 10", "CSI 1;2|H"}},
        {"intermediate", "\x1b[2 q", {"CSI 2| q"}},
        {"digit after intermediate", "\x1b[ 2q", {}},
        {"osc bel", "\x1b]0;title\x07", {"OSC BEL 0;title"}},
        {"osc st", "\x1b]2;t\x1b\\", {"OSC ST 2;t"}},
        {"dcs keeps bel",
         "\x1bPa\x07"
         "b\x1b\\",
         {"DCS ST a\x07"
          "b"}},
        {"osc drops controls", "\x1b]2;a\nb\x07", {"OSC BEL 2;ab"}},
        {"osc restarted", "\x1b]2;a\x1b]2;b\x07", {"OSC BEL 2;b"}},
        {"string then escape",
         "\x1b]2;a\x1b"
         "7",
         {"ESC 7"}},
        {"c1 st", "\x1b_Gx\x9c", {"APC ST Gx"}},
        {"pm sos", "\x1b^p\x1b\\\x1bXs\x1b\\", {"PM ST p", "SOS ST s"}},
        {"esc intermediates", "\x1b(0\x1b#8", {"ESC (0", "ESC #8"}},
        {"esc five intermediates", "\x1b((((( 0A", {"PRINT U+0041"}},
        {"esc with high byte",
         "\x1b\x80"
         "7",
         {}},
        {"esc control continues", "\x1b\n7", {"C 10", "ESC 7"}},
        {"esc backslash", "\x1b\\", {"ESC \\"}},
        {"c1 nel", "\x85", {"ESC E"}},
        {"c1 csi",
         "\x9b"
         "5A",
         {"CSI 5|A"}},
        {"c1 osc",
         "\x9d"
         "2;x\x9c",
         {"OSC ST 2;x"}},
        {"c1 ignored", "\x9c\x80", {}},
        {"stray continuation", "\xa0", {"PRINT U+FFFD"}},
        {"overlong", "\xe0\x80\x80", {"PRINT U+FFFD"}},
        {"truncated then ascii",
         "\xe4\xb8"
         "A",
         {"PRINT U+FFFD", "PRINT U+0041"}},
        {"truncated then CAN", "\xe4\x18", {"PRINT U+FFFD"}},
        {"bad leads", "\xc0\xff", {"PRINT U+FFFD", "PRINT U+FFFD"}},
        {"del ignored",
         "a\x7f"
         "b",
         {"PRINT U+0061", "PRINT U+0062"}},
        {"17 subparameters", "\x1b[1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17m", {}},
        {"16 subparameters",
         "\x1b[1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16m",
         {"CSI 1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16|m"}},
        {"empty groups", "\x1b[;;m", {"CSI ;;|m"}},
        {"sgr without groups", "\x1b[m", {"CSI |m"}},
        {"sgr empty ends", "\x1b[;1;m", {"CSI ;1;|m"}},
        {"sgr long numbers", "\x1b[00000000000000001;123456789m", {"CSI 1;65535|m"}},
        {"sgr then private", "\x1b[1m\x1b[?1m", {"CSI 1|m", "CSI ?1|m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.in, Paths::ByteAtATime), c.out);
        // The fast paths differ only in cutting text into runs.
        Parser p;
        Recorder r;
        // With splitting on, a character prints as its UTF-8 bytes whether it came in a run or
        // alone, so the two lists can be equal.
        r.split_text = true;
        p.advance(c.in, r);
        Parser slow(Paths::ByteAtATime);
        Recorder rs;
        rs.split_text = true;
        slow.advance(c.in, rs);
        EXPECT_EQ(r.items, rs.items);
    }
}

// 31 times "1;" and a last "1" make 32 parameters, which is the limit. One more drops the sequence
// entirely: it is neither cut down to 32 nor printed as text.
TEST(Parser, ThirtyThreeParametersAreNotDispatched) {
    std::string ok = "\x1b[";
    for (int i = 0; i < 31; ++i) ok += "1;";
    ok += "1m";
    std::string over = "\x1b[";
    for (int i = 0; i < 32; ++i) over += "1;";
    over += "1m";
    for (Paths p : {Paths::Fast, Paths::ByteAtATime}) {
        EXPECT_EQ(parse(ok, p).size(), 1u);
        EXPECT_TRUE(parse(over, p).empty());
    }
}

TEST(Parser, NumbersOfEveryLengthSaturate) {
    const char* numbers[] = {"7",      "42",      "007",      "6553",      "65535",        "65536",
                             "000001", "1234567", "12345678", "123456789", "0000000065535"};
    // Paired with the inputs by position, so both arrays must grow together. Leading zeros do not
    // count towards the limit: "0000000065535" stays 65535, while "65536" is held at it.
    const char* expected[] = {"7", "42",    "7",     "6553",  "65535", "65535",
                              "1", "65535", "65535", "65535", "65535"};
    // "m" takes the plain SGR path, "H" the general one. Followed by enough bytes, a number is
    // read in one step; at the slice's end, digit by digit.
    for (const char* final : {"H", "m"}) {
        for (const char* tail : {"........", ""}) {
            for (std::size_t k = 0; k < std::size(numbers); ++k) {
                SCOPED_TRACE(std::string(numbers[k]) + final + tail);
                std::string in =
                    std::string("\x1b[") + numbers[k] + ";" + numbers[k] + final + tail;
                // The number appears twice, so it is read once before a separator and once before
                // the final byte.
                V want = {std::string("CSI ") + expected[k] + ";" + expected[k] + "|" + final};
                if (*tail) want.push_back(std::string("TEXT ") + tail);
                EXPECT_EQ(parse(in), want);
            }
        }
    }
}

// CR LF joins the text after it only when that text starts with ASCII; before the two-byte
// character here it stays two controls. A run may still mix ASCII and wider characters once it has
// begun.
TEST(Parser, FastPathsCutTextIntoRuns) {
    EXPECT_EQ(parse("\r\nabc"), (V{"LINE abc"}));
    EXPECT_EQ(parse("\r\n\xc3\xa9"), (V{"C 13", "C 10", "TEXT \xc3\xa9"}));
    EXPECT_EQ(parse("ab\tc\x1b[1mde"), (V{"TEXT ab", "C 9", "TEXT c", "CSI 1|m", "TEXT de"}));
    EXPECT_EQ(parse("a\xe4\xb8\xad"
                    "b"),
              (V{"TEXT a\xe4\xb8\xad"
                 "b"}));
    // An incomplete character at the end of the slice waits for the next one.
    EXPECT_EQ(parse("ab\xe4\xb8"), (V{"TEXT ab"}));
}

// The pieces of the character have to be kept between calls. It comes out as a single Print even
// on the fast paths, because no slice ever holds it whole.
TEST(Parser, CharacterSplitAcrossSlicesPrintsOnce) {
    for (Paths paths : {Paths::Fast, Paths::ByteAtATime}) {
        Parser p(paths);
        Recorder r;
        p.advance("\xe4", r);
        p.advance("\xb8", r);
        p.advance("\xad", r);
        EXPECT_EQ(r.items, (V{"PRINT U+4E2D"}));
    }
}

TEST(Parser, CachedCsiIsServedWithIdenticalContents) {
    struct Positions : Recorder {
        std::vector<std::optional<std::size_t>> positions;
        std::vector<const Csi*> refs;
        void handle(ParserOutput& out, std::string_view s) override {
            if (out.kind == ParserOutput::Kind::CsiRef) {
                // The position is the offset just past the final byte within the slice. The
                // sequence is 8 bytes long, so the first ends at 8; with the x between them the
                // second ends at 8 + 1 + 8 = 17.
                positions.push_back(out.position);
                // Kept for comparing addresses only; the contents are recorded as text while the
                // item is being handled.
                refs.push_back(out.csi);
            }
            Recorder::handle(out, s);
        }
    };
    Parser p;
    Positions r;
    p.advance("\x1b[12;40Hx\x1b[12;40H", r);
    EXPECT_EQ(r.items, (V{"CSI 12;40|H", "TEXT x", "CSI 12;40|H"}));
    ASSERT_EQ(r.positions.size(), 2u);
    EXPECT_EQ(r.positions[0], 8u);
    EXPECT_EQ(r.positions[1], 17u);
    EXPECT_NE(r.refs[0], r.refs[1]);  // the second came from the cache
    // The byte machine gives no position.
    p.advance("\x1b", r);
    p.advance("[H", r);
    EXPECT_EQ(r.positions.back(), std::nullopt);
}

TEST(Parser, TakenCacheEntryIsNotServedAgain) {
    struct Taker : Recorder {
        void handle(ParserOutput& out, std::string_view s) override {
            // Recording has to come first, as the move below empties the Csi.
            Recorder::handle(out, s);
            if (out.kind == ParserOutput::Kind::CsiRef) {
                Csi taken = std::move(*out.csi);
                // A handler may take the Csi, but it must clear the final byte so that the emptied
                // entry no longer matches. The second ESC [ 5 A is then parsed afresh and still
                // shows its parameter.
                out.csi->final_byte = 0;
            }
        }
    };
    Parser p;
    Taker r;
    p.advance("\x1b[5A\x1b[5A", r);
    EXPECT_EQ(r.items, (V{"CSI 5|A", "CSI 5|A"}));
}

// A string of exactly max_string bytes is delivered. One byte more and it is dropped whole, not
// shortened, and the small DCS afterwards shows that the parser has recovered. Hence two sizes
// from three strings.
TEST(Parser, ControlStringLimit) {
    std::string exact = "\x1b]" + std::string(max_string, 'a') + "\x07";
    std::string over = "\x1b]" + std::string(max_string + 1, 'a') + "\x07";
    for (Paths paths : {Paths::Fast, Paths::ByteAtATime}) {
        Parser p(paths);
        struct Sizes : Handler {
            std::vector<std::size_t> sizes;
            void handle(ParserOutput& out, std::string_view) override {
                // get_if gives null for a null pointer and for any other alternative, so items
                // that are not control strings are passed over.
                if (auto* s = std::get_if<String>(out.action)) sizes.push_back(s->bytes.size());
            }
        } r;
        p.advance(exact, r);
        p.advance(over, r);
        p.advance("\x1bPq\x1b\\", r);
        EXPECT_EQ(r.sizes, (std::vector<std::size_t>{max_string, 1}));
    }
}

// Plain SGRs are read whole from a 32-byte block when the slice holds enough bytes after them,
// digit by digit otherwise, and every other sequence falls back to the general parse: each form
// must give the items of the byte-at-a-time parse wherever the slice ends.
TEST(Parser, SgrFormsAgreeWithTheByteMachine) {
    // 31 semicolons separate 32 empty parameters, the most that are dispatched; 32 separate 33 and
    // the sequence is dropped.
    const std::string semicolons31(31, ';');
    const std::string semicolons32(32, ';');
    const std::string bodies[] = {
        "", "0", "1;", ";1", ";;", "38;2;255;0;12", "38;2;1;2;3;48;2;4;5;6;58;5;7",
        "48;5;256;999;1000;65535;65536", "007;0000000000001", "1;22;333;4444;55555", semicolons31,
        semicolons32,
        "1;2;3;4;5;6;78",                // "m" at byte 15 of the block
        "1;2;3;4;5;6;789",               // "m" at byte 16
        "1;2;3;4;5;6;7;8;9;10;11;123",   // byte 31
        "1;2;3;4;5;6;7;8;9;10;11;1234",  // byte 32, past the block
        "38:2::1:2:3", "?1", "1$", "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16",
        // Longer ones take a third block: "m" at byte 33, 47, 48.
        "38;2;255;255;255;48;2;255;255;255", "38;2;255;255;255;48;2;255;255;255;58;2;25;255;2",
        "38;2;255;255;255;48;2;255;255;255;58;2;255;255;2",
        "38;2;1;2;3;48;2;4;5;6;;;;;;;;;;;;;;;;;;;;;;;1;", std::string(40, ';'),
        "1;" + semicolons31 + "1;2;3;4;5;6",
        // Two digits, one digit and their separators lead the extended colours.
        "38;2;", "08;5;1", "99;9;;", "38;2", "38;22;1", "3;2;1", "38;2;1234",
        "38;2;" + semicolons31, "38;2;1;" + semicolons31};
    // Longer than the 32-byte block, so in the uncut input a full block can be read past the final
    // byte.
    const std::string tail(40, 'x');
    for (const std::string& body : bodies) {
        for (const char* final : {"m", "H"}) {
            const std::string in = "\x1b[" + body + final + tail;
            SCOPED_TRACE(in);
            Parser slow(Paths::ByteAtATime);
            Recorder expected;
            expected.split_text = true;
            slow.advance(in, expected);
            // The ends are the whole input, just after the final byte, and just before it. The
            // second leaves no spare bytes after the sequence; the third makes it finish in the
            // next slice.
            for (std::size_t end :
                 {in.size(), in.size() - tail.size(), in.size() - tail.size() - 1}) {
                Parser fast;
                Recorder got;
                got.split_text = true;
                fast.advance(std::string_view(in).substr(0, end), got);
                fast.advance(std::string_view(in).substr(end), got);
                ASSERT_EQ(got.items, expected.items) << "cut at " << end;
            }
        }
    }
}

// The scanner returns the offset where plain text stops: at a control, at DEL, or at a character
// that is malformed or incomplete. Starting at the end returns the end.
TEST(Parser, TextScanners) {
    std::string ascii(40, 'x');
    EXPECT_EQ(mixed_text_end(ascii, 0), 40u);
    EXPECT_EQ(mixed_text_end(ascii, 40), 40u);
    // Characters across the edge of a 16-byte block are taken whole, and one cut short at the
    // end of the bytes is left out.
    for (std::size_t lead = 0; lead < 20; ++lead) {
        SCOPED_TRACE(lead);
        const std::string a(lead, 'a');
        // Three bytes for the wide character and twenty for the tail. In the next check the
        // control byte stops the scan after the character, at lead + 3.
        EXPECT_EQ(mixed_text_end(a + "\xe4\xb8\xad" + std::string(20, 'b'), 0), lead + 23);
        EXPECT_EQ(mixed_text_end(a + "\xe4\xb8\xad\x01" + std::string(20, 'b'), 0), lead + 3);
        EXPECT_EQ(mixed_text_end(a + "\xf0\x9f\x98\x80\xe4\xb8", 0), lead + 4);
        EXPECT_EQ(mixed_text_end(a + "\xc3\xa9\xc3", 0), lead + 2);
        // The second lead byte is followed by an A instead of a continuation byte, so the text
        // ends before that lead, even though the A alone would be text.
        EXPECT_EQ(mixed_text_end(a + "\xe4\xb8\xad\xe4\x41", 0), lead + 3);
    }
    EXPECT_EQ(mixed_text_end("ab\xed\xa0\x80", 0), 2u);  // a surrogate is not text
    // The largest code point, U+10FFFF, is accepted: 2 + 4 + 1 bytes, and the DEL ends the run at
    // 7.
    EXPECT_EQ(mixed_text_end("ab\xf4\x8f\xbf\xbf"
                             "c\x7f",
                             0),
              7u);
    EXPECT_EQ(mixed_text_end("ab\xf0\x9f", 0), 2u);
}

// The block check against the rules one character at a time, over text built from well-formed
// characters of every length, their pieces, controls and bytes that never occur in UTF-8, in
// every position around the 16-byte blocks.
TEST(Parser, TextEndAgreesWithCharacterByCharacterRules) {
    // The plain rule: printable ASCII counts 1 byte, a byte from 0x80 up whatever utf8_char_len
    // accepts, and controls and DEL count 0, which ends the text.
    auto reference = [](std::string_view s) {
        std::size_t i = 0;
        while (i < s.size()) {
            const auto b = static_cast<unsigned char>(s[i]);
            const std::size_t len = b >= 0x20 && b < 0x7F ? 1 : b >= 0x80 ? utf8_char_len(s, i) : 0;
            if (len == 0) break;
            i += len;
        }
        return i;
    };
    const char* const pieces[] = {
        "a",
        "xyz",
        "\xc3\xa9",
        "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80",
        "\xf4\x8f\xbf\xbf",
        "\xe0\xa0\x80",
        "\xed\x9f\xbf",
        "\xc2\x85",
        "\xef\xbf\xbd",
        "\xe4",
        "\xb8",
        "\xf0\x9f",
        "\xed\xa0\x80",
        "\xe0\x9f\xbf",
        "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80",
        "\xc0\xaf",
        "\xc1\xbf",
        "\xf5\x80",
        "\xff",
        "\xfe",
        "\x01",
        "\x1f",
        "\x7f",
        "\x1b",
        " ",
    };
    // The seed is fixed and the sequence of mt19937 is set by the standard, so a failing round
    // comes back on every run.
    std::mt19937 rng(17);
    for (int round = 0; round < 20000; ++round) {
        // Zero to 39 leading letters shift what follows across the block edges.
        std::string s(rng() % 40, 'q');
        const int count = static_cast<int>(rng() % 30);
        for (int k = 0; k < count; ++k) {
            // Mostly well-formed, so that the faults fall late in the text.
            const std::size_t pick = rng() % 4 != 0 ? rng() % 10 : rng() % std::size(pieces);
            s += pieces[pick];
        }
        ASSERT_EQ(mixed_text_end(s, 0), reference(s)) << ::testing::PrintToString(s);
    }
}

// Random mixtures fed whole, split at every byte boundary, and byte at a time give the same
// items (text compared character by character).
TEST(Parser, SplitAndFastPathsAgree) {
    // Many pieces are fragments that mean something only next to others: "\x1b[", "38;5;1" and "m"
    // in a row make one SGR, while a lone "\x1b]" swallows what comes after it until something
    // ends the string.
    const char* pieces[] = {"abc",
                            "\r\n",
                            "\r",
                            "\n",
                            "\t",
                            "\x1b[",
                            "38;5;1",
                            "48;2;255;0;1234567",
                            "m",
                            ";",
                            ":",
                            "?",
                            "\x1b]",
                            "2;t",
                            "\x07",
                            "\x1b\\",
                            "\x1bP",
                            "\x1b",
                            "\xe4\xb8\xad",
                            "\xc3\xa9",
                            "\xe4",
                            "\x80",
                            "\x9b",
                            "\x18",
                            " q",
                            "H",
                            "\x7f",
                            "0123456789",
                            "\x1b(0",
                            "\xf0\x9f\x98\x80",
                            "\x9c"};
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string in;
        int count = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < count; ++i) in += pieces[rng() % std::size(pieces)];
        // One reference parse per round is enough, since the expected items do not depend on the
        // cut.
        Parser slow(Paths::ByteAtATime);
        Recorder expected;
        expected.split_text = true;
        slow.advance(in, expected);
        // Both ends are included: a cut at 0 or at in.size() makes one slice empty, which covers
        // the input fed whole.
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            Parser p;
            Recorder r;
            r.split_text = true;
            p.advance(std::string_view(in).substr(0, cut), r);
            p.advance(std::string_view(in).substr(cut), r);
            ASSERT_EQ(r.items, expected.items) << "round " << round << " cut " << cut;
        }
    }
}

}  // namespace
}  // namespace ombrix::parser
