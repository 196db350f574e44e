#include "app/rendering/CellGlyphs.h"

#include "app/rendering/Bitmap.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace ombrix::app {

GlyphGrid::GlyphGrid(Rect rect, double scale)
    : rect(rect),
      scale(scale),
      width(std::max(1L, roundedHalfAway(rect.width * scale))),
      height(std::max(1L, roundedHalfAway(rect.height * scale))),
      // One eighth of the unrounded width, so the line follows the cell width, not its height.
      stroke(std::max(1L, roundedHalfAway(rect.width * scale * 0.125))) {}

Rect GlyphGrid::pixelRect(double x, double y, double w, double h) const {
    return {rect.minX() + x / scale, rect.maxY() - (y + h) / scale, w / scale, h / scale};
}

Point GlyphGrid::pixelPoint(double x, double y) const {
    return {rect.minX() + x / scale, rect.maxY() - y / scale};
}

namespace {

/// A pixel rectangle; filled only when both sides are positive.
struct PixelRect {
    int x, y, w, h;
};

void fillPixels(const GlyphGrid& grid, cairo_t* cr, const PixelRect& r) {
    if (r.w <= 0 || r.h <= 0) return;
    const Rect rect = grid.pixelRect(r.x, r.y, r.w, r.h);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr);
}

/// Saves the state around one family's drawing.
class SavedState {
public:
    explicit SavedState(cairo_t* cr) : cr(cr) { cairo_save(cr); }
    ~SavedState() { cairo_restore(cr); }
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

private:
    cairo_t* cr;
};

}  // namespace

