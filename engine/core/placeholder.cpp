/*
 * Works out which part of an image belongs on each run of placeholder cells in a terminal row.
 * `placeholder_cell` reads ids from a cell's colours and positions from its combining marks.
 * `fragments` completes missing values from the left neighbour, groups cells showing consecutive
 * image columns and cuts the fitted image to each run; `fragment_object` makes the output record
 * for one piece. Fragments carry ids rather than pointers, so that last step looks the placement
 * and image up again.
 */
#include "engine/core/placeholder.h"

#include <algorithm>
#include <array>

namespace ombrix::placeholder {
namespace {

// The protocol's row/column diacritics in its order; the value of a mark is its index. The
// list happens to be sorted by code point, which the bisection relies on.
constexpr std::array<char32_t, 297> diacritics = {
    0x0305,  0x030D,  0x030E,  0x0310,  0x0312,  0x033D,  0x033E,  0x033F,  0x0346,  0x034A,
    0x034B,  0x034C,  0x0350,  0x0351,  0x0352,  0x0357,  0x035B,  0x0363,  0x0364,  0x0365,
    0x0366,  0x0367,  0x0368,  0x0369,  0x036A,  0x036B,  0x036C,  0x036D,  0x036E,  0x036F,
    0x0483,  0x0484,  0x0485,  0x0486,  0x0487,  0x0592,  0x0593,  0x0594,  0x0595,  0x0597,
    0x0598,  0x0599,  0x059C,  0x059D,  0x059E,  0x059F,  0x05A0,  0x05A1,  0x05A8,  0x05A9,
    0x05AB,  0x05AC,  0x05AF,  0x05C4,  0x0610,  0x0611,  0x0612,  0x0613,  0x0614,  0x0615,
    0x0616,  0x0617,  0x0657,  0x0658,  0x0659,  0x065A,  0x065B,  0x065D,  0x065E,  0x06D6,
    0x06D7,  0x06D8,  0x06D9,  0x06DA,  0x06DB,  0x06DC,  0x06DF,  0x06E0,  0x06E1,  0x06E2,
    0x06E4,  0x06E7,  0x06E8,  0x06EB,  0x06EC,  0x0730,  0x0732,  0x0733,  0x0735,  0x0736,
    0x073A,  0x073D,  0x073F,  0x0740,  0x0741,  0x0743,  0x0745,  0x0747,  0x0749,  0x074A,
    0x07EB,  0x07EC,  0x07ED,  0x07EE,  0x07EF,  0x07F0,  0x07F1,  0x07F3,  0x0816,  0x0817,
    0x0818,  0x0819,  0x081B,  0x081C,  0x081D,  0x081E,  0x081F,  0x0820,  0x0821,  0x0822,
    0x0823,  0x0825,  0x0826,  0x0827,  0x0829,  0x082A,  0x082B,  0x082C,  0x082D,  0x0951,
    0x0953,  0x0954,  0x0F82,  0x0F83,  0x0F86,  0x0F87,  0x135D,  0x135E,  0x135F,  0x17DD,
    0x193A,  0x1A17,  0x1A75,  0x1A76,  0x1A77,  0x1A78,  0x1A79,  0x1A7A,  0x1A7B,  0x1A7C,
    0x1B6B,  0x1B6D,  0x1B6E,  0x1B6F,  0x1B70,  0x1B71,  0x1B72,  0x1B73,  0x1CD0,  0x1CD1,
    0x1CD2,  0x1CDA,  0x1CDB,  0x1CE0,  0x1DC0,  0x1DC1,  0x1DC3,  0x1DC4,  0x1DC5,  0x1DC6,
    0x1DC7,  0x1DC8,  0x1DC9,  0x1DCB,  0x1DCC,  0x1DD1,  0x1DD2,  0x1DD3,  0x1DD4,  0x1DD5,
    0x1DD6,  0x1DD7,  0x1DD8,  0x1DD9,  0x1DDA,  0x1DDB,  0x1DDC,  0x1DDD,  0x1DDE,  0x1DDF,
    0x1DE0,  0x1DE1,  0x1DE2,  0x1DE3,  0x1DE4,  0x1DE5,  0x1DE6,  0x1DFE,  0x20D0,  0x20D1,
    0x20D4,  0x20D5,  0x20D6,  0x20D7,  0x20DB,  0x20DC,  0x20E1,  0x20E7,  0x20E9,  0x20F0,
    0x2CEF,  0x2CF0,  0x2CF1,  0x2DE0,  0x2DE1,  0x2DE2,  0x2DE3,  0x2DE4,  0x2DE5,  0x2DE6,
    0x2DE7,  0x2DE8,  0x2DE9,  0x2DEA,  0x2DEB,  0x2DEC,  0x2DED,  0x2DEE,  0x2DEF,  0x2DF0,
    0x2DF1,  0x2DF2,  0x2DF3,  0x2DF4,  0x2DF5,  0x2DF6,  0x2DF7,  0x2DF8,  0x2DF9,  0x2DFA,
    0x2DFB,  0x2DFC,  0x2DFD,  0x2DFE,  0x2DFF,  0xA66F,  0xA67C,  0xA67D,  0xA6F0,  0xA6F1,
    0xA8E0,  0xA8E1,  0xA8E2,  0xA8E3,  0xA8E4,  0xA8E5,  0xA8E6,  0xA8E7,  0xA8E8,  0xA8E9,
    0xA8EA,  0xA8EB,  0xA8EC,  0xA8ED,  0xA8EE,  0xA8EF,  0xA8F0,  0xA8F1,  0xAAB0,  0xAAB2,
    0xAAB3,  0xAAB7,  0xAAB8,  0xAABE,  0xAABF,  0xAAC1,  0xFE20,  0xFE21,  0xFE22,  0xFE23,
    0xFE24,  0xFE25,  0xFE26,  0x10A0F, 0x10A38, 0x1D185, 0x1D186, 0x1D187, 0x1D188, 0x1D189,
    0x1D1AA, 0x1D1AB, 0x1D1AC, 0x1D1AD, 0x1D242, 0x1D243, 0x1D244,
};

// Fails the build if an edit breaks the order, since `std::lower_bound` needs sorted data.
static_assert(std::is_sorted(diacritics.begin(), diacritics.end()));

// The image or placement id a colour carries: the palette index or 0xRRGGBB, else 0.
std::uint32_t color_id(std::uint32_t color) {
    // The low byte is a tag: 2 means a palette index in the next byte, 3 an RGB colour with red in
    // bits 8 to 15 and blue in the top byte. The channels are reordered to put red highest:
    // 0x03020103 gives 0x010203.
    switch (color & 0xFF) {
    case 2: return (color >> 8) & 0xFF;
    case 3: return ((color >> 8) & 0xFF) << 16 | ((color >> 16) & 0xFF) << 8 | (color >> 24);
    default: return 0;
    }
}

struct Resolved {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::uint32_t msb = 0;
    std::optional<std::uint32_t> image;  ///< full id; none when it does not fit 32 bits
};

Resolved own(const Cell& c) {
    return {c.row.value_or(0), c.column.value_or(0), c.msb.value_or(0), {}};
}

// `p` is the resolved left neighbour; the caller has checked adjacency and equal ids. What a cell
// states wins; a missing value comes from `p` only where the cell continues it, and is otherwise
// 0.
Resolved inherit(const Cell& c, const Resolved& p) {
    if (c.row && c.column && c.msb) return own(c);
    if (c.row && c.column) {
        // With `p` at row 2, column 5, msb 1, a cell stating row 2, column 6 keeps msb 1; one
        // stating column 8 gets msb 0.
        const bool continues = *c.row == p.row && *c.column == p.column + 1;
        return {*c.row, *c.column, continues ? p.msb : 0, {}};
    }
    if (c.row && c.msb) return {*c.row, 0, *c.msb, {}};
    if (c.row) {
        // After row 2, column 5, a lone row mark of 2 gives column 6, while a lone 3 starts the
        // new row at column 0.
        const bool same = *c.row == p.row;
        return {*c.row, same ? p.column + 1 : 0, same ? p.msb : 0, {}};
    }
    if (c.column) return {0, *c.column, c.msb.value_or(0), {}};
    if (c.msb) return {0, 0, *c.msb, {}};
    // Without marks the cell is one column further on, so a whole row can be drawn with marks on
    // its first cell alone.
    return {p.row, p.column + 1, p.msb, {}};
}

// The result has one entry per cell at the same index, which `fragments` relies on. Cells are
// taken left to right because each may inherit from the entry just before it.
std::vector<Resolved> resolve(std::span<const Cell> cells) {
    std::vector<Resolved> out;
    out.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        const bool follows = i > 0 && c.col == cells[i - 1].col + 1 &&
                             c.image == cells[i - 1].image && c.placement == cells[i - 1].placement;
        Resolved r = follows ? inherit(c, out.back()) : own(c);
        // Added in 64 bits because a mark's value can reach 296, while only 0 to 255 fit above 24
        // bits. Id 42 with msb 2 gives 33554474; msb 256 leaves the image empty, and `fragments`
        // skips the cell.
        const std::uint64_t full = std::uint64_t{c.image} + (std::uint64_t{r.msb} << 24);
        if (full <= 0xFFFFFFFFu) r.image = static_cast<std::uint32_t>(full);
        out.push_back(r);
    }
    return out;
}

}  // namespace

