// Turns the data of a kitty graphics command into RGBA8 pixels: the four transmission media
// (direct, file, temporary file, shared memory) with their safety checks, zlib and PNG. Pure
// with respect to the graphics store; the only side effect is removing a temporary file or
// shared-memory object after reading it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/graphics_command.h"

namespace ombrix::media {

/// Pixels of one image: RGBA8, rows top to bottom without padding.
struct Decoded {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// Errors are the answer texts the program receives, CODE:message.
using Error = std::string;

/// Most pixels of one image (raw and PNG).
inline constexpr std::uint64_t max_pixels = 0x800000;
/// Most bytes read from a file or shared-memory object for PNG or compressed data, and the
/// zlib output limit for PNG data that does not come inline.
inline constexpr std::uint64_t max_read = 0x2000000;
/// Cap on the zlib output of inline PNG data with an explicit `S`.
inline constexpr std::uint64_t max_inline_inflate = 0x8000000;

/// The one answer for every failure to read a file, temporary file or shared-memory object.
[[nodiscard]] Error bad();

/// Full path from payload to pixels: medium, format, compression and size checks.
[[nodiscard]] std::expected<Decoded, Error> decode(const graphics::GraphicsCommand& command,
                                                   std::string_view payload);

/// The bytes that a t=f, t=t or t=s command designates (the payload is the Base64 path).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> read_medium(
    const graphics::GraphicsCommand& command, std::string_view payload);

/// PNG data after the command's optional zlib decompression.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> png_bytes(
    const graphics::GraphicsCommand& command, std::vector<std::uint8_t> bytes);

/// PNG to RGBA8 (first image only; palettes, low depths and 16-bit channels are converted).
/// With `header_only` only the size is read and `pixels` stays empty.
[[nodiscard]] std::expected<Decoded, Error> png_decode(const std::vector<std::uint8_t>& bytes,
                                                       bool header_only);

/// How `inflate` treats output beyond its limit.
enum class Overflow { Fail, Truncate };

/// Inflates a zlib stream (with header) to at most `limit` bytes. With Overflow::Fail more
/// output, or a stream that does not end, is an error; with Overflow::Truncate the output is
/// cut at the limit and only a stream found invalid before it is an error. Errors are
/// "EINVAL:invalid or oversized zlib data".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> inflate(std::string_view data,
                                                                      std::uint64_t limit,
                                                                      Overflow overflow);

/// Standard-alphabet Base64 with optional padding; rejects white space and a final symbol
/// with non-zero unused bits.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

/// Reads `size` bytes (0: the rest of the file) from `offset` of an open regular file of
/// `file_size` bytes with positional reads, refusing more than `maximum`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> read_fd(int fd, mode_t mode,
                                                                      std::int64_t file_size,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t size,
                                                                      std::uint64_t maximum);

/// The path of an open descriptor as the system reports it (up to 1023 bytes, UTF-8), or none.
[[nodiscard]] std::optional<std::string> opened_path(int fd);

/// The temporary directories a t=t file may lie in: $TMPDIR, /tmp and the other platform roots,
/// as named (the ones that do not exist are dropped when compared).
[[nodiscard]] std::vector<std::string> temp_dirs();

/// True when the canonical `path` lies under one of `roots` (each resolved, "/" never counts),
/// compared component by component.
[[nodiscard]] bool under_temp_dirs(std::string_view path,
                                   const std::vector<std::string>& roots = temp_dirs());

/// Reads a t=t temporary file named `name`, which must lie under one of `roots`, and removes it
/// afterwards.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> read_temp_file(
    std::string_view name, std::uint64_t offset, std::uint64_t size, std::uint64_t maximum,
    const std::vector<std::string>& roots = temp_dirs());

}  // namespace ombrix::media