namespace BoxGlyphs {

namespace {
constexpr Arm _ = Arm::None;
constexpr Arm L = Arm::Light;
constexpr Arm H = Arm::Heavy;
constexpr Arm D = Arm::Double;
}  // namespace

// Rows in code-point order: up, down, left, right.
const std::array<Arms, 76> table = {{
    {_, _, L, L},  // 2500 light horizontal
    {_, _, H, H},  // 2501 heavy horizontal
    {L, L, _, _},  // 2502 light vertical
    {H, H, _, _},  // 2503 heavy vertical
    {_, _, _, _},  // 2504 light triple dash horizontal
    {_, _, _, _},  // 2505 heavy triple dash horizontal
    {_, _, _, _},  // 2506 light triple dash vertical
    {_, _, _, _},  // 2507 heavy triple dash vertical
    {_, _, _, _},  // 2508 light quadruple dash horizontal
    {_, _, _, _},  // 2509 heavy quadruple dash horizontal
    {_, _, _, _},  // 250A light quadruple dash vertical
    {_, _, _, _},  // 250B heavy quadruple dash vertical
    {_, L, _, L},  // 250C light down and right
    {_, L, _, H},  // 250D down light and right heavy
    {_, H, _, L},  // 250E down heavy and right light
    {_, H, _, H},  // 250F heavy down and right
    {_, L, L, _},  // 2510 light down and left
    {_, L, H, _},  // 2511 down light and left heavy
    {_, H, L, _},  // 2512 down heavy and left light
    {_, H, H, _},  // 2513 heavy down and left
    {L, _, _, L},  // 2514 light up and right
    {L, _, _, H},  // 2515 up light and right heavy
    {H, _, _, L},  // 2516 up heavy and right light
    {H, _, _, H},  // 2517 heavy up and right
    {L, _, L, _},  // 2518 light up and left
    {L, _, H, _},  // 2519 up light and left heavy
    {H, _, L, _},  // 251A up heavy and left light
    {H, _, H, _},  // 251B heavy up and left
    {L, L, _, L},  // 251C light vertical and right
    {L, L, _, H},  // 251D vertical light and right heavy
    {H, L, _, L},  // 251E up heavy and right down light
    {L, H, _, L},  // 251F down heavy and right up light
    {H, H, _, L},  // 2520 vertical heavy and right light
    {H, L, _, H},  // 2521 down light and right up heavy
    {L, H, _, H},  // 2522 up light and right down heavy
    {H, H, _, H},  // 2523 heavy vertical and right
    {L, L, L, _},  // 2524 light vertical and left
    {L, L, H, _},  // 2525 vertical light and left heavy
    {H, L, L, _},  // 2526 up heavy and left down light
    {L, H, L, _},  // 2527 down heavy and left up light
    {H, H, L, _},  // 2528 vertical heavy and left light
    {H, L, H, _},  // 2529 down light and left up heavy
    {L, H, H, _},  // 252A up light and left down heavy
    {H, H, H, _},  // 252B heavy vertical and left
    {_, L, L, L},  // 252C light down and horizontal
    {_, L, H, L},  // 252D left heavy and right down light
    {_, L, L, H},  // 252E right heavy and left down light
    {_, L, H, H},  // 252F down light and horizontal heavy
    {_, H, L, L},  // 2530 down heavy and horizontal light
    {_, H, H, L},  // 2531 right light and left down heavy
    {_, H, L, H},  // 2532 left light and right down heavy
    {_, H, H, H},  // 2533 heavy down and horizontal
    {L, _, L, L},  // 2534 light up and horizontal
    {L, _, H, L},  // 2535 left heavy and right up light
    {L, _, L, H},  // 2536 right heavy and left up light
    {L, _, H, H},  // 2537 up light and horizontal heavy
    {H, _, L, L},  // 2538 up heavy and horizontal light
    {H, _, H, L},  // 2539 right light and left up heavy
    {H, _, L, H},  // 253A left light and right up heavy
    {H, _, H, H},  // 253B heavy up and horizontal
    {L, L, L, L},  // 253C light vertical and horizontal
    {L, L, H, L},  // 253D left heavy and right vertical light
    {L, L, L, H},  // 253E right heavy and left vertical light
    {L, L, H, H},  // 253F vertical light and horizontal heavy
    {H, L, L, L},  // 2540 up heavy and down horizontal light
    {L, H, L, L},  // 2541 down heavy and up horizontal light
    {H, H, L, L},  // 2542 vertical heavy and horizontal light
    {H, L, H, L},  // 2543 left up heavy and right down light
    {H, L, L, H},  // 2544 right up heavy and left down light
    {L, H, H, L},  // 2545 left down heavy and right up light
    {L, H, L, H},  // 2546 right down heavy and left up light
    {H, L, H, H},  // 2547 down light and up horizontal heavy
    {L, H, H, H},  // 2548 up light and down horizontal heavy
    {H, H, H, L},  // 2549 right light and left vertical heavy
    {H, H, L, H},  // 254A left light and right vertical heavy
    {H, H, H, H},  // 254B heavy vertical and horizontal
}};

const std::array<Arms, 29> doubles = {{
    {_, _, D, D},  // 2550 double horizontal
    {D, D, _, _},  // 2551 double vertical
    {_, L, _, D},  // 2552 down single and right double
    {_, D, _, L},  // 2553 down double and right single
    {_, D, _, D},  // 2554 double down and right
    {_, L, D, _},  // 2555 down single and left double
    {_, D, L, _},  // 2556 down double and left single
    {_, D, D, _},  // 2557 double down and left
    {L, _, _, D},  // 2558 up single and right double
    {D, _, _, L},  // 2559 up double and right single
    {D, _, _, D},  // 255A double up and right
    {L, _, D, _},  // 255B up single and left double
    {D, _, L, _},  // 255C up double and left single
    {D, _, D, _},  // 255D double up and left
    {L, L, _, D},  // 255E vertical single and right double
    {D, D, _, L},  // 255F vertical double and right single
    {D, D, _, D},  // 2560 double vertical and right
    {L, L, D, _},  // 2561 vertical single and left double
    {D, D, L, _},  // 2562 vertical double and left single
    {D, D, D, _},  // 2563 double vertical and left
    {_, L, D, D},  // 2564 down single and horizontal double
    {_, D, L, L},  // 2565 down double and horizontal single
    {_, D, D, D},  // 2566 double down and horizontal
    {L, _, D, D},  // 2567 up single and horizontal double
    {D, _, L, L},  // 2568 up double and horizontal single
    {D, _, D, D},  // 2569 double up and horizontal
    {L, L, D, D},  // 256A vertical single and horizontal double
    {D, D, L, L},  // 256B vertical double and horizontal single
    {D, D, D, D},  // 256C double vertical and horizontal
}};

const std::array<Arms, 12> halves = {{
    {_, _, L, _},  // 2574 light left
    {L, _, _, _},  // 2575 light up
    {_, _, _, L},  // 2576 light right
    {_, L, _, _},  // 2577 light down
    {_, _, H, _},  // 2578 heavy left
    {H, _, _, _},  // 2579 heavy up
    {_, _, _, H},  // 257A heavy right
    {_, H, _, _},  // 257B heavy down
    {_, _, L, H},  // 257C light left and heavy right
    {L, H, _, _},  // 257D light up and heavy down
    {_, _, H, L},  // 257E heavy left and light right
    {H, L, _, _},  // 257F heavy up and light down
}};

namespace {

/// The centre offsets of one cell: light, heavy and double bands on both axes.
struct Bands {
    int W, H, t;
    int xL, xH, xD, yL, yH, yD;

