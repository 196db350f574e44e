#include "app/rendering/GlyphFonts.h"
#include "app/rendering/ShapedText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ombrix::app {
namespace {

using Names = std::vector<std::string_view>;

TEST(GlyphFonts, LanguagesPickTheirCJKFont) {
    const struct {
        std::string_view tag;
        std::optional<std::string_view> font;
    } cases[] = {
        {"ja", "Hiragino Sans"},    {"JA-jp", "Hiragino Sans"},    {"ko-KR", "Apple SD Gothic Neo"},
        {"zh", "PingFang SC"},      {"zh-Hans-HK", "PingFang SC"}, {"zh-Hant-HK", "PingFang HK"},
        {"zh-Hant", "PingFang TC"}, {"zh-TW", "PingFang TC"},      {"zh-MO", "PingFang TC"},
        {"en-US", std::nullopt},    {"jav", std::nullopt},         {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(GlyphFonts::font(c.tag), c.font);
    }
    const struct {
        std::vector<std::string> languages;
        Names names;
    } lists[] = {
        {{"en-US", "ja-JP", "zh-Hans"},
         {"Hiragino Sans", "PingFang SC", "PingFang TC", "PingFang HK", "Apple SD Gothic Neo"}},
        {{"zh-Hant", "ko"},
         {"PingFang TC", "PingFang SC", "PingFang HK", "Hiragino Sans", "Apple SD Gothic Neo"}},
        {{"de"},
         {"PingFang SC", "PingFang TC", "PingFang HK", "Hiragino Sans", "Apple SD Gothic Neo"}},
        {{}, {"PingFang SC", "PingFang TC", "PingFang HK", "Hiragino Sans", "Apple SD Gothic Neo"}},
    };
    for (const auto& c : lists) {
        const auto names = GlyphFonts::preferredCJKFontNames(c.languages);
        EXPECT_EQ(Names(names.begin(), names.end()), c.names);
    }
}

TEST(GlyphFonts, CascadesStartWithTheMappedCJKFontsOnce) {
    const std::optional<FontFile> file = resolveFontFile("DejaVu Sans Mono", FontStyle::Regular);
    ASSERT_TRUE(file);
    const auto base = Font::open(*file, 13);
    ASSERT_TRUE(base);
    const struct {
        std::string_view cjkFont;
        std::vector<std::string> languages;
        Names first;  // the leading families of the cascade
    } cases[] = {
        {"",
         {"ja"},
         {"Noto Sans CJK JP", "Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans CJK HK",
          "Noto Sans CJK KR"}},
        {"",
         {"zh-Hant"},
         {"Noto Sans CJK TC", "Noto Sans CJK SC", "Noto Sans CJK HK", "Noto Sans CJK JP",
          "Noto Sans CJK KR"}},
        // The user's font equal to the preferred one is listed once.
        {"PingFang TC",
         {"zh-TW"},
         {"Noto Sans CJK TC", "Noto Sans CJK SC", "Noto Sans CJK HK", "Noto Sans CJK JP",
          "Noto Sans CJK KR"}},
        // A Linux family named directly leads; a font that is not installed is left out.
        {"Noto Serif CJK JP",
         {"ko"},
         {"Noto Serif CJK JP", "Noto Sans CJK KR", "Noto Sans CJK SC", "Noto Sans CJK TC",
          "Noto Sans CJK HK", "Noto Sans CJK JP"}},
        {"Mincho Nowhere",
         {"ko"},
         {"Noto Sans CJK KR", "Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans CJK HK",
          "Noto Sans CJK JP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.cjkFont << "' " << c.languages[0]);
        const auto font = GlyphFonts::cascadeFont(*base, c.cjkFont, c.languages);
        ASSERT_TRUE(font);
        EXPECT_EQ(font->file(), base->file());
        EXPECT_EQ(font->size(), 13);
        const std::vector<FontFile>& cascade = font->cascade();
        ASSERT_GE(cascade.size(), c.first.size());
        Names leading;
        for (std::size_t i = 0; i < c.first.size(); ++i) leading.push_back(cascade[i].family);
        EXPECT_EQ(leading, c.first);
        for (std::size_t i = 0; i < cascade.size(); ++i) {
            EXPECT_NE(cascade[i], base->file());
            for (std::size_t j = i + 1; j < cascade.size(); ++j) EXPECT_NE(cascade[i], cascade[j]);
        }
        const bool emoji = std::any_of(cascade.begin(), cascade.end(), [](const FontFile& f) {
            return f.family == "Noto Color Emoji";
        });
        EXPECT_TRUE(emoji);
    }
}

TEST(GlyphFonts, EmojiComeFromTheColourFontWhereATextFontAlsoHasThem) {
    // DejaVu Sans, early in the cascade, has monochrome outlines of some emoji (U+1F600).
    const std::optional<FontFile> file = resolveFontFile("DejaVu Sans Mono", FontStyle::Regular);
    ASSERT_TRUE(file);
    const auto face =
        GlyphFonts::cascadeFont(*Font::open(*file, 13), "", std::vector<std::string>{"en"});
    ASSERT_TRUE(face);
    FallbackFonts fallbacks;
    const struct {
        std::u32string scalars;
        bool colour;
    } cases[] = {
        {U"\U0001F600", true},    // emoji presentation by default
        {U"\u263A\uFE0F", true},  // text presentation asked to show as emoji
        {U"\u263A", false},       // text presentation stays in a text font
        {U"\u2192", false},       // no emoji at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.scalars[0]));
        const auto font = fallbacks.fontFor(face, c.scalars);
        ASSERT_TRUE(font);
        EXPECT_EQ(hasColourGlyphs(*font), c.colour) << font->file().family;
    }
}

TEST(GlyphFonts, KeepsTheFontsOwnMarkAttachmentAndStacksTheRest) {
    const std::optional<FontFile> file = resolveFontFile("DejaVu Sans Mono", FontStyle::Regular);
    ASSERT_TRUE(file);
    const auto face =
        GlyphFonts::cascadeFont(*Font::open(*file, 13), "", std::vector<std::string>{"en"});
    FallbackFonts fallbacks;
    // The face lacks the precomposed letter; the cascade's order picks the font that has it.
    const auto precomposed = fallbacks.fontFor(face, U"\u1ED1");
    ASSERT_NE(precomposed, face);
    const struct {
        std::string text;
        bool moved;  // a mark was moved over its base
        std::shared_ptr<const Font> font;
        std::size_t glyphs;
    } cases[] = {
        // The face attaches one mark itself (or composes the pair): nothing moves.
        {"q\u0301", false, face, 2},
        {"x\u0323", false, face, 2},
        {"e\u0301", false, face, 1},
        // A second mark is left beside the letter: the precomposed letter is drawn.
        {"o\u0302\u0301", false, precomposed, 1},
        {"\u00F4\u0301", false, precomposed, 1},
        // No one character composes it: the mark goes over the letter in the cell's face.
        {"e\u0301\u0323", true, face, 2},
        {"n\u0303\u0304", true, face, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ShapedText shaped = fallbacks.shapeCluster(face, c.text);
        EXPECT_EQ(shaped.movedMarks, c.moved);
        EXPECT_EQ(shaped.font, c.font) << shaped.font->file().family;
        EXPECT_EQ(shaped.glyphs.size(), c.glyphs);
        // The ink stays within the letter's advance, so no cell has to shrink it.
        ASSERT_TRUE(shaped.ink);
        EXPECT_GE(shaped.ink->minX(), 0);
        EXPECT_LE(shaped.ink->maxX(), shaped.advance);
    }
}

TEST(GlyphFonts, ResolvesSettingsToOneFaceWithoutSynthesis) {
    const auto monospace = resolveFontFile("System Monospaced", FontStyle::Regular);
    ASSERT_TRUE(monospace);
    // An unknown name is the system's monospaced font, so cell size and drawing agree.
    EXPECT_EQ(resolveFontFile("Nonexistent Font Qx", FontStyle::Regular), monospace);
    EXPECT_EQ(resolveFontFile("", FontStyle::Regular), monospace);

    const auto regular = resolveFontFile("DejaVu Sans Mono", FontStyle::Regular);
    const auto bold = resolveFontFile("DejaVu Sans Mono", FontStyle::Bold);
    ASSERT_TRUE(regular && bold);
    EXPECT_EQ(bold->family, "DejaVu Sans Mono");
    EXPECT_NE(bold->path, regular->path);
    // A family without an italic face draws italics with its regular face.
    const auto cjk = resolveFontFile("Noto Sans CJK JP", FontStyle::Regular);
    EXPECT_EQ(resolveFontFile("Noto Sans CJK JP", FontStyle::Italic), cjk);
    EXPECT_EQ(resolveFontFile("Noto Sans CJK JP", FontStyle::BoldItalic)->family,
              "Noto Sans CJK JP");
}

TEST(GlyphFonts, OpensFacesWithMetrics) {
    const auto font = Font::open(*resolveFontFile("DejaVu Sans Mono", FontStyle::Regular), 12);
    ASSERT_TRUE(font);
    EXPECT_GT(font->ascent(), 8);
    EXPECT_GT(font->descent(), 1);
    EXPECT_GT(font->xHeight(), 4);
    EXPECT_LT(font->xHeight(), font->ascent());
    EXPECT_NEAR(font->advance(U'M'), 12 * 0.602, 0.05);
    EXPECT_EQ(font->advance(U'M'), font->advance(U'i'));
    EXPECT_TRUE(font->covers(U'a'));
    EXPECT_FALSE(font->covers(U'\U0001F600'));
    const FontFile file = font->file();
    for (double size : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(Font::open(file, size), nullptr) << size;
    }
    EXPECT_EQ(Font::open({"/nonexistent/font.ttf", 0, "None"}, 12), nullptr);
}

TEST(GlyphFonts, PlacesInkInsideTheBox) {
    const Rect box{10, 20, 8, 16};
    const struct {
        Rect ink;
        bool centre;
        GlyphFonts::Placement expected;
    } cases[] = {
        // Fits: the box's left edge on the baseline, or centred when asked.
        {{0.5, -1, 6, 10}, false, {{10, 24}, 1}},
        {{0.5, -1, 6, 10}, true, {{10.5, 24}, 1}},
        // Twice the box's width: half size, centred.
        {{0, 0, 16, 8}, false, {{10, 24}, 0.5}},
        // Ink below the box is lifted; ink past the right edge is pulled in.
        {{0, -6, 4, 8}, false, {{10, 26}, 1}},
        {{6, 0, 4, 8}, false, {{8, 24}, 1}},
        // Empty ink: no shrinking.
        {{0, 0, 0, 0}, false, {{10, 24}, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ink.x << "," << c.ink.y << " " << c.ink.width << "x"
                                        << c.ink.height << " centre " << c.centre);
        EXPECT_EQ(GlyphFonts::placement(c.ink, box, 24, c.centre), c.expected);
    }
}

TEST(GlyphFonts, ReadsLanguagesFromTheEnvironmentForms) {
    using Tags = std::vector<std::string>;
    EXPECT_EQ(GlyphFonts::preferredLanguages("ja:en_US", "zh_TW.UTF-8"),
              (Tags{"ja", "en-US", "zh-TW"}));
    EXPECT_EQ(GlyphFonts::preferredLanguages("", "de_DE@euro"), Tags{"de-DE"});
    EXPECT_EQ(GlyphFonts::preferredLanguages("zh_CN::zh_CN", "C.UTF-8"), Tags{"zh-CN"});
    EXPECT_EQ(GlyphFonts::preferredLanguages("", "POSIX"), Tags{});
}

}  // namespace
}  // namespace ombrix::app