std::optional<std::uint32_t> diacritic_value(char32_t mark) {
    const auto it = std::lower_bound(diacritics.begin(), diacritics.end(), mark);
    // The search gives the first entry not below the mark, so equality must be checked: U+0300
    // lands on U+0305 and is refused, while U+030D gives 1.
    if (it == diacritics.end() || *it != mark) return std::nullopt;
    return static_cast<std::uint32_t>(it - diacritics.begin());
}

std::optional<Cell> placeholder_cell(char32_t cell_code_point, std::uint32_t foreground,
                                     std::uint32_t underline_color,
                                     std::span<const std::uint32_t> marks, std::uint64_t col) {
    if (cell_code_point != code_point) return std::nullopt;
    const std::uint32_t kind = foreground & 0xFF;
    if (kind != 2 && kind != 3) return std::nullopt;
    Cell out;
    out.image = color_id(foreground);
    if (out.image == 0) return std::nullopt;
    out.placement = color_id(underline_color);
    out.col = col;
    std::optional<std::uint32_t>* slots[] = {&out.row, &out.column, &out.msb};
    std::size_t found = 0;
    // Marks outside the table are passed over without using a slot, so 0x0305, 0x0300, 0x030E give
    // row 0 and column 2. The break keeps `found` within the three slots.
    for (const std::uint32_t mark : marks) {
        if (found == 3) break;
        if (const std::optional<std::uint32_t> v = diacritic_value(mark)) *slots[found++] = v;
    }
    return out;
}

