/*
 * Translates image placements and the cursor between JSON and plain structs, and works out which
 * part of an image a placement shows. Required members are read one by one, while the optional
 * ones go through a single key list shared by both directions. Decoding checks types but not
 * geometry, so the source rectangle is clamped when it is asked for.
 */
#include "app/bridge/ImagePlacement.h"

#include <algorithm>

namespace ombrix::app {
namespace {

using app_json::member;
using app_json::optionalMember;

/// The optional members in declaration order with their keys.
template <class Placement, class Visit>
void forOptional(Placement& p, Visit visit) {
    // Decoding passes a mutable placement and encoding a const one, so a key added to this list is
    // both read and written.
    visit("sx", p.sx);
    visit("sy", p.sy);
    visit("sw", p.sw);
    visit("sh", p.sh);
    visit("ox", p.ox);
    visit("oy", p.oy);
    visit("dw", p.dw);
    visit("dh", p.dh);
}

/// The source extent from `start` and an optional size within `extent`.
std::int64_t sourceSize(std::int64_t room, std::optional<std::int64_t> size) {
    // A missing, zero or negative size means everything from the start to the image's edge, not an
    // empty extent.
    if (!size || *size < 1) return room;
    return std::min(*size, room);
}

}  // namespace

ImagePlacement ImagePlacement::decode(const app_json::Value& value) {
    ImagePlacement p;
    p.id = member<std::uint32_t>(value, "id");
    p.gen = member<std::uint64_t>(value, "gen");
    p.w = member<std::int64_t>(value, "w");
    p.h = member<std::int64_t>(value, "h");
    p.row = member<std::int64_t>(value, "row");
    p.col = member<std::int64_t>(value, "col");
    p.cols = member<std::int64_t>(value, "cols");
    p.rows = member<std::int64_t>(value, "rows");
    p.z = member<std::int64_t>(value, "z");
    forOptional(p, [&](const char* key, std::optional<std::int64_t>& field) {
        field = optionalMember<std::int64_t>(value, key);
    });
    return p;
}

app_json::Value ImagePlacement::encode() const {
    app_json::Value out = {{"id", id},   {"gen", gen},   {"w", w},       {"h", h}, {"row", row},
                           {"col", col}, {"cols", cols}, {"rows", rows}, {"z", z}};
    forOptional(*this, [&](const char* key, const std::optional<std::int64_t>& field) {
        if (field) out[key] = *field;
    });
    return out;
}

ImagePlacement::Rect ImagePlacement::sourceRect() const noexcept {
    // Clamp to 0 first, then to the image (a negative size leaves no room at all).
    const std::int64_t x =
        std::max<std::int64_t>(std::min(std::max<std::int64_t>(sx.value_or(0), 0), w), 0);
    const std::int64_t y =
        std::max<std::int64_t>(std::min(std::max<std::int64_t>(sy.value_or(0), 0), h), 0);
    // With w = 100, sx = 80 and sw = 50, x is 80 and 20 pixels remain, so the width becomes 20.
    // With sx = 150, x stops at 100 and the width is 0.
    const std::int64_t width = sourceSize(std::max<std::int64_t>(w - x, 0), sw);
    const std::int64_t height = sourceSize(std::max<std::int64_t>(h - y, 0), sh);
    return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
            static_cast<double>(height)};
}

Cursor Cursor::decode(const app_json::Value& value) {
    return {.row = member<std::int64_t>(value, "row"),
            .col = member<std::int64_t>(value, "col"),
            .visible = member<bool>(value, "visible")};
}

app_json::Value Cursor::encode() const {
    return {{"row", row}, {"col", col}, {"visible", visible}};
}

}  // namespace ombrix::app
