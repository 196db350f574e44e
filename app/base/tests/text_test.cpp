/*
 * Holds the text rules to fixed inputs: what is removed, where limits cut, what counts as white
 * space, a letter or one character, and how case, normalization and search compare. Invisible and
 * combining scalars are written as escapes, so that a reader can see them in the source. Rows are
 * traced by name, number or text, which identifies the one that failed. Several expected values
 * depend on ICU's Unicode data and not on tables kept here.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/base/text.h"

namespace {

using namespace ombrix;

TEST(Text, RemovesControlAndFormatCharactersOnly) {
    // Removal works on single scalars. An escape sequence loses its ESC and tab or line feed, but
    // "[1m" stays as ordinary text. U+2028 is a separator by category, so it stays, while the
    // joiner between two emoji goes and leaves them apart.
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"zero-width space", "a\u200Bb", "ab"},
        {"marks LRM RLM", "a\u200E\u200Fb", "ab"},
        {"embeddings and overrides", "a\u202A\u202B\u202C\u202D\u202Eb", "ab"},
        {"isolates", "a\u2066\u2067\u2068\u2069b", "ab"},
        {"byte-order mark", "\uFEFFab", "ab"},
        {"soft hyphen", "a\u00ADb", "ab"},
        {"C1 control", "a\u009Bb", "ab"},
        {"escape, tab, line feed, DEL", "a\x1B[1m\tb\n\x7F", "a[1mb"},
        {"line separator is kept", "a\u2028b", "a\u2028b"},
        {"joiners are format characters", "\U0001F468\u200D\U0001F469", "\U0001F468\U0001F469"},
        {"invalid byte reads as U+FFFD", "a\xFFz", "a\uFFFDz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::removingControls(c.in), c.out);
        // Cleaning changes a text exactly when it holds a control, except in the row with the bad
        // byte: there the change is U+FFFD, which is not a control.
        EXPECT_EQ(text::containsControl(c.in), c.in != c.out && c.out.find("\uFFFD") == c.out.npos);
    }
    // The second argument lists controls to keep: line feed and tab stay, while the carriage
    // return and the zero-width space still go.
    EXPECT_EQ(text::removingControls("a\tb\nc\rd\u200Be", text::lineFeedAndTab), "a\tb\ncde");
    EXPECT_FALSE(text::containsControl("a\tb\n", text::lineFeedAndTab));
    EXPECT_TRUE(text::containsControl("a\r\n", text::lineFeedAndTab));
}

TEST(Text, DisplayTextKeepsTheFirst512ScalarsAfterCleaning) {
    // The controls go first, so they do not use up the limit.
    const std::string letters(600, 'x');
    // Cutting before cleaning would leave 512 - 100 = 412 letters.
    EXPECT_EQ(text::displayText(std::string(100, '\x1B') + letters), std::string(512, 'x'));
    std::string wide;
    for (int i = 0; i < 513; ++i) wide += "\u00E9";
    // The limit counts scalars, not bytes: 513 two-byte letters become 512, which take 1024 bytes.
    EXPECT_EQ(text::displayText(wide).size(), 512u * 2);
    EXPECT_EQ(text::displayText("short\u202E"), "short");
}

TEST(Text, BoundedFieldKeepsWholeCharactersWithinTheEscapedLength) {
    // The limit applies to the length after escaping. In the quote row, "a" costs 1 and the quote
    // 2, which fills the limit of 3, so the backslash is cut. An "e" with a combining accent costs
    // 1 + 2 = 3, so a limit of 2 keeps neither part. Each flag is two four-byte scalars, 8
    // together, so 12 has room for one.
    struct Case {
        const char* name;
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"empty", "", 10, ""},
        {"fits exactly", "abc", 3, "abc"},
        {"cut", "abcd", 3, "abc"},
        {"quote and backslash count 2", "a\"\\b", 3, "a\""},
        {"tab, LF, CR count 2", "\t\n\r", 4, "\t\n"},
        {"other controls count 6", "\x01z", 6, "\x01"},
        {"other controls count 6, one short", "\x01z", 5, ""},
        {"two-byte scalar", "\u00E9\u00E9", 3, "\u00E9"},
        {"three-byte scalar", "\u20AC", 3, "\u20AC"},
        {"four-byte scalar", "\U0001F600", 3, ""},
        {"a cluster is never split", "e\u0301x", 2, ""},
        {"a cluster fits whole", "e\u0301x", 3, "e\u0301"},
        {"flags are one character each", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 12,
         "\U0001F1E9\U0001F1EA"},
        {"first character too long", "\U0001F600a", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::boundedField(c.in, c.limit), c.out);
    }
    // The zero-width space is gone before counting starts, so "c" is the third character and still
    // fits.
    EXPECT_EQ(text::cleanedField("ab\u200Bcd\x1B", 3), "abc");
}

TEST(Text, WhiteSpaceIsUnicodeWhiteSpaceAndLineBreaksAreApart) {
    struct Case {
        char32_t c;
        bool whiteSpace, lineBreak;
    } cases[] = {
        {U' ', true, false},      {U'\t', true, false},      {U'\u00A0', true, false},
        {U'\u3000', true, false}, {U'\u2009', true, false},  {U'\n', false, true},
        {U'\r', false, true},     {U'\u000B', false, true},  {U'\u0085', false, true},
        {U'\u2028', false, true}, {U'\u2029', false, true},  {U'\u200B', false, false},
        {U'a', false, false},     {U'\u00AD', false, false},
    };
    // The two classes do not overlap, and the combined test must equal their union. The zero-width
    // space and the soft hyphen belong to neither, while the no-break space is white space.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(text::isWhiteSpace(c.c), c.whiteSpace);
        EXPECT_EQ(text::isLineBreak(c.c), c.lineBreak);
        EXPECT_EQ(text::isWhiteSpaceOrLineBreak(c.c), c.whiteSpace || c.lineBreak);
    }
    // The final line feed is not white space for this call, so it ends the trim and shields the
    // ideographic space in front of it.
    EXPECT_EQ(text::trimmingWhiteSpace(" \t a  b \u3000\n"), "a  b \u3000\n");
    EXPECT_EQ(text::trimmingWhiteSpaceAndLineBreaks(" \t a  b \u3000\n"), "a  b");
    EXPECT_EQ(text::trimmingWhiteSpaceAndLineBreaks(" \n\u2028 "), "");
    EXPECT_TRUE(text::isBlank(" \u2028\t"));
    EXPECT_TRUE(text::isBlank(""));
    // A zero-width space is invisible but lacks the white space property, so the text is not
    // blank.
    EXPECT_FALSE(text::isBlank(" \u200B"));
}

TEST(Text, LettersMarksAndNumbersAreTheirUnicodeCategories) {
    // Numbers go beyond ASCII digits: U+0663 is an Arabic-Indic digit and U+2167 a Roman numeral.
    // U+0301 passes as a mark, although it is not a letter.
    const struct {
        char32_t c;
        bool expected;
    } cases[] = {
        {U'a', true},           {U'Z', true},  {U'\u00E9', true}, {U'\u4E2D', true},
        {U'\u0301', true},      {U'7', true},  {U'\u0663', true}, {U'\u2167', true},
        {U'_', false},          {U'-', false}, {U' ', false},     {U'\u200B', false},
        {U'\U0001F600', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(text::isLetterMarkOrNumber(c.c), c.expected);
    }
}

TEST(Text, CharactersAreExtendedGraphemeClusters) {
    // Carriage return and line feed together form one character.
    EXPECT_EQ(text::characters("e\u0301x\r\n"),
              (std::vector<std::string_view>{"e\u0301", "x", "\r\n"}));
    // Three emoji held together by two joiners are five scalars and 18 bytes, yet one character.
    EXPECT_EQ(text::characterCount("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);
    EXPECT_EQ(text::characterCount(""), 0u);
    EXPECT_EQ(text::prefixCharacters("e\u0301xyz", 2), "e\u0301x");
    // A count past the end returns the whole text.
    EXPECT_EQ(text::prefixCharacters("ab", 5), "ab");
}

TEST(Text, LowerCaseFoldingAndNFC) {
    EXPECT_EQ(text::lowercased("\u00C0B"), "\u00E0b");
    // One character may become several: capital I with dot above.
    EXPECT_EQ(text::lowercased("\u0130"), "i\u0307");
    // The last sigma takes its word-final form and the first does not, so lower-casing must see
    // the neighbours and cannot go scalar by scalar.
    EXPECT_EQ(text::lowercased("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C2");
    // Folding turns the sharp s into "ss", so texts with different numbers of characters can be
    // equal.
    EXPECT_TRUE(text::equalsIgnoringCase("Stra\u00DFe", "STRASSE"));
    EXPECT_TRUE(text::equalsIgnoringCase("Build Agent", "build agent"));
    EXPECT_FALSE(text::equalsIgnoringCase("agent", "agents"));
    EXPECT_EQ(text::nfc("e\u0301"), "\u00E9");
    // The angstrom sign has a canonical equivalent, the letter A with ring, and is replaced by it.
    EXPECT_EQ(text::nfc("\u212B"), "\u00C5");
    EXPECT_EQ(text::nfc("plain"), "plain");
}

TEST(Text, SearchIgnoresCaseAndAccentsButNotLetters) {
    const struct {
        const char* text;
        const char* search;
        bool found;
    } cases[] = {
        {"Caf\u00E9 build", "CAFE", true},
        {"cafe", "Caf\u00C9", true},
        {"Cafe\u0301", "caf\u00E9", true},  // decomposed and composed alike
        {"\u00FCber-server", "UBER", true},
        {"logs", "LOG", true},
        {"logs", "lag", false},
        {"short", "shorter", false},
        {"anything", "", false},
        {"", "a", false},
        {"bad \xFF byte", "BAD", true},
    };
    // An empty search text finds nothing, and nothing is found in an empty text. The bad byte
    // reads as U+FFFD, so the letters before it still match.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.search);
        EXPECT_EQ(text::containsIgnoringCaseAndDiacritics(c.text, c.search), c.found);
    }
}

}  // namespace