    explicit Bands(const GlyphGrid& g)
        : W(g.width),
          H(g.height),
          t(g.stroke),
          xL((W - t) / 2),
          xH((W - 2 * t) / 2),
          xD((W - 3 * t) / 2),
          yL((H - t) / 2),
          yH((H - 2 * t) / 2),
          yD((H - 3 * t) / 2) {}
};

bool isDouble(Arm a) {
    return a == Arm::Double;
}
bool present(Arm a) {
    return a == Arm::Light || a == Arm::Heavy || a == Arm::Double;
}

std::vector<PixelRect> doubleCorner(const Bands& b, const Arms& a) {
    const bool oneVertical = isDouble(a.up) != isDouble(a.down);
    const bool oneHorizontal = isDouble(a.left) != isDouble(a.right);
    const bool othersNone =
        (isDouble(a.up) || a.up == Arm::None) && (isDouble(a.down) || a.down == Arm::None) &&
        (isDouble(a.left) || a.left == Arm::None) && (isDouble(a.right) || a.right == Arm::None);
    if (!oneVertical || !oneHorizontal || !othersNone) return {};
    const int t = b.t, xD = b.xD, yD = b.yD;
    const bool right = isDouble(a.right);
    const int xo = right ? xD : xD + 2 * t;
    const int xi = right ? xD + 2 * t : xD;
    auto horizontal = [&](int y, bool outer) -> PixelRect {
        if (outer) return right ? PixelRect{xD, y, b.W - xD, t} : PixelRect{0, y, xD + 3 * t, t};
        return right ? PixelRect{xD + 2 * t, y, b.W - xD - 2 * t, t} : PixelRect{0, y, xD + t, t};
    };
    if (isDouble(a.down)) {
        return {{xo, yD, t, b.H - yD},
                horizontal(yD, true),
                {xi, yD + 2 * t, t, b.H - yD - 2 * t},
                horizontal(yD + 2 * t, false)};
    }
    return {{xo, 0, t, yD + 3 * t},
            horizontal(yD + 2 * t, true),
            {xi, 0, t, yD + t},
            horizontal(yD, false)};
}

std::vector<PixelRect> doubleJunction(const Bands& b, const Arms& a) {
    const Arm arms[] = {a.up, a.down, a.left, a.right};
    int count = 0;
    for (Arm arm : arms) {
        if (arm == Arm::None) continue;
        if (!isDouble(arm)) return {};
        ++count;
    }
    if (count < 3) return {};
    const int t = b.t, xD = b.xD, yD = b.yD;
    std::vector<PixelRect> rects;
    // A vertical line beside a double side arm breaks for it; beside an absent one it runs on.
    auto vertical = [&](int x, bool side) {
        if (side) {
            if (isDouble(a.up)) rects.push_back({x, 0, t, yD + t});
            if (isDouble(a.down)) rects.push_back({x, yD + 2 * t, t, b.H - yD - 2 * t});
            return;
        }
        const int y0 = isDouble(a.up) ? 0 : yD;
        const int y1 = isDouble(a.down) ? b.H : yD + 3 * t;
        rects.push_back({x, y0, t, y1 - y0});
    };
    auto horizontal = [&](int y, bool side) {
        if (side) {
            if (isDouble(a.left)) rects.push_back({0, y, xD + t, t});
            if (isDouble(a.right)) rects.push_back({xD + 2 * t, y, b.W - xD - 2 * t, t});
            return;
        }
        const int x0 = isDouble(a.left) ? 0 : xD;
        const int x1 = isDouble(a.right) ? b.W : xD + 3 * t;
        rects.push_back({x0, y, x1 - x0, t});
    };
    vertical(xD, isDouble(a.left));
    vertical(xD + 2 * t, isDouble(a.right));
    horizontal(yD, isDouble(a.up));
    horizontal(yD + 2 * t, isDouble(a.down));
    return rects;
}

void strokes(const Arms& a, const GlyphGrid& grid, cairo_t* cr) {
    const Bands b(grid);
    const int t = b.t, W = b.W, H = b.H;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    std::vector<PixelRect> pure = doubleCorner(b, a);
    if (pure.empty()) pure = doubleJunction(b, a);
    if (!pure.empty()) {
        for (const PixelRect& r : pure) fillPixels(grid, cr, r);
        return;
    }
    // Extents of the crossing arms, which a double arm runs up to.
    auto top = [&](Arm arm) { return arm == Arm::Light ? b.yL : arm == Arm::Heavy ? b.yH : b.yD; };
    auto bottom = [&](Arm arm) {
        return arm == Arm::Light ? b.yL + t : arm == Arm::Heavy ? b.yH + 2 * t : b.yD + 3 * t;
    };
    auto leftEdge = [&](Arm arm) {
        return arm == Arm::Light ? b.xL : arm == Arm::Heavy ? b.xH : b.xD;
    };
    auto rightEdge = [&](Arm arm) {
        return arm == Arm::Light ? b.xL + t : arm == Arm::Heavy ? b.xH + 2 * t : b.xD + 3 * t;
    };
    int T = H, B = 0, Lx = W, Rx = 0;
    bool horizontalArm = false, verticalArm = false;
    for (Arm arm : {a.left, a.right}) {
        if (!present(arm)) continue;
        horizontalArm = true;
        T = std::min(T, top(arm));
        B = std::max(B, bottom(arm));
    }
    for (Arm arm : {a.up, a.down}) {
        if (!present(arm)) continue;
        verticalArm = true;
        Lx = std::min(Lx, leftEdge(arm));
        Rx = std::max(Rx, rightEdge(arm));
    }
    if (!horizontalArm) T = 0, B = H;
    if (!verticalArm) Lx = 0, Rx = W;

    switch (a.up) {
    case Arm::Light: fillPixels(grid, cr, {b.xL, 0, t, b.yL + t}); break;
    case Arm::Heavy: fillPixels(grid, cr, {b.xH, 0, 2 * t, b.yH + 2 * t}); break;
    case Arm::Double: {
        const int end = isDouble(a.down) ? H : B;
        fillPixels(grid, cr, {b.xD, 0, t, end});
        fillPixels(grid, cr, {b.xD + 2 * t, 0, t, end});
        break;
    }
    default: break;
    }
    switch (a.down) {
    case Arm::Light: fillPixels(grid, cr, {b.xL, b.yL, t, H - b.yL}); break;
    case Arm::Heavy: fillPixels(grid, cr, {b.xH, b.yH, 2 * t, H - b.yH}); break;
    case Arm::Double: {
        const int start = isDouble(a.up) ? 0 : T;
        fillPixels(grid, cr, {b.xD, start, t, H - start});
        fillPixels(grid, cr, {b.xD + 2 * t, start, t, H - start});
        break;
    }
    default: break;
    }
    switch (a.left) {
    case Arm::Light: fillPixels(grid, cr, {0, b.yL, b.xL + t, t}); break;
    case Arm::Heavy: fillPixels(grid, cr, {0, b.yH, b.xH + 2 * t, 2 * t}); break;
    case Arm::Double: {
        const int end = isDouble(a.right) ? W : Rx;
        fillPixels(grid, cr, {0, b.yD, end, t});
        fillPixels(grid, cr, {0, b.yD + 2 * t, end, t});
        break;
    }
    default: break;
    }
    switch (a.right) {
    case Arm::Light: fillPixels(grid, cr, {b.xL, b.yL, W - b.xL, t}); break;
    case Arm::Heavy: fillPixels(grid, cr, {b.xH, b.yH, W - b.xH, 2 * t}); break;
    case Arm::Double: {
        const int start = isDouble(a.left) ? 0 : Lx;
        fillPixels(grid, cr, {start, b.yD, W - start, t});
        fillPixels(grid, cr, {start, b.yD + 2 * t, W - start, t});
        break;
    }
    default: break;
    }
}

void dashes(char32_t scalar, const GlyphGrid& grid, cairo_t* cr) {
    const int W = grid.width, H = grid.height, t = grid.stroke;
    const int n = scalar >= 0x254C ? 2 : scalar <= 0x2507 ? 3 : 4;
    const bool vertical = (scalar & 2) != 0;
    const int b = (scalar & 1) != 0 ? 2 * t : t;
    const int length = vertical ? H : W;
    const double p = static_cast<double>(length) / n;
    const double g = static_cast<double>(std::max(1L, roundedHalfAway(p / 3))) * 0.5;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (int i = 0; i < n; ++i) {
        const int start = static_cast<int>(roundedHalfAway(g + p * i));
        const int end = std::min(length, static_cast<int>(std::floor(p * (i + 1) - g)));
        if (start >= end) continue;
        if (vertical)
            fillPixels(grid, cr, {(W - b) / 2, start, b, end - start});
        else
            fillPixels(grid, cr, {start, (H - b) / 2, end - start, b});
    }
}

void rounded(char32_t scalar, const GlyphGrid& grid, cairo_t* cr) {
    const double W = grid.width, H = grid.height, t = grid.stroke;
    const double cx = t / 2 + static_cast<int>((W - t) / 2);
    const double cy = t / 2 + static_cast<int>((H - t) / 2);
    const double r = std::max(0.5, std::min({cx - 0.5, cy - 0.5, 2.5}));
    const double sx = (scalar == 0x256D || scalar == 0x2570) ? 1 : -1;
    const double sy = (scalar == 0x256D || scalar == 0x256E) ? 1 : -1;
    const double acx = cx + r * sx, acy = cy + r * sy;

    auto lineTo = [&](double x, double y) {
        const Point p = grid.pixelPoint(x, y);
        cairo_line_to(cr, p.x, p.y);
    };
    const Point start = grid.pixelPoint(cx, sy > 0 ? H : 0);
    cairo_new_path(cr);
    cairo_move_to(cr, start.x, start.y);
    lineTo(cx, cy + r * sy);
    const double from = std::atan2(0.0, -sx);
    double sweep = std::atan2(-sy, 0.0) - from;
    if (sweep > std::numbers::pi) sweep -= 2 * std::numbers::pi;
    if (sweep < -std::numbers::pi) sweep += 2 * std::numbers::pi;
    for (int i = 0; i <= 24; ++i) {
        const double angle = from + sweep * i / 24;
        lineTo(acx + r * std::cos(angle), acy + r * std::sin(angle));
    }
    lineTo(sx > 0 ? W : 0, cy);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_line_width(cr, t / grid.scale);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
}

void diagonals(char32_t scalar, const GlyphGrid& grid, cairo_t* cr) {
    const double W = grid.width, H = grid.height, t = grid.stroke;
    auto segment = [&](double x0, double y0, double x1, double y1) {
        const Point a = grid.pixelPoint(x0, y0), b = grid.pixelPoint(x1, y1);
        cairo_move_to(cr, a.x, a.y);
        cairo_line_to(cr, b.x, b.y);
    };
    cairo_new_path(cr);
    if (scalar != 0x2572) segment(-t / 2, H + t / 2, W + t / 2, -t / 2);
    if (scalar != 0x2571) segment(-t / 2, -t / 2, W + t / 2, H + t / 2);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_line_width(cr, t / grid.scale);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
}

}  // namespace

void draw(char32_t scalar, const GlyphGrid& grid, cairo_t* cr) {
    if (scalar < 0x2500 || scalar > 0x257F) return;
    SavedState saved(cr);
    if ((scalar >= 0x2504 && scalar <= 0x250B) || (scalar >= 0x254C && scalar <= 0x254F))
        return dashes(scalar, grid, cr);
    if (scalar >= 0x256D && scalar <= 0x2570) return rounded(scalar, grid, cr);
    if (scalar >= 0x2571 && scalar <= 0x2573) return diagonals(scalar, grid, cr);
    if (scalar <= 0x254B) return strokes(table[scalar - 0x2500], grid, cr);
    if (scalar >= 0x2550 && scalar <= 0x256C) return strokes(doubles[scalar - 0x2550], grid, cr);
    strokes(halves[scalar - 0x2574], grid, cr);
}

}  // namespace BoxGlyphs