// Takes the first match in store order; placement 0 accepts any id. The pointer refers into
// `graphics` and holds only while its placements are unchanged.
const graphics::Placement* virtual_placement(const graphics::Graphics& graphics, bool alternate,
                                             std::uint32_t image, std::uint32_t placement) {
    for (const graphics::Placement& p : graphics.placements) {
        if (p.virtual_placement && p.alternate == alternate && p.image == image &&
            (placement == 0 || p.id == placement)) {
            return &p;
        }
    }
    return nullptr;
}

std::vector<Fragment> fragments(std::span<const Cell> cells, std::uint64_t row,
                                const graphics::Graphics& graphics, std::uint32_t cell_width,
                                std::uint32_t cell_height, bool alternate) {
    const std::uint64_t cw = cell_width == 0 ? 8 : cell_width;
    const std::uint64_t ch = cell_width == 0 ? 16 : std::max<std::uint32_t>(cell_height, 1);
    const std::vector<Resolved> resolved = resolve(cells);
    std::vector<Fragment> out;
    std::size_t i = 0;
    while (i < cells.size()) {
        const Resolved& start = resolved[i];
        const graphics::Placement* p =
            start.image ? virtual_placement(graphics, alternate, *start.image, cells[i].placement)
                        : nullptr;
        const graphics::Image* image = p ? graphics.image(*start.image) : nullptr;
        // Also guards the divisions below: past this point neither image side is 0 and the
        // placement has at least one row and column. A failing cell is skipped alone.
        if (p == nullptr || image == nullptr || image->width == 0 || image->height == 0 ||
            start.row >= p->rows || start.column >= p->cols) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < cells.size() && cells[end].col == cells[end - 1].col + 1 &&
               resolved[end].image == start.image && cells[end].placement == cells[i].placement &&
               resolved[end].row == start.row &&
               resolved[end].column == resolved[end - 1].column + 1 &&
               resolved[end].column < p->cols) {
            ++end;
        }
        const std::uint64_t n = end - i;
        const std::uint64_t c = start.column;
        const std::uint64_t r = start.row;
        const std::uint64_t W = image->width;
        const std::uint64_t H = image->height;
        const std::uint64_t BW = p->cols * cw;
        const std::uint64_t BH = p->rows * ch;
        std::uint64_t FW = BW, FH = BH;
        // Fits the image into the box with its proportions kept, comparing W/H with BW/BH by
        // cross-multiplying. Rounding up keeps the scaled side at least 1 and never above the box,
        // so OX and OY cannot wrap below 0. A 100 × 200 image in 4 × 2 cells of 8 × 16 has a 32 ×
        // 32 box: FW = 16, FH = 32, OX = 8.
        if (W * BH < BW * H) {
            FW = (BH * W + H - 1) / H;
        } else {
            FH = (BW * H + W - 1) / W;
        }
        const std::uint64_t OX = (BW - FW) / 2;
        const std::uint64_t OY = (BH - FH) / 2;
        const std::uint64_t L = std::max(OX, c * cw);
        const std::uint64_t Rt = std::min((c + n) * cw, OX + FW);
        const std::uint64_t T = std::max(OY, r * ch);
        const std::uint64_t B = std::min((r + 1) * ch, OY + FH);
        // A run lying wholly in the margin draws nothing: in that example column 0 alone has L = 8
        // and Rt = 8.
        if (L < Rt && T < B) {
            Fragment f;
            f.row = row;
            f.col = cells[i].col;
            f.image = *start.image;
            f.cols = static_cast<std::uint32_t>(n);
            f.placement = cells[i].placement;
            const std::uint64_t sx = (L - OX) * W / FW;
            const std::uint64_t sy = (T - OY) * H / FH;
            f.sx = static_cast<std::uint32_t>(sx);
            f.sy = static_cast<std::uint32_t>(sy);
            f.sw = static_cast<std::uint32_t>((Rt - OX) * W / FW - sx);
            f.sh = static_cast<std::uint32_t>((B - OY) * H / FH - sy);
            f.ox = static_cast<std::uint32_t>(L - c * cw);
            f.oy = static_cast<std::uint32_t>(T - r * ch);
            f.dw = static_cast<std::uint32_t>(Rt - L);
            f.dh = static_cast<std::uint32_t>(B - T);
            out.push_back(f);
        }
        i = end;
    }
    return out;
}

