#include "app/preferences/Fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/preferences/tests/preferences_test_support.h"

namespace ombrix::app {
namespace {

using testing::ScratchHome;

// These run against the fonts of the Debian packages the build installs (fonts-dejavu-core,
// fonts-jetbrains-mono, fonts-noto-cjk); the scratch home keeps a user's own fonts out.
class Fonts : public ::testing::Test {
protected:
    ScratchHome home;
};

TEST_F(Fonts, InstalledMatchesFamilyFullAndPostScriptNamesLooselyButNeverASubstitute) {
    struct Case {
        std::string_view name;
        bool installed;
    };
    const Case cases[] = {
        {"noto sans cjk sc", true},       // family, any case and spacing
        {"NotoSansCJKsc-Regular", true},  // PostScript name
        {"DejaVu Sans Mono Bold", true},  // full name
        {"JetBrainsMono-Italic", true},
        {"Noto Sanz CJK SC", false},  // misspelt: fontconfig would still match some font
        {"monospace", false},         // an alias, not a font
        {"PingFang SC", false},       // a macOS name is not installed here
        {"", false},
        {"   ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isFontInstalled(c.name), c.installed) << c.name;
}

TEST_F(Fonts, AvailableFontsListEachFixedPitchFamilyOnceAfterSystemMonospaced) {
    const std::vector<std::string> fonts = availableFonts();
    ASSERT_FALSE(fonts.empty());
    EXPECT_EQ(fonts.front(), "System Monospaced");
    const std::vector<std::string> families(fonts.begin() + 1, fonts.end());
    EXPECT_TRUE(std::ranges::is_sorted(families));
    EXPECT_EQ(std::set<std::string>(families.begin(), families.end()).size(), families.size());
    // JetBrains Mono has many fixed-pitch faces, some with style-named family aliases.
    for (std::string_view family : {"DejaVu Sans Mono", "JetBrains Mono", "Nimbus Mono PS"}) {
        EXPECT_EQ(std::ranges::count(families, family), 1) << family;
    }
    // The colour emoji font is marked monospaced but draws no text.
    for (std::string_view absent :
         {"DejaVu Sans", "JetBrains Mono Medium", "Menlo", "Noto Color Emoji"}) {
        EXPECT_EQ(std::ranges::count(families, absent), 0) << absent;
    }
}

TEST_F(Fonts, CJKListIsTheInstalledCounterpartsOfTheMacOSFonts) {
    EXPECT_EQ(availableCJKFonts(),
              (std::vector<std::string>{"Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans CJK HK",
                                        "Noto Sans CJK JP", "Noto Sans CJK KR", "Noto Serif CJK SC",
                                        "Noto Sans Mono CJK SC"}));
}

TEST(FontNames, MacOSNamesMapToTheirLinuxCounterparts) {
    struct Case {
        std::string_view macOS;
        std::string_view linux;
    };
    const Case cases[] = {
        {"PingFang SC", "Noto Sans CJK SC"},
        {"PingFang TC", "Noto Sans CJK TC"},
        {"PingFang HK", "Noto Sans CJK HK"},
        {"Hiragino Sans", "Noto Sans CJK JP"},
        {"Apple SD Gothic Neo", "Noto Sans CJK KR"},
        {"Songti SC", "Noto Serif CJK SC"},
        {"STHeiti", "STHeiti"},
        {"Sarasa Mono SC", "Sarasa Mono SC"},
        {"pingfang sc", "pingfang sc"},
    };
    for (const Case& c : cases) EXPECT_EQ(linuxFontName(c.macOS), c.linux) << c.macOS;
}

TEST(FontChoices, TheCurrentChoiceIsAlwaysSelectable) {
    const SettingsFontChoices injected{{"System Monospaced", "DejaVu Sans Mono"},
                                       {"Noto Sans CJK SC"}};
    EXPECT_EQ(fontChoices(injected, "DejaVu Sans Mono"), injected.monospaced);
    EXPECT_EQ(fontChoices(injected, "Gone Mono"),
              (std::vector<std::string>{"Gone Mono", "System Monospaced", "DejaVu Sans Mono"}));
    EXPECT_EQ(cjkChoices(injected, ""), injected.cjk);
    EXPECT_EQ(cjkChoices(injected, "Noto Sans CJK SC"), injected.cjk);
    EXPECT_EQ(cjkChoices(injected, "PingFang SC"),
              (std::vector<std::string>{"PingFang SC", "Noto Sans CJK SC"}));
}

TEST_F(Fonts, ChoicesWithoutInjectedListsAskTheSystem) {
    EXPECT_EQ(fontChoices(std::nullopt, "System Monospaced"), availableFonts());
    EXPECT_EQ(cjkChoices(std::nullopt, ""), availableCJKFonts());
}

}  // namespace
}  // namespace ombrix::app
