// The golden fixtures both renderers draw: terminal output fed to a headless session of 24 × 6
// cells of 8 × 17 points, with the requests that select and search.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

/// Clusters whose second diacritic this machine's monospace face leaves unattached, each beside
/// its reference: "o" with circumflex and acute, then the precomposed "ố"; "e" with acute and dot
/// below (one character has no such form), then "ẹ" alone. In columns 0, 2, 4 and 6 of row 0.
inline const std::string stackedMarks = "o\u0302\u0301 \u1ED1 e\u0301\u0323 \u1EB9";
/// The same stacks with a precomposed base, the form the GPU text path takes (a letter and one
/// diacritic).
inline const std::string stackedAccents = "\u00F4\u0301 \u1ED1 \u1EB9\u0301 \u1EB9";

/// The pixel rows of the fixtures' cell (0, `col`) in a frame of `width` pixels per row at
/// `scale`, top row first.
inline std::vector<std::vector<std::uint32_t>> cellPixels(const std::vector<std::uint32_t>& frame,
                                                          int width, double scale, int col) {
    const auto x0 = static_cast<std::size_t>((8 + col * fixtureCell.width) * scale);
    const auto y0 = static_cast<std::size_t>(8 * scale);
    const auto w = static_cast<std::size_t>(fixtureCell.width * scale);
    const auto h = static_cast<std::size_t>(fixtureCell.height * scale);
    std::vector<std::vector<std::uint32_t>> rows;
    for (std::size_t y = y0; y < y0 + h; ++y) {
        const auto start = frame.begin() + static_cast<std::ptrdiff_t>(y * std::size_t(width) + x0);
        rows.emplace_back(start, start + static_cast<std::ptrdiff_t>(w));
    }
    return rows;
}

/// How many pixels differ between two blocks of pixel rows of the same shape.
inline std::size_t differingPixels(const std::vector<std::vector<std::uint32_t>>& a,
                                   const std::vector<std::vector<std::uint32_t>>& b,
                                   std::size_t fromRow = 0) {
    std::size_t count = 0;
    for (std::size_t y = fromRow; y < std::min(a.size(), b.size()); ++y) {
        for (std::size_t x = 0; x < std::min(a[y].size(), b[y].size()); ++x)
            count += a[y][x] != b[y][x];
    }
    return count;
}

/// Checks a frame of `stackedMarks` or `stackedAccents`: the first stack is drawn exactly as the
/// precomposed letter; the second keeps its base at full size, pixel for pixel as the base
/// alone, with the acute above it and over its columns.
inline void expectStackedMarks(const std::vector<std::uint32_t>& frame, int width, double scale) {
    const RGB& bg = fixtureAppearance.background;
    const std::uint32_t ground =
        0xFF000000u | std::uint32_t(bg[0]) << 16 | std::uint32_t(bg[1]) << 8 | bg[2];
    EXPECT_EQ(
        differingPixels(cellPixels(frame, width, scale, 0), cellPixels(frame, width, scale, 2)), 0u)
        << "the stack differs from the precomposed letter";
    const auto stack = cellPixels(frame, width, scale, 4);
    const auto base = cellPixels(frame, width, scale, 6);
    auto inked = [&](const std::vector<std::uint32_t>& row) {
        return std::any_of(row.begin(), row.end(), [&](std::uint32_t p) { return p != ground; });
    };
    using Rows = std::vector<std::vector<std::uint32_t>>::const_iterator;
    // The first and one past the last column with ink in the rows.
    auto columnsOf = [&](Rows first, Rows last) {
        std::ptrdiff_t from = PTRDIFF_MAX, to = 0;
        for (Rows row = first; row != last; ++row) {
            for (std::size_t x = 0; x < row->size(); ++x) {
                if ((*row)[x] == ground) continue;
                from = std::min(from, std::ptrdiff_t(x));
                to = std::max(to, std::ptrdiff_t(x) + 1);
            }
        }
        return std::pair{from, to};
    };
    const Rows top = std::find_if(base.begin(), base.end(), inked);
    ASSERT_NE(top, base.end());
    const std::size_t baseTop = static_cast<std::size_t>(top - base.begin());
    ASSERT_GT(baseTop, 1u);
    // Below the acute, the stack is the base letter itself: nothing was shrunk.
    EXPECT_EQ(differingPixels(stack, base, baseTop + 1), 0u) << "the base letter changed";
    // Above the letter, the acute: ink, within the letter's columns.
    const Rows acuteEnd = stack.begin() + static_cast<std::ptrdiff_t>(baseTop - 1);
    ASSERT_TRUE(std::any_of(stack.begin(), acuteEnd, inked)) << "no acute above the letter";
    const auto acute = columnsOf(stack.begin(), acuteEnd);
    const auto letter = columnsOf(top, base.end());
    EXPECT_GE(acute.first, letter.first);
    EXPECT_LE(acute.second, letter.second);
}

}  // namespace ombrix::app
