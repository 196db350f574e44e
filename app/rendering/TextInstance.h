// One quad of the GPU text path, shared by the CPU that encodes rows and the text shader that
// draws them: twelve 32-bit floats without padding, read as the vectors dest, uv and colour.
#pragma once

namespace ombrix::app {

/// A background fill, a coverage glyph (a ≥ 0 with a texture rectangle), a colour tile
/// (a < 0) or a solid fill. Positions are drawable pixels from the top left; a width or height
/// of 0 or less hides the quad. Texture coordinates are page units (pixel / 2048).
struct TextInstance {
    float destX = 0;
    float destY = 0;
    float destW = 0;
    float destH = 0;
    float u = 0;
    float v = 0;
    float uw = 0;
    float uh = 0;
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;  ///< 0…1, or −1 for a colour tile

    /// Hidden; the shader never draws it.
    static constexpr TextInstance zero() { return {}; }

    friend constexpr bool operator==(const TextInstance&, const TextInstance&) = default;
};

static_assert(sizeof(TextInstance) == 48, "the text shader reads 48-byte instances");

}  // namespace ombrix::app
