// The clipboard text rules: size and NUL, which pastes ask first, and the sentences and preview
// of a program's clipboard write.
#include "app/view/ClipboardPolicy.h"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

using namespace ClipboardPolicy;

TEST(ClipboardPolicy, AcceptsUpTo64KiBWithoutNul) {
    EXPECT_TRUE(acceptsText(std::string(65536, 'a')));
    EXPECT_FALSE(acceptsText(std::string(65537, 'a')));
    EXPECT_TRUE(acceptsText(""));
    EXPECT_FALSE(acceptsText(std::string("a\0b", 3)));
}

TEST(ClipboardPolicy, AsksForControlsButNotForTabs) {
    const struct {
        const char* text;
        bool asks;
    } cases[] = {
        {"plain\ttabbed text", false}, {"line\n", true},        {"cr\r", true},
        {"esc \x1b[31m", true},        {"del\x7f", true},       {"nel \u0085", true},
        {"csi \u009b", true},          {"\u00a0\u00c2", false}, {"e\u0301 \u2028", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(needsPasteConfirmation(c.text), c.asks);
    }
}

TEST(ClipboardPolicy, PreviewFoldsSeparatorsAndCutsAtTheLimit) {
    EXPECT_EQ(writePreview("a  \n b", 120), "a b");
    EXPECT_EQ(writePreview("  \t\r\n", 120), "");
    EXPECT_EQ(writePreview(" lead and trail \n", 120), "lead and trail");
    EXPECT_EQ(writePreview(std::string(200, 'x'), 120), std::string(120, 'x') + "\u2026");
    EXPECT_EQ(writePreview(std::string(120, 'x'), 120), std::string(120, 'x'));
    // The space and the character after a run go together, past the limit by one.
    EXPECT_EQ(writePreview("abc de", 4), "abc d\u2026");
    // Characters, not scalars: a family emoji and a combining mark count one each.
    EXPECT_EQ(writePreview("\U0001F468\u200D\U0001F469e\u0301z", 2),
              "\U0001F468\u200D\U0001F469e\u0301\u2026");
}

TEST(ClipboardPolicy, SentencesCountCharacters) {
    EXPECT_EQ(writeRequestText("x"),
              "A program in this terminal wants to copy 1 character:\n\n\u201Cx\u201D");
    EXPECT_EQ(writeRequestText("   "), "A program in this terminal wants to copy 3 characters.");
    EXPECT_EQ(writeRequestText("<b>x</b>"),
              "A program in this terminal wants to copy 8 characters:\n\n\u201C<b>x</b>\u201D");
    EXPECT_EQ(copiedStatus("x"), "Copied 1 character to the clipboard");
    EXPECT_EQ(copiedStatus("hello"), "Copied 5 characters to the clipboard");
    EXPECT_EQ(copiedStatus("e\u0301\r\n"), "Copied 2 characters to the clipboard");
}

}  // namespace
}  // namespace ombrix::app