std::expected<graphics::ImageObject, std::string> fragment_object(
    const Fragment& fragment, const graphics::Graphics& graphics, bool alternate,
    std::size_t objects_so_far) {
    if (objects_so_far >= max_objects) {
        return std::unexpected(
            std::string("placeholder fragments exceed the 4096 per-snapshot limit"));
    }
    // Same lookup rule as in `fragments`, so a placement id of 0 finds the same placement as long
    // as the store has not changed in between.
    const graphics::Placement* p =
        virtual_placement(graphics, alternate, fragment.image, fragment.placement);
    const graphics::Image* image = graphics.image(fragment.image);
    if (p == nullptr || image == nullptr) {
        return std::unexpected(std::string("placeholder fragment no longer resolves"));
    }
    graphics::ImageObject o;
    o.id = fragment.image;
    o.gen = image->generation;
    o.w = image->width;
    o.h = image->height;
    o.row = static_cast<std::int64_t>(fragment.row);
    o.col = fragment.col;
    o.cols = fragment.cols;
    o.rows = 1;
    o.z = p->z;
    o.sx = fragment.sx;
    o.sy = fragment.sy;
    o.sw = fragment.sw;
    o.sh = fragment.sh;
    o.ox = fragment.ox;
    o.oy = fragment.oy;
    o.dw = fragment.dw;
    o.dh = fragment.dh;
    return o;
}

}  // namespace ombrix::placeholder
