/*
 * Checks how a theme is found by id and what is derived from it: the engine request, the
 * renderer's appearance and the background colour, plus the text form of cursor styles. A colour
 * the theme leaves out takes two routes: request() omits its key, while appearance() fills in a
 * default. One test changes the shared dark preference and puts it back, and another opens a
 * headless engine session, applies each theme in turn and closes it.
 */
#include "app/preferences/TerminalTheme.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/preferences/tests/preferences_test_support.h"

namespace ombrix::app {
namespace {

using nlohmann::json;
using testing::engineData;

// Takes a fresh snapshot per call, so calling it before and after a request shows whether the
// engine counted a change.
std::uint64_t revision(std::uint64_t session) {
    return engineData({{"op", "snapshot"}, {"id", session}})["revision"].get<std::uint64_t>();
}

TEST(TerminalTheme, BuiltInThemesInPickerOrder) {
    std::vector<std::string> ids;
    for (const TerminalTheme& theme : TerminalTheme::all()) ids.push_back(theme.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"system", "ombrix-dark", "ombrix-light",
                                             "solarized-dark", "high-contrast"}));
    EXPECT_EQ(TerminalTheme::all()[0].name, "Match System (Ombrix Light or Dark)");
    for (const TerminalTheme& theme : TerminalTheme::all()) {
        // A palette is absent or complete, so code that finds one can index 0 to 15, as the check
        // of entry 15 below does.
        EXPECT_TRUE(theme.ansi.empty() || theme.ansi.size() == 16) << theme.id;
    }
    EXPECT_EQ(TerminalTheme::named("solarized-dark").ansi[15], 0xFDF6E3u);
}

TEST(TerminalTheme, NamedMatchesIdsExactlyAndFallsBackToOmbrixDark) {
    // Near misses count as unknown: lookup neither folds case nor trims the trailing space.
    for (std::string_view id : {"", "dracula", "Ombrix-light", "ombrix-light "}) {
        EXPECT_EQ(TerminalTheme::named(id).id, "ombrix-dark") << id;
    }
    const TerminalTheme& system = TerminalTheme::named("system");
    EXPECT_EQ(system.id, "system");
    // named() returns the "system" entry itself, which has no colours; only resolved() swaps it
    // for a light or dark theme.
    EXPECT_FALSE(system.background || system.foreground || system.cursor || system.selection);
    EXPECT_TRUE(system.ansi.empty());
    EXPECT_EQ(TerminalTheme::named("high-contrast").name, "High Contrast");
}

TEST(TerminalTheme, SystemResolvesByTheReportedAppearance) {
    // Reads the preference before the first change and writes it back on scope exit, so later
    // tests don't inherit the value set here.
    struct Restore {
        bool dark = TerminalTheme::systemPrefersDark();
        ~Restore() { TerminalTheme::setSystemPrefersDark(dark); }
    } restore;
    TerminalTheme::setSystemPrefersDark(true);
    EXPECT_EQ(TerminalTheme::resolved("system").id, "ombrix-dark");
    TerminalTheme::setSystemPrefersDark(false);
    EXPECT_EQ(TerminalTheme::resolved("system").id, "ombrix-light");
    // The preference is light at this point, so both results show it has no say here: an explicit
    // id keeps its theme, and an unknown one still falls back to dark.
    EXPECT_EQ(TerminalTheme::resolved("solarized-dark").id, "solarized-dark");
    EXPECT_EQ(TerminalTheme::resolved("unknown").id, "ombrix-dark");
}