namespace BlockGlyphs {

namespace {
/// Quadrant masks of U+2596–U+259F: upper-left 1, upper-right 2, lower-left 4, lower-right 8.
constexpr std::array<std::uint8_t, 10> quadrants = {4, 8, 1, 13, 9, 7, 11, 2, 6, 14};
}  // namespace

void draw(char32_t scalar, const GlyphGrid& grid, cairo_t* cr) {
    if (scalar < 0x2580 || scalar > 0x259F) return;
    SavedState saved(cr);
    const int W = grid.width, H = grid.height;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    auto eighths = [](int side, int n) { return std::max(1, std::min(side, (side * n + 4) / 8)); };
    if (scalar == 0x2580) {
        if (H >= 2) fillPixels(grid, cr, {0, 0, W, H / 2});
    } else if (scalar <= 0x2588) {
        const int n = static_cast<int>(scalar - 0x2580);
        const int h = scalar == 0x2584 ? H - H / 2 : eighths(H, n);
        fillPixels(grid, cr, {0, H - h, W, h});
    } else if (scalar <= 0x258F) {
        const int n = static_cast<int>(0x2590 - scalar);
        const int w = scalar == 0x258C ? W / 2 : eighths(W, n);
        fillPixels(grid, cr, {0, 0, w, H});
    } else if (scalar == 0x2590) {
        fillPixels(grid, cr, {W / 2, 0, W - W / 2, H});
    } else if (scalar <= 0x2593) {
        const double alpha = 0.25 * static_cast<double>(scalar - 0x2590);
        const Rect r = grid.pixelRect(0, 0, W, H);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, alpha);
    } else if (scalar == 0x2594) {
        fillPixels(grid, cr, {0, 0, W, eighths(H, 1)});
    } else if (scalar == 0x2595) {
        const int w = eighths(W, 1);
        fillPixels(grid, cr, {W - w, 0, w, H});
    } else {
        const int mask = quadrants[scalar - 0x2596];
        const int hx = W / 2, hy = H / 2;
        if (mask & 1) fillPixels(grid, cr, {0, 0, hx, hy});
        if (mask & 2) fillPixels(grid, cr, {hx, 0, W - hx, hy});
        if (mask & 4) fillPixels(grid, cr, {0, hy, hx, H - hy});
        if (mask & 8) fillPixels(grid, cr, {hx, hy, W - hx, H - hy});
    }
}

}  // namespace BlockGlyphs

