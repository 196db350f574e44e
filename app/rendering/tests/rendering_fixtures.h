// The golden fixtures both renderers draw: terminal output fed to a headless session of 24 × 6
// cells of 8 × 17 points, with the requests that select and search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/RenderAppearance.h"
#include "app/rendering/GridRasterizer.h"
#include "engine/common/base64.h"

namespace ombrix::app {

inline constexpr std::int64_t fixtureCols = 24, fixtureRows = 6;
inline constexpr Size fixtureCell{8, 17};

inline const RenderAppearance fixtureAppearance{
    {8, 10, 13}, {153, 204, 255}, CursorStyle::Outline, {51, 79, 122}, {218, 226, 239}};

/// The drawable of the fixtures' grid in points: the grid and an 8-point inset on every side.
inline Size fixtureViewSize() {
    return {16 + fixtureCell.width * fixtureCols, 16 + fixtureCell.height * fixtureRows};
}

/// A CPU frame of `snapshot` in the fixtures' font, cell and colours.
inline GridRasterizer::Request fixtureRequest(const Snapshot& snapshot, double scale) {
    GridRasterizer::Request r;
    r.snapshot = &snapshot;
    r.size = fixtureViewSize();
    r.scale = scale;
    r.fontName = "DejaVu Sans Mono";
    r.fontSize = 13;
    r.cell = fixtureCell;
    r.appearance = fixtureAppearance;
    return r;
}

/// A headless session of the fixtures' size, its cells measured as the view measures them.
inline std::shared_ptr<TerminalSession> session() {
    auto s = TerminalSession::create({.cols = fixtureCols, .rows = fixtureRows, .headless = true});
    (void)s->call("cell_size", {{"width", 8}, {"height", 17}});
    return s;
}

/// One golden fixture: bytes fed to a headless session, then optional engine requests.
struct Fixture {
    std::string name;
    std::string bytes;
    std::vector<std::string> languages;
    CursorStyle cursor;
    std::string composition;
    bool select;
    std::string find;

    Fixture(std::string name, std::string bytes, std::vector<std::string> languages = {"en"},
            CursorStyle cursor = CursorStyle::Outline, std::string composition = "",
            bool select = false, std::string find = "")
        : name(std::move(name)),
          bytes(std::move(bytes)),
          languages(std::move(languages)),
          cursor(cursor),
          composition(std::move(composition)),
          select(select),
          find(std::move(find)) {}
};

inline std::string image(int id, int z, std::uint8_t r, std::uint8_t g, std::uint8_t b, int c,
                         int rr) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 4; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
    return "\x1b_Ga=T,f=32,s=2,v=2,i=" + std::to_string(id) + ",z=" + std::to_string(z) +
           ",c=" + std::to_string(c) + ",r=" + std::to_string(rr) + ",C=1;" +
           base64::encode(pixels) + "\x1b\\";
}

/// The fixtures, each drawn at scale 1 and 2 into "<name>@<scale>x.png".
inline std::vector<Fixture> goldenFixtures() {
    return {
        {"attributes",
         "plain \x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[0m \x1b[1;3mboth\x1b[0m\r\n"
         "\x1b[31mred\x1b[0m \x1b[38;5;46mgreen\x1b[0m \x1b[38;2;90;140;255mblue\x1b[0m "
         "\x1b[41;97m bg \x1b[0m\x1b[7minv\x1b[0m\r\n"
         "\x1b[4:1msingle\x1b[0m \x1b[4:2mdouble\x1b[0m \x1b[4:3mcurly\x1b[0m\r\n"
         "\x1b[4:4mdotted\x1b[0m \x1b[4:5mdashed\x1b[0m \x1b[9mstrike\x1b[0m\r\n"
         "\x1b[4;58:2::255:80:0mcoloured underline\x1b[0m caf\u00E9"},
        {"selection-search",
         "alpha beta gamma\r\nbeta delta beta\r\nomega",
         {"en"},
         CursorStyle::Outline,
         "",
         true,
         "beta"},
        {"cjk-ja", "\u9aa8 \u6f22\u5b57 \u76f4\r\n\u65e5\u672c\u8a9e \ud55c", {"ja"}},
        {"cjk-zh-hant", "\u9aa8 \u6f22\u5b57 \u76f4\r\n\u65e5\u672c\u8a9e \ud55c", {"zh-Hant"}},
        {"emoji",
         "family \U0001F468\u200D\U0001F469\u200D\U0001F467 flag \U0001F1EF\U0001F1F5 "
         "\U0001F44D"},
        {"box",
         "\u250C\u2500\u252C\u2500\u2510 \u2554\u2550\u2566\u2550\u2557 "
         "\u256D\u2500\u256E \u2588\u2580\u2584\r\n"
         "\u2502a\u2502b\u2502 \u2551a\u2551b\u2551 \u2502 \u2502 \u2591\u2592\u2593\r\n"
         "\u251C\u2500\u253C\u2500\u2524 \u2560\u2550\u256C\u2550\u2563 "
         "\u2570\u2500\u256F \u259A\u259E\u258C\r\n"
         "\u2514\u2500\u2534\u2500\u2518 \u255A\u2550\u2569\u2550\u255D "
         "\u2571\u2572\u2573 \u283F\u28FF\u2847\r\n"
         "\u2504\u2504\u2505\u2505 \u2506\u2507\u254C\u2501\u2503\u257F"},
        {"cursor-outline", "$ ls", {"en"}, CursorStyle::Outline, "ime"},
        {"cursor-block", "$ ls", {"en"}, CursorStyle::Block, "ime"},
        {"cursor-bar", "$ ls", {"en"}, CursorStyle::Bar, "ime"},
        {"cursor-underline", "$ ls", {"en"}, CursorStyle::Underline, "ime"},
        // A composition the regular face lacks comes from its cascade, not as empty boxes.
        {"composition-cjk", "$ ", {"zh-Hans"}, CursorStyle::Bar, "\u4E2D\u6587 ime"},
        {"images", "\x1b[44m    \x1b[0m text over images\r\n" +
                       image(1, -1073741825, 255, 0, 0, 6, 1) + "\x1b[2;1H" +
                       image(2, -1, 0, 200, 0, 3, 2) + "\x1b[1;8H" +
                       image(3, 0, 255, 255, 0, 2, 1) + "\x1b[3;1Hunder and over"},
    };
}

/// The screen of a fixture's output and requests in `session`.
inline std::optional<Snapshot> fixtureSnapshot(const Fixture& fixture, TerminalSession& session) {
    (void)session.call("feed", {{"text", fixture.bytes}});
    if (fixture.select) {
        (void)session.call("select",
                           {{"start_row", 0}, {"start_col", 6}, {"end_row", 1}, {"end_col", 4}});
    }
    if (!fixture.find.empty()) (void)session.call("find", {{"text", fixture.find}});
    return session.snapshot();
}

}  // namespace ombrix::app
