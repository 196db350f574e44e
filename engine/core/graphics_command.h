// One kitty graphics command as the program wrote it: the parsed control keys and the payload,
// and the answer text sent back. Executing a command is the graphics store's job (graphics.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::graphics {

/// One parsed command body. Every field starts at its default for each new body.
struct GraphicsCommand {
    std::uint8_t action = 't';           ///< a: first byte of the value
    std::uint8_t medium = 'd';           ///< t
    std::uint32_t format = 32;           ///< f
    std::uint8_t compression = 0;        ///< o: 0 = none, `z` = zlib
    std::uint32_t image_id = 0;          ///< i
    std::uint32_t image_number = 0;      ///< I
    std::uint32_t placement_id = 0;      ///< p
    std::uint64_t data_offset = 0;       ///< O: negative values become 0
    std::uint64_t data_size = 0;         ///< S: negative values become 0
    std::uint32_t width = 0;             ///< s: pixels of the transmitted data
    std::uint32_t height = 0;            ///< v
    std::uint32_t columns = 0;           ///< c
    std::uint32_t rows = 0;              ///< r
    std::int32_t z = 0;                  ///< z, clamped to the signed 32-bit range
    bool z_given = false;                ///< the body carried `z`
    std::uint32_t x = 0;                 ///< x
    std::uint32_t y = 0;                 ///< y
    std::uint32_t w = 0;                 ///< w
    std::uint32_t h = 0;                 ///< h
    std::uint32_t cell_x = 0;            ///< X
    std::uint32_t cell_y = 0;            ///< Y
    std::uint32_t parent_image = 0;      ///< P
    std::uint32_t parent_placement = 0;  ///< Q
    std::int32_t offset_h = 0;           ///< H
    std::int32_t offset_v = 0;           ///< V
    bool more = false;                   ///< m=1: further chunks follow
    bool no_move = false;                ///< C=1
    bool virtual_placement = false;      ///< U=1: a placement for Unicode placeholder cells
    std::uint8_t quiet = 0;              ///< q, capped at 2
    std::uint8_t delete_mode = 'a';      ///< d
    /// A key other than `m`, `q` and the exact pair a=f was present: the body starts a new
    /// command instead of continuing a chunked one.
    bool other_keys = false;
    /// One of X, Y, w, x, y had an empty value.
    bool empty_placement_key = false;

    /// The body named an image (`i` or `I`); only such commands are ever answered.
    [[nodiscard]] bool names_image() const noexcept { return image_id != 0 || image_number != 0; }
};

/// A parsed body: the command and the payload after the first `;` (empty without one).
struct ParsedBody {
    GraphicsCommand command;
    std::string payload;
};

/// Parses one body (the APC bytes after the `G`). Invalid UTF-8 is read as U+FFFD; unknown
/// keys and malformed values never fail, they read as the documented defaults.
[[nodiscard]] ParsedBody parse(std::string_view body);

/// The answer bytes ESC _ G i=…[,I=…][,p=…];MESSAGE ESC \ for `command`, or nothing under the
/// quiet rules: no answer unless the command named an image, "OK" only with q=0, errors only
/// with q<2. `message` absent means "OK"; `default_id` is printed when `image_id` is 0.
[[nodiscard]] std::string reply(const GraphicsCommand& command,
                                std::optional<std::string_view> message, std::uint32_t default_id);

}  // namespace ombrix::graphics
