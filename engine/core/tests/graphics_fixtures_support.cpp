/*
 * Encodes small test images in memory and computes separately the pixels a decoder should return
 * for them. Both sides take their samples from the same colour formulas but repeat the fixed
 * values, such as blue 200 and the palette entries, so a change to one side needs the same change
 * in the other. The compression and Base64 helpers wrap such bytes for transport. Failures
 * reported by libpng or zlib surface as `std::runtime_error`.
 */
#include "engine/core/tests/graphics_fixtures.h"

#include <png.h>
#include <zlib.h>

#include <stdexcept>

namespace ombrix::graphics::fixtures {
namespace {

// libpng hands over its output in pieces; the io pointer is the vector given to
// `png_set_write_fn`.
void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A null flush callback would make libpng use its default one, which expects a `FILE*`.
void flush_nothing(png_structp) {}

// Values wrap at 256: x = 26 gives 260, stored as 4. `green` wraps likewise, and `alpha` from x =
// 156.
std::uint8_t red(std::uint32_t x) {
    return static_cast<std::uint8_t>(x * 10);
}
std::uint8_t green(std::uint32_t y) {
    return static_cast<std::uint8_t>(y * 10);
}
std::uint8_t alpha(std::uint32_t x) {
    return static_cast<std::uint8_t>(100 + x);
}

}  // namespace

Bytes make_png(PngKind kind, std::uint32_t width, std::uint32_t height, bool stored) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here with a nonzero result, so the structs are freed
    // before the throw.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png fixture failed");
    }
    png_set_write_fn(png, &out, write_to_vector, flush_nothing);
    if (stored) png_set_compression_level(png, 0);
    int color = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    // Counts bytes per pixel, not samples: `Rgba16` has 4 samples of 2 bytes, hence 8.
    std::size_t channels = 3;
    switch (kind) {
    case PngKind::Gray: color = PNG_COLOR_TYPE_GRAY, channels = 1; break;
    case PngKind::GrayAlpha: color = PNG_COLOR_TYPE_GRAY_ALPHA, channels = 2; break;
    case PngKind::Rgb: break;
    case PngKind::Rgba: color = PNG_COLOR_TYPE_RGB_ALPHA, channels = 4; break;
    case PngKind::Rgba16: color = PNG_COLOR_TYPE_RGB_ALPHA, channels = 8, depth = 16; break;
    case PngKind::PaletteWithTransparency: color = PNG_COLOR_TYPE_PALETTE, channels = 1; break;
    }
    png_set_IHDR(png, info, width, height, depth, color, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Index 0 is opaque red and index 1 transparent blue. Both chunks must be set before
    // `png_write_info`, which writes them ahead of the image data.
    if (kind == PngKind::PaletteWithTransparency) {
        png_color palette[2] = {{255, 0, 0}, {0, 0, 255}};
        png_byte trans[2] = {255, 0};
        png_set_PLTE(png, info, palette, 2);
        png_set_tRNS(png, info, trans, 2, nullptr);
    }
    png_write_info(png, info);
    // One buffer serves all rows, as each pass overwrites every byte of it.
    Bytes row(width * channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = row.data() + x * channels;
            switch (kind) {
            case PngKind::Gray: p[0] = red(x); break;
            case PngKind::GrayAlpha: p[0] = red(x), p[1] = alpha(x); break;
            case PngKind::Rgb: p[0] = red(x), p[1] = green(y), p[2] = 200; break;
            case PngKind::Rgba: p[0] = red(x), p[1] = green(y), p[2] = 200, p[3] = alpha(x); break;
            // PNG stores 16-bit samples with the high byte first.
            case PngKind::Rgba16:
                // High bytes carry the value; low bytes are noise the decoder must drop.
                p[0] = red(x), p[1] = 0x77, p[2] = green(y), p[3] = 0x11;
                p[4] = 200, p[5] = 0xFF, p[6] = alpha(x), p[7] = 0x01;
                break;
            case PngKind::PaletteWithTransparency: p[0] = x % 2; break;
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes expected_rgba(PngKind kind, std::uint32_t width, std::uint32_t height) {
    Bytes out;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            switch (kind) {
            // Grey widens to three equal channels, and kinds without alpha become opaque.
            case PngKind::Gray: out.insert(out.end(), {red(x), red(x), red(x), 255}); break;
            case PngKind::GrayAlpha:
                out.insert(out.end(), {red(x), red(x), red(x), alpha(x)});
                break;
            case PngKind::Rgb: out.insert(out.end(), {red(x), green(y), 200, 255}); break;
            case PngKind::Rgba:
            // The 16-bit kind expects the same pixels as `Rgba`, because only its high bytes
            // count.
            case PngKind::Rgba16: out.insert(out.end(), {red(x), green(y), 200, alpha(x)}); break;
            case PngKind::PaletteWithTransparency:
                if (x % 2 == 0) {
                    out.insert(out.end(), {255, 0, 0, 255});
                } else {
                    // A transparent pixel keeps its blue; only alpha is 0.
                    out.insert(out.end(), {0, 0, 255, 0});
                }
                break;
            }
        }
    }
    return out;
}

Bytes zlib(const Bytes& data) {
    // `compressBound` gives the worst-case size. `compress` replaces it with the real length, to
    // which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK) {
        throw std::runtime_error("zlib fixture failed");
    }
    out.resize(size);
    return out;
}

std::string base64(std::string_view data) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes make four characters: "abc" is 0x616263, split into 24, 22, 9 and 35, giving
    // "YWJj". The unsigned casts keep bytes from 0x80 up from sign-extending into their
    // neighbours.
    for (; i + 2 < data.size(); i += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte left over fills two characters: "a" gives "YQ==". Empty input enters neither branch
    // and yields an empty string.
    if (i + 1 == data.size()) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        // Two bytes left over fill three characters: "ab" gives "YWI=".
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64(const Bytes& data) {
    // The explicit length keeps zero bytes in the data.
    return base64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Bytes bytes(std::string_view s) {
    // A literal converted to a view ends at its first NUL; data containing one needs a view with
    // an explicit length.
    return Bytes(s.begin(), s.end());
}

}  // namespace ombrix::graphics::fixtures