namespace BrailleGlyphs {

void draw(char32_t scalar, const GlyphGrid& grid, cairo_t* cr) {
    if (scalar <= 0x2800 || scalar > 0x28FF) return;
    SavedState saved(cr);
    const double W = grid.width, H = grid.height;
    const double d = std::max(1.0, 0.8 * std::min(H / 8, W / 4));
    const unsigned pattern = scalar - 0x2800;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    cairo_new_path(cr);
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((pattern & (1u << bit)) == 0) continue;
        const auto [c, r] = dots[bit];
        const Point centre = grid.pixelPoint((2 * c + 1) * W / 4, (2 * r + 1) * H / 8);
        cairo_new_sub_path(cr);
        cairo_arc(cr, centre.x, centre.y, d / 2 / grid.scale, 0, 2 * std::numbers::pi);
    }
    cairo_fill(cr);
}

}  // namespace BrailleGlyphs

namespace CellGlyphs {

void draw(char32_t scalar, const Rect& rect, double scale, RGB color, cairo_t* cr) {
    const GlyphGrid grid(rect, scale);
    SavedState saved(cr);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_clip(cr);
    setColor(cr, color);
    if (scalar / 128 == 0x4A)
        BoxGlyphs::draw(scalar, grid, cr);
    else if (scalar / 32 == 0x12C)
        BlockGlyphs::draw(scalar, grid, cr);
    else
        BrailleGlyphs::draw(scalar, grid, cr);
}

}  // namespace CellGlyphs

}  // namespace ombrix::app
