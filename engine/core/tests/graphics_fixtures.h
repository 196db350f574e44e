// Fixtures for the graphics tests: PNG files made with libpng, zlib streams, Base64 and
// command bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::graphics::fixtures {

using Bytes = std::vector<std::uint8_t>;

/// How a fixture PNG is stored.
enum class PngKind { Gray, GrayAlpha, Rgb, Rgba, Rgba16, PaletteWithTransparency };

/// A width × height PNG of `kind`. Pixel (x, y) has red x*10, green y*10, blue 200 and alpha
/// 100 + x where the kind carries colour and alpha; the palette kind uses two entries, the
/// second (odd x) fully transparent. `stored` writes the image data uncompressed, so the file
/// is about as large as its pixels.
Bytes make_png(PngKind kind, std::uint32_t width, std::uint32_t height, bool stored = false);

/// The RGBA8 pixels `make_png` encodes, as the decoder must return them.
Bytes expected_rgba(PngKind kind, std::uint32_t width, std::uint32_t height);

/// A zlib stream (with header) of `data`.
Bytes zlib(const Bytes& data);

/// Standard Base64 with padding.
std::string base64(std::string_view data);
std::string base64(const Bytes& data);

/// Bytes of a string literal.
Bytes bytes(std::string_view s);

}  // namespace ombrix::graphics::fixtures
