// SGR, the pen-to-cell conversion, style reports, and the OSC strings.

#include <gtest/gtest.h>

#include "engine/vt/tests/terminal_support.h"

namespace ombrix::terminal {
namespace {

using testing::describe;
using testing::feed;
using testing::line;
using testing::make;
using testing::replies;
using V = std::vector<std::string>;

Style pen_after(std::string_view sgr) {
    auto t = make(10, 2);
    feed(t, sgr);
    return t.pen();
}

TEST(TerminalSgr, PenTable) {
    const Color red = Color::indexed(1);
    struct Case {
        const char* in;
        Style pen;
    } cases[] = {
        {"\x1b[1;31m\x1b[m", Style{}},
        {"\x1b[1;31m\x1b[0m", Style{}},
        {"\x1b[1;;3m", Style{.attrs = cell::attr::Italic}},
        {"\x1b[38;5;196m", Style{.fg = Color::indexed(196)}},
        {"\x1b[38;5;300;1m", Style{.attrs = cell::attr::Bold}},
        {"\x1b[38;2;10;20;30m", Style{.fg = Color::rgb(10, 20, 30)}},
        {"\x1b[38:2:10:20:30m", Style{.fg = Color::rgb(10, 20, 30)}},
        {"\x1b[38:2::10:20:30m", Style{.fg = Color::rgb(10, 20, 30)}},
        {"\x1b[38:2:10:20m", Style{}},
        {"\x1b[38;7;1m", Style{.attrs = cell::attr::Inverse | cell::attr::Bold}},
        {"\x1b[48;5m", Style{}},
        {"\x1b[4:3m", Style{.underline = 3}},
        {"\x1b[4:9m", Style{.underline = 5}},
        {"\x1b[21m", Style{.underline = 2}},
        {"\x1b[4m\x1b[4:0m", Style{}},
        {"\x1b[1;2m\x1b[22m", Style{}},
        {"\x1b[58;5;2m", Style{.underline_color = Color::indexed(2)}},
        {"\x1b[58;5;2m\x1b[59m", Style{}},
        {"\x1b[31;42m", Style{.fg = red, .bg = Color::indexed(2)}},
        {"\x1b[91;102m", Style{.fg = Color::indexed(9), .bg = Color::indexed(10)}},
        {"\x1b[31;39m", Style{}},
        {"\x1b[5;6;7;8;9m\x1b[25;27;28;29m", Style{}},
        {"\x1b[3m\x1b[23m\x1b[10;26;60m", Style{}},
        // Direct colours in the semicolon form, wherever they stand in the sequence.
        {"\x1b[48;2;1;2;3m", Style{.bg = Color::rgb(1, 2, 3)}},
        {"\x1b[58;2;255;0;255m", Style{.underline_color = Color::rgb(255, 0, 255)}},
        {"\x1b[1;38;2;10;20;30;48;2;40;50;60;4m", Style{.fg = Color::rgb(10, 20, 30),
                                                        .bg = Color::rgb(40, 50, 60),
                                                        .attrs = cell::attr::Bold,
                                                        .underline = 1}},
        {"\x1b[38;5;2;38;2;1;2;3m", Style{.fg = Color::rgb(1, 2, 3)}},
        {"\x1b[38;2;10;20;30;0m", Style{}},
        {"\x1b[48;2;1;2;3m\x1b[49m", Style{}},
        // Invalid or cut short: nothing is set, and the groups after the 2 are still consumed.
        {"\x1b[38;2;1;2;256;1m", Style{.attrs = cell::attr::Bold}},
        {"\x1b[38;2;65546;0;0m", Style{}},
        {"\x1b[38;2;;2;3;1m", Style{.attrs = cell::attr::Bold}},
        {"\x1b[38;2;1;2m", Style{}},
        {"\x1b[1;48;2;1;2m", Style{.attrs = cell::attr::Bold}},
        {"\x1b[38;;1;2;3m",
         Style{.attrs = cell::attr::Italic | cell::attr::Dim | cell::attr::Bold}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(pen_after(c.in), c.pen);
    }
}

TEST(TerminalSgr, StyleTemplateForms) {
    auto t = make(10, 2);
    feed(t, "\x1b[38;2;1;2;3m");
    CellTemplate tmpl = t.style_template();
    EXPECT_FALSE(tmpl.record);
    EXPECT_EQ(tmpl.word, 0x80010203u);
    feed(t, "\x1b[1m");
    tmpl = t.style_template();
    ASSERT_TRUE(tmpl.record);
    EXPECT_EQ(tmpl.record->full_style, t.pen());
    EXPECT_EQ(tmpl.word & 0x3FFFFu, 0x3FFFFu);
    // A link alone gives a record holding only the link; the word keeps indexed colours.
    feed(t, "\x1b[0m\x1b]8;;http://a\x1b\\");
    tmpl = t.style_template();
    ASSERT_TRUE(tmpl.record);
    EXPECT_FALSE(tmpl.record->has_full_style());
    EXPECT_EQ(tmpl.record->link->uri, "http://a");
    EXPECT_EQ(tmpl.word, 0x100u | 0x101u << 9);
}

TEST(TerminalSgr, CacheRecognisesRecentPens) {
    auto t = make(10, 2);
    const char* pens[] = {"\x1b[48;2;1;1;1m", "\x1b[48;2;2;2;2m", "\x1b[48;2;3;3;3m",
                          "\x1b[48;2;4;4;4m", "\x1b[48;2;5;5;5m"};
    std::vector<const CellExtras*> records;
    for (const char* p : pens) {
        feed(t, p);
        records.push_back(t.style_template().record.get());
    }
    // The fifth pen took slot 0 back; the second is still answered from its slot.
    feed(t, pens[1]);
    EXPECT_EQ(t.style_template().record.get(), records[1]);
    feed(t, pens[0]);
    EXPECT_NE(t.style_template().record.get(), nullptr);
}

// A pen of the compact form needs no record, yet takes its cache slot like any other: which
// records stay shared, and so what each row costs, is the same whatever forms came between.
TEST(TerminalSgr, CompactPensTakeTheirSlot) {
    auto t = make(10, 2);
    const char* pens[] = {"\x1b[m\x1b[48;2;1;1;1m", "\x1b[m\x1b[48;2;2;2;2m",
                          "\x1b[m\x1b[48;2;3;3;3m", "\x1b[m\x1b[48;2;4;4;4m"};
    // Held here, so that a new record never reuses a released one's address.
    std::vector<CellTemplate> held;
    for (const char* p : pens) {
        feed(t, p);
        held.push_back(t.style_template());
    }
    // The compact pen replaces the oldest record, in slot 0.
    feed(t, "\x1b[0;38;2;9;8;7m");
    const CellTemplate compact = t.style_template();
    EXPECT_FALSE(compact.record);
    EXPECT_EQ(compact.word, 0x80090807u);
    feed(t, pens[1]);
    EXPECT_EQ(t.style_template().record, held[1].record);
    // The first pen comes back in a new record, in slot 1.
    feed(t, pens[0]);
    EXPECT_NE(t.style_template().record, held[0].record);
    // The compact pen, in another form, is found in slot 0: taking slot 2 instead would let the
    // third pen's record go.
    feed(t, "\x1b[38:2::9:8:7;49m");
    EXPECT_EQ(t.style_template().word, 0x80090807u);
    feed(t, pens[2]);
    EXPECT_EQ(t.style_template().record, held[2].record);
}

// The same pen reached through other forms, or an SGR that changes nothing, is the same slot.
TEST(TerminalSgr, EqualPensShareTheirSlot) {
    auto t = make(10, 2);
    feed(t, "\x1b[31;4;48;2;1;2;3m");
    const CellExtras* record = t.style_template().record.get();
    ASSERT_NE(record, nullptr);
    for (const char* same :
         {"\x1b[38;5;1;4:1;48:2::1:2:3m", "\x1b[22;39;31m", "\x1b[m\x1b[4;31;48;2;1;2;3m"}) {
        SCOPED_TRACE(same);
        feed(t, same);
        EXPECT_EQ(t.style_template().record.get(), record);
    }
}

// Plain SGRs are read from fixed storage, and the common colour forms straight from its values:
// each form must set the pen the general rules set, whether the sequence is read whole from a
// block of the slice, near the slice's end, or cut anywhere between two slices.
TEST(TerminalSgr, PlainPathsAgreeWithTheGeneralRules) {
    std::string many_groups;
    for (int k = 0; k < 31; ++k) many_groups += "1;";
    std::string one_groups;
    for (int k = 0; k < 15; ++k) one_groups += "1;";
    const std::string bodies[] = {
        "38;5;0",
        "38;5;255",
        "48;5;17;1",
        "58;5;3;4",
        "1;38;5;9;48;5;200;4",
        "38;5;256;3",
        "38;5;999;3",
        "38;5;99999;3",
        "38;5;65535",
        "38;5;",
        "38;5",
        "48;5;;1",
        ";;38;5;3",
        "38;5;7;",
        "38;5;1;38;2;4;5;6;48;5;7",
        "38;2;1;2;3",
        "48;2;255;255;255;38;2;0;0;0",
        "38;2;1;2;256;1",
        "38;2;1;;3;1",
        "38;2;1;2",
        "38:5:9;48;5;10",
        "38;5:9;1",
        "0",
        "",
        ";",
        "1;3;4;7;22;23;24;27;39;49",
        many_groups + "38;5;2",
        many_groups + "1",
        many_groups + "1;1",
        // Up to 33 groups within the 48 bytes the block read takes whole.
        std::string(31, ';'),
        std::string(32, ';'),
        one_groups + std::string(17, ';'),
        one_groups + std::string(16, ';') + "7",
        "0001;0038;05;0009",
        // The shapes taken straight from the values, and their near misses.
        "48;2;1;2;3",
        "38;2;0;0;0",
        "38;2;300;1;2",
        "38;2;1;2;",
        "38;2;;2;3",
        "38;3;1;2;3",
        "58;2;1;2;3",
        "39;2;1;2;3",
        "38;2;1;2;3;0",
        "38;2;1;2;3;38;2;4;5;6",
        "38;2;1;2;3;58;2;4;5;6",
        "38;2;1;2;3;48;2;4;5;256",
        "38;2;1;2;3;1;2;3;4;5",
        "38;2;1;2;3;48;2;4;5;",
        "00",
        "0;",
        "000",
        // Two-digit leads read in one step.
        "08;2;1;2;3",
        "99;9;1;2;3",
        "10;1;5",
        "38;2;",
        "38;5;;",
        "38;2;1000",
    };
    const std::string after = "x" + std::string(48, 'y');
    for (const std::string& body : bodies) {
        for (const std::string& in :
             {"\x1b[31;48;2;9;9;9m\x1b[" + body + "m" + after, "\x1b[" + body + "m"}) {
            SCOPED_TRACE(::testing::PrintToString(in));
            auto slow = make(60, 2);
            slow.use_slow_paths();
            feed(slow, in);
            const std::string expected = testing::state_dump(slow);
            auto whole = make(60, 2);
            feed(whole, in);
            EXPECT_EQ(whole.pen(), slow.pen());
            EXPECT_EQ(testing::state_dump(whole), expected);
            for (std::size_t cut = 1; cut < in.size(); ++cut) {
                auto split = make(60, 2);
                feed(split, std::string_view(in).substr(0, cut));
                feed(split, std::string_view(in).substr(cut));
                ASSERT_EQ(split.pen(), slow.pen()) << "cut " << cut;
            }
        }
    }
}

TEST(TerminalSgr, DecrqssReports) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\x1bP$qm\x1b\\", "\x1bP1$r0m\x1b\\"},
        {"\x1b[1;31m\x1bP$qm\x1b\\", "\x1bP1$r0;1;38;5;1m\x1b\\"},
        {"\x1b[2;3;5;7;8;9;4:2;48;2;1;2;3;58;5;9m\x1bP$qm\x1b\\",
         "\x1bP1$r0;2;3;5;7;8;9;4:2;48;2;1;2;3;58;5;9m\x1b\\"},
        {"\x1b[3;10r\x1bP$qr\x1b\\", "\x1bP1$r3;10r\x1b\\"},
        {"\x1b[4 q\x1bP$q q\x1b\\", "\x1bP1$r4 q\x1b\\"},
        {"\x1bP$qx\x1b\\", "\x1bP0$r\x1b\\"},
        // The request's own bytes never come back.
        {"\x1bP$qmm\x1b\\", "\x1bP0$r\x1b\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        auto t = make(10, 20);
        EXPECT_EQ(replies(feed(t, c.in)), V{c.out});
    }
}

TEST(TerminalOsc, ParseColor) {
    EXPECT_EQ(parse_color("#abc"), 0xAABBCCu);
    EXPECT_EQ(parse_color("#A0b1C2"), 0xA0B1C2u);
    EXPECT_EQ(parse_color("rgb:f/80/8000"), 0xFF807Fu);
    EXPECT_EQ(parse_color("rgb:fff/ffff/0"), 0xFFFF00u);
    for (const char* bad :
         {"rgb:1/2", "#abcd", "", "red", "rgb:1/2/3/4", "rgb:1//3", "rgb:12345/1/1", "#ggg"})
        EXPECT_EQ(parse_color(bad), std::nullopt) << bad;
}

TEST(TerminalOsc, TitleRules) {
    auto t = make(10, 2);
    EXPECT_EQ(describe(feed(t, "\x1b]2;hello\x07")), V{"Title hello"});
    EXPECT_EQ(describe(feed(t, "\x1b]2\x07")), V{"Title "});
    EXPECT_EQ(describe(feed(t,
                            "\x1b]0;a\xc2\x85"
                            "b\x1b\\")),
              V{"Title ab"});
    EXPECT_EQ(describe(feed(t,
                            "\x1b]0;a\xff"
                            "b\x1b\\")),
              V{"Title a\uFFFD"
                "b"});
    EXPECT_EQ(describe(feed(t, "\x1b]2;" + std::string(200, 'x') + "\x07")),
              V{"Title " + std::string(128, 'x')});
    EXPECT_TRUE(feed(t, "\x1b]0;" + std::string(0x100001, 'x') + "\x07").empty());
    EXPECT_EQ(t.title(), std::string(128, 'x'));
    EXPECT_EQ(describe(feed(t, "\x1b]+2;p\x07\x1b]1;icon\x07\x1b]-2;x\x07\x1b]65536;x\x07")),
              (V{"Title p", "Osc 1;icon", "Osc -2;x", "Osc 65536;x"}));
}

TEST(TerminalOsc, PaletteSetQueryAndReset) {
    auto t = make(10, 2);
    feed(t, "\x1b]4;1;#ff0000\x1b\\");
    EXPECT_TRUE(t.palette().overrides[1].set);
    EXPECT_EQ(t.palette().overrides[1].rgb, 0xFF0000u);
    EXPECT_EQ(replies(feed(t, "\x1b]4;1;?\x07")), V{"\x1b]4;1;rgb:ffff/0000/0000\x07"});
    EXPECT_EQ(replies(feed(t, "\x1b]4;1;?;2;?\x1b\\")),
              (V{"\x1b]4;1;rgb:ffff/0000/0000\x1b\\", "\x1b]4;2;rgb:8f8f/caca/8d8d\x1b\\"}));
    feed(t, "\x1b]4;256;red\x07\x1b]4;1\x07");
    EXPECT_EQ(t.palette().overrides[1].rgb, 0xFF0000u);
    std::string many = "\x1b]4";
    for (int i = 0; i < 300; ++i) many += ";7;?";
    EXPECT_EQ(replies(feed(t, many + "\x07")).size(), 256u);

    EXPECT_EQ(replies(feed(t, "\x1b]11;?\x07")), V{"\x1b]11;rgb:0808/0a0a/0d0d\x07"});
    feed(t, "\x1b]11;rgb:1/2/3\x07");
    EXPECT_EQ(replies(feed(t, "\x1b]11;?\x07")), V{"\x1b]11;rgb:1111/2222/3333\x07"});
    EXPECT_EQ(replies(feed(t, "\x1b]12;?\x07")), V{"\x1b]12;rgb:dada/e2e2/efef\x07"});
    EXPECT_EQ(replies(feed(t, "\x1b]10;?;?\x07")),
              (V{"\x1b]10;rgb:dada/e2e2/efef\x07", "\x1b]11;rgb:1111/2222/3333\x07"}));
    feed(t, "\x1b]10;;#000000\x07");
    EXPECT_FALSE(t.palette().overrides[Palette::Foreground].set);
    EXPECT_EQ(t.palette().overrides[Palette::Background].rgb, 0u);

    feed(t, "\x1b]10;#010203\x07\x1b]4;3;#333333;4;#444444\x07\x1b]104;3;x;300\x07");
    EXPECT_FALSE(t.palette().overrides[3].set);
    EXPECT_TRUE(t.palette().overrides[4].set);
    feed(t, "\x1b]104\x07");
    EXPECT_FALSE(t.palette().overrides[4].set);
    EXPECT_TRUE(t.palette().overrides[Palette::Foreground].set);
    feed(t, "\x1b]110\x07");
    EXPECT_FALSE(t.palette().overrides[Palette::Foreground].set);
}

TEST(TerminalOsc, HyperlinksGetFreshIds) {
    auto t = make(10, 2);
    feed(t,
         "\x1b]8;id=x;http://a\x1b\\ab\x1b]8;;\x1b\\c\x1b]8;;http://a\x07"
         "d");
    const auto& cells = t.primary().rows[0].cells;
    ASSERT_NE(cells[0].link(), nullptr);
    EXPECT_EQ(cells[0].link(), cells[1].link());
    EXPECT_EQ(cells[0].link()->uri, "http://a");
    EXPECT_EQ(cells[2].link(), nullptr);
    ASSERT_NE(cells[3].link(), nullptr);
    EXPECT_NE(cells[3].link()->id, cells[0].link()->id);
    // Over-long, controls and invalid UTF-8 end the link like an empty uri.
    for (std::string bad :
         {std::string(2049, 'u'), std::string("a\xc2\x85"), std::string("\xff")}) {
        feed(t, "\x1b]8;;http://b\x07");
        EXPECT_NE(t.link(), nullptr);
        feed(t, "\x1b]8;;" + bad + "\x1b\\");
        EXPECT_EQ(t.link(), nullptr);
    }
    feed(t, "\x1b]8;;http://b\x07\x1b]8\x07");
    EXPECT_NE(t.link(), nullptr);
}

TEST(TerminalOsc, ClipboardNeverReadsBack) {
    struct Case {
        std::string in;
        V events;
    } cases[] = {
        {"\x1b]52;c;?\x07", {"Reply \x1b]52;c;\x07"}},
        {"\x1b]52;;?\x1b\\", {"Reply \x1b]52;;\x1b\\"}},
        {"\x1b]52;" + std::string(17, 'p') + ";?\x07", {"Reply \x1b]52;c;\x07"}},
        {"\x1b]52;a\xc2\x9b;?\x07", {"Reply \x1b]52;c;\x07"}},
        {"\x1b]52;;aGk=\x07", {"Clipboard hi"}},
        {"\x1b]52;p;\x07", {"Clipboard "}},
        {"\x1b]52;p;aGk\x07", {}},
        {"\x1b]52;p;/w==\x07", {}},  // not UTF-8
        {"\x1b]52\x07", {}},
        {"\x1b]52;c;" + std::string(87388, 'A') + "\x07", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in.substr(0, 40)));
        auto t = make(10, 2);
        EXPECT_EQ(describe(feed(t, c.in)), c.events);
    }
}

// A query used to echo any selection text, so `cat` of ESC]52;:>pwned;? typed a command into
// the shell's input line. Only the standard selection letters come back.
TEST(TerminalOsc, ClipboardQueryEchoesOnlySelectionLetters) {
    struct Case {
        std::string selection;
        std::string echoed;
    } cases[] = {
        {"c", "c"},
        {"pqs01234567", "pqs01234567"},
        {"", ""},
        {std::string(16, 's'), std::string(16, 's')},
        {std::string(17, 's'), "c"},
        {":>pwned", "c"},
        {">x", "c"},
        {"c p", "c"},
        {" ", "c"},
        {"C", "c"},
        {"8", "c"},
        {"\xc3\xa9", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.selection));
        auto t = make(10, 2);
        EXPECT_EQ(describe(feed(t, "\x1b]52;" + c.selection + ";?\x1b\\")),
                  V{"Reply \x1b]52;" + c.echoed + ";\x1b\\"});
    }
}

TEST(TerminalOsc, OtherStringsBecomeEvents) {
    auto t = make(10, 2);
    EXPECT_EQ(describe(feed(t,
                            "\x1b]133;A\x07\x1b]7;file:///x\x1b\\\x1bP+q544e\x1b\\"
                            "\x1b_Gi=1\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\")),
              (V{"Osc 133;A", "Osc 7;file:///x", "Dcs +q544e", "Apc Gi=1"}));
}

}  // namespace
}  // namespace ombrix::terminal
