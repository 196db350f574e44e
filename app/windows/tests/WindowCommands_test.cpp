#include <gtest/gtest.h>

#include "app/windows/WindowCommands.h"

namespace {

namespace wc = ombrix::app::windowCommands;

TEST(WindowCommands, AdjacentPanesWrapBothWays) {
    struct Case {
        std::size_t index;
        int offset;
        std::size_t count;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {2, 1, 3, 0},  {0, -1, 3, 2},           {1, 1, 3, 2},
        {1, -1, 2, 0}, {0, 1, 1, std::nullopt}, {0, -1, 0, std::nullopt},
        {7, 1, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.offset << " of " << c.count);
        EXPECT_EQ(wc::adjacentPane(c.index, c.offset, c.count), c.expected);
    }
}

TEST(WindowCommands, FontSizesStopAtNineAndThirtySix) {
    EXPECT_EQ(wc::steppedFontSize(36, 1), 36);
    EXPECT_EQ(wc::steppedFontSize(9, -1), 9);
    EXPECT_EQ(wc::steppedFontSize(14, 1), 15);
    EXPECT_EQ(wc::steppedFontSize(40, -1), 36);  // a reset size outside the range comes back in
    EXPECT_EQ(wc::steppedFontSize(4, 1), 9);
}

TEST(WindowCommands, ChromeIsLightOnWhiteAndDarkOnTheDarkTheme) {
    EXPECT_FALSE(wc::isDark(QColor(0xFF, 0xFF, 0xFF)));
    EXPECT_TRUE(wc::isDark(QColor(0x08, 0x0A, 0x0D)));
    EXPECT_TRUE(wc::isDark(QColor()));
    // Around the line: #808080 has luminance 0.216, #757575 0.178.
    EXPECT_FALSE(wc::isDark(QColor(0x80, 0x80, 0x80)));
    EXPECT_TRUE(wc::isDark(QColor(0x75, 0x75, 0x75)));

    const QPalette light = wc::chromePalette(QColor(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(light.color(QPalette::Window), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_FALSE(wc::isDark(light.color(QPalette::Window)));
    EXPECT_TRUE(wc::isDark(light.color(QPalette::WindowText)));
    const QPalette dark = wc::chromePalette(QColor(0x08, 0x0A, 0x0D));
    EXPECT_EQ(dark.color(QPalette::Window), QColor(0x08, 0x0A, 0x0D));
    EXPECT_FALSE(wc::isDark(dark.color(QPalette::WindowText)));
}

}  // namespace