TEST(TerminalTheme, RequestCarriesOnlyTheColoursTheThemeHas) {
    EXPECT_EQ(TerminalTheme::named("ombrix-dark").request(), json::object());
    EXPECT_EQ(TerminalTheme::named("system").request(), json::object());
    const json light = TerminalTheme::named("ombrix-light").request();
    EXPECT_EQ(
        light,
        (json{{"foreground", 0x1F2328},
              {"background", 0xFAFAFA},
              {"cursor", 0x0969DA},
              {"ansi",
               {0x24292F, 0xCF222E, 0x116329, 0x7D4E00, 0x0969DA, 0x8250DF, 0x1B7C83, 0x6E7781,
                0x57606A, 0xA40E26, 0x1A7F37, 0x633C01, 0x218BFF, 0xA475F9, 0x3192AA, 0x8C959F}}}));
    // The selection colour reaches drawing through appearance() and is never part of what the
    // engine is sent.
    for (const TerminalTheme& theme : TerminalTheme::all()) {
        EXPECT_FALSE(theme.request().contains("selection")) << theme.id;
    }
}

TEST(TerminalTheme, EveryRequestIsAcceptedByARealSession) {
    const auto session =
        engineData({{"op", "create"}, {"cols", 20}, {"rows", 4}, {"headless", true}})["id"]
            .get<std::uint64_t>();
    for (const TerminalTheme& theme : TerminalTheme::all()) {
        SCOPED_TRACE(theme.id);
        // Read anew for each theme because the revision grows with every request. Even "system",
        // whose request holds just the op and id added below, must raise it.
        const std::uint64_t before = revision(session);
        json request = theme.request();
        request["op"] = "theme";
        request["id"] = session;
        EXPECT_EQ(engineData(request), json::object());
        EXPECT_GT(revision(session), before);
    }
    engineData({{"op", "close"}, {"id", session}});
}

TEST(TerminalTheme, AppearanceFillsMissingColoursWithTheRendererDefaults) {
    // This theme's request is empty, yet its appearance must be complete, since the renderer needs
    // a concrete value for each colour.
    const RenderAppearance dark = TerminalTheme::named("ombrix-dark").appearance(CursorStyle::Bar);
    EXPECT_EQ(dark, (RenderAppearance{{0x08, 0x0A, 0x0D},
                                      {0x99, 0xCC, 0xFF},
                                      CursorStyle::Bar,
                                      {0x33, 0x4F, 0x7A},
                                      {0xDA, 0xE2, 0xEF}}));
    const RenderAppearance contrast =
        TerminalTheme::named("high-contrast").appearance(CursorStyle::Outline);
    EXPECT_EQ(contrast.background, (RGB{0, 0, 0}));
    EXPECT_EQ(contrast.cursor, (RGB{0xFF, 0xFF, 0}));
    EXPECT_EQ(contrast.selection, (RGB{0x1F, 0x4F, 0xA8}));
    // Only the cursor style differs, and that alone must make the view redraw.
    EXPECT_NE(dark, TerminalTheme::named("ombrix-dark").appearance(CursorStyle::Block));
}

TEST(TerminalTheme, BackgroundColorIsTheBackgroundInSRGB) {
    // Each byte is divided by 255 and alpha is 1: 0x002B36 gives 0, 43/255 and 54/255.
    EXPECT_EQ(TerminalTheme::named("solarized-dark").backgroundColor(),
              (SRGBColor{0, 43 / 255.0, 54 / 255.0, 1}));
    EXPECT_EQ(TerminalTheme::named("ombrix-dark").backgroundColor(),
              (SRGBColor{8 / 255.0, 10 / 255.0, 13 / 255.0, 1}));
}

TEST(CursorStyle, RawValuesRoundTripAndNothingElseDecodes) {
    for (CursorStyle style : allCursorStyles) EXPECT_EQ(cursorStyle(rawValue(style)), style);
    // Pins the literal text, which the round trip above can't: it would still pass if both
    // directions changed together.
    EXPECT_EQ(cursorStyle("underline"), CursorStyle::Underline);
    for (std::string_view raw : {"Underline", "Block", "bar ", "", "beam"}) {
        EXPECT_EQ(cursorStyle(raw), std::nullopt) << raw;
    }
    EXPECT_EQ(displayName(CursorStyle::Outline), "Outline block");
    EXPECT_EQ(displayName(CursorStyle::Bar), "Vertical bar");
}

}  // namespace
}  // namespace ombrix::app
