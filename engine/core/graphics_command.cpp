/*
 * Turns the bytes of one graphics command into a GraphicsCommand and payload, and builds the
 * answer text for a command. parse repairs the text, cuts it at the first semicolon, then walks
 * the comma-separated items and hands recognised keys to apply_key, which picks a reader for each
 * letter. The numeric readers all rest on number, so malformed digits become 0 and parsing has no
 * error path. Nothing is kept between calls, so a continued transfer is recognisable only from the
 * more and other_keys fields.
 */
#include "engine/core/graphics_command.h"

#include "engine/common/utf8.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace ombrix::graphics {
namespace {

// Bodies are read as text with every invalid sequence replaced by U+FFFD, the replacement
// covering the longest prefix that could have begun a valid sequence.
std::string lossy_utf8(std::string_view in) {
    if (utf8::is_valid(in)) return std::string(in);
    std::string out;
    out.reserve(in.size() + 8);
    while (!in.empty()) {
        const utf8::Decoded d = utf8::decode(in);
        if (d.valid) {
            out.append(in.substr(0, d.length));
            in.remove_prefix(d.length);
            continue;
        }
        out.append("\xEF\xBF\xBD");
        // Removing at least one byte guarantees progress; a decoded length of 0 would otherwise
        // loop forever.
        in.remove_prefix(std::max<std::size_t>(d.length, 1));
    }
    return out;
}

// An optional sign and decimal digits, fitting a signed 64-bit integer; anything else is 0.
std::int64_t number(std::string_view v) {
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // A lone sign ends up here and reads as 0.
    if (v.empty()) return 0;
    for (const char ch : v) {
        if (ch < '0' || ch > '9') return 0;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    if (ec != std::errc() || end != v.data() + v.size()) return 0;
    // The negative side reaches one further than the positive one. Magnitude 9223372036854775808
    // does not fit the signed type, so it cannot be cast and then negated, and the minimum is
    // returned directly.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) return magnitude <= max ? static_cast<std::int64_t>(magnitude) : 0;
    if (magnitude > max + 1) return 0;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
}

// Out-of-range values become 0 instead of being clamped: "4294967296" and "-1" both give 0.
std::uint32_t unsigned_number(std::string_view v) {
    const std::int64_t n = number(v);
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(n);
}

// Clamps, so "3000000000" gives 2147483647, but digits too large for 64 bits have already become 0
// in number.
std::int32_t signed_number(std::string_view v) {
    const std::int64_t n = number(v);
    if (n < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (n > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(n);
}

std::uint64_t size_number(std::string_view v) {
    const std::int64_t n = number(v);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// An empty value gives 0, which replaces the field's default: "d=" leaves delete_mode at 0, not
// 'a'.
std::uint8_t first_byte(std::string_view v) {
    return v.empty() ? 0 : static_cast<std::uint8_t>(v.front());
}

// Compares the number, not the text, so "1", "+1" and "01" set the flag while "2" clears it.
bool flag(std::string_view v) {
    return number(v) == 1;
}

void apply_key(GraphicsCommand& c, char key, std::string_view value) {
    switch (key) {
    case 'a': c.action = first_byte(value); break;
    case 't': c.medium = first_byte(value); break;
    case 'f': c.format = unsigned_number(value); break;
    case 'o': c.compression = first_byte(value); break;
    case 'i': c.image_id = unsigned_number(value); break;
    case 'I': c.image_number = unsigned_number(value); break;
    case 'p': c.placement_id = unsigned_number(value); break;
    case 'O': c.data_offset = size_number(value); break;
    case 'S': c.data_size = size_number(value); break;
    case 's': c.width = unsigned_number(value); break;
    case 'v': c.height = unsigned_number(value); break;
    case 'c': c.columns = unsigned_number(value); break;
    case 'r': c.rows = unsigned_number(value); break;
    case 'z':
        c.z = signed_number(value);
        c.z_given = true;
        break;
    case 'x': c.x = unsigned_number(value); break;
    case 'y': c.y = unsigned_number(value); break;
    case 'w': c.w = unsigned_number(value); break;
    case 'h': c.h = unsigned_number(value); break;
    case 'X': c.cell_x = unsigned_number(value); break;
    case 'Y': c.cell_y = unsigned_number(value); break;
    case 'P': c.parent_image = unsigned_number(value); break;
    case 'Q': c.parent_placement = unsigned_number(value); break;
    case 'H': c.offset_h = signed_number(value); break;
    case 'V': c.offset_v = signed_number(value); break;
    case 'm': c.more = flag(value); break;
    case 'C': c.no_move = flag(value); break;
    case 'U': c.virtual_placement = flag(value); break;
    case 'q': {
        const std::uint32_t q = unsigned_number(value);
        // The cap comes before the narrowing: 256 cast straight to a byte would become 0 and turn
        // answers back on.
        c.quiet = static_cast<std::uint8_t>(q > 2 ? 2 : q);
        break;
    }
    case 'd': c.delete_mode = first_byte(value); break;
    default: break;
    }
}

// Must list the same letters as the cases in apply_key; a letter absent here is treated as unknown
// and never reaches the switch.
constexpr std::string_view known_keys = "atfoiIpOSsvcrzxywhXYPQHVmCUqd";

}  // namespace

ParsedBody parse(std::string_view raw) {
    ParsedBody out;
    const std::string text = lossy_utf8(raw);
    const std::size_t semicolon = text.find(';');
    const std::string_view body = text;
    const std::string_view control = body.substr(0, semicolon);
    if (semicolon != std::string_view::npos) out.payload.assign(body.substr(semicolon + 1));

    GraphicsCommand& c = out.command;
    std::size_t start = 0;
    // For "a=t,i=5" the items start at 0 and 4; the last sets start to 8, past the size of 7,
    // which ends the loop.
    while (start <= control.size()) {
        std::size_t end = control.find(',', start);
        if (end == std::string_view::npos) end = control.size();
        const std::string_view item = control.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = item.find('=');
        // An item without '=' is dropped without setting other_keys.
        if (eq == std::string_view::npos) continue;
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        if (key.size() != 1 || known_keys.find(key.front()) == std::string_view::npos) {
            c.other_keys = true;
            continue;
        }
        const char k = key.front();
        // The whole value is compared, so "a=frame" stores action 'f' yet still counts as starting
        // a new command.
        if (k != 'm' && k != 'q' && !(k == 'a' && value == "f")) c.other_keys = true;
        if (value.empty() && (k == 'X' || k == 'Y' || k == 'w' || k == 'x' || k == 'y')) {
            c.empty_placement_key = true;
        }
        // Repeated keys overwrite: "i=1,i=2" leaves image_id at 2.
        apply_key(c, k, value);
    }
    return out;
}

std::string reply(const GraphicsCommand& command, std::optional<std::string_view> message,
                  std::uint32_t default_id) {
    if (!command.names_image()) return {};
    if (!message && command.quiet != 0) return {};
    if (message && command.quiet >= 2) return {};
    std::string out = "\x1b_Gi=";
    // With I=7, no i and a default_id of 12, a success reads "i=12,I=7;OK" between the escape
    // markers.
    out += std::to_string(command.image_id != 0 ? command.image_id : default_id);
    if (command.image_number != 0) {
        out += ",I=";
        out += std::to_string(command.image_number);
    }
    if (command.placement_id != 0) {
        out += ",p=";
        out += std::to_string(command.placement_id);
    }
    out += ';';
    out += message ? *message : std::string_view("OK");
    out += "\x1b\\";
    return out;
}

}  // namespace ombrix::graphics
