/*
 * Turns snapshots and command results into reply bytes. For a snapshot, serialize_snapshot first
 * settles whether the cells travel as JSON or as a binary block, then write_head prints the rest
 * to match; envelope_json can join the two with a zero byte between them. The small envelopes for
 * data and errors are built as text and copied. The results are held in Reply, a malloc-family
 * buffer that can be handed to a caller who releases it with free().
 */
#include "engine/core/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ombrix::wire {

Reply::Reply(std::string_view bytes) {
    append(bytes);
}

// The source is left null and empty, so its destructor frees nothing and the buffer has one owner.
Reply::Reply(Reply&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    // Without this check a self-move would free the buffer and then keep a pointer to it.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Reply::~Reply() {
    std::free(data_);
}

// Only grows. The realloc result is checked before the members change, so on failure the old block
// stays owned and intact when bad_alloc is thrown.
void Reply::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

void Reply::append(std::string_view bytes) {
    // Also keeps memcpy from being called with the null pointers of an empty view or an
    // unallocated buffer.
    if (bytes.empty()) return;
    // size_ never exceeds capacity_, so this subtraction cannot wrap, whereas adding the sizes
    // first could.
    if (bytes.size() > capacity_ - size_) {
        const std::size_t needed = size_ + bytes.size();
        // Growth by half keeps repeated small appends cheap: 20 bytes added to 90 of 100 need 110
        // but get 150, while 100 bytes added get the 190 they need.
        reserve(std::max(needed, capacity_ + capacity_ / 2));
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

// Passes ownership to the caller, who must free() the result and must have read the size
// beforehand, since it is zeroed here. An empty reply gives null, even if room had been reserved.
std::uint8_t* Reply::release() noexcept {
    if (size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return nullptr;
    }
    if (capacity_ > size_) {
        // A failed shrink leaves the larger block, which free() still releases as a whole.
        if (void* shrunk = std::realloc(data_, size_)) data_ = static_cast<char*>(shrunk);
    }
    auto* out = reinterpret_cast<std::uint8_t*>(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return out;
}

Reply data_envelope(const json::Value& data) {
    std::string text;
    text.reserve(128);
    text += R"({"data":)";
    // Sorted keys make the text independent of the order in which members were set; the fixed
    // outer keys are in ascending order as well.
    json::write(text, data, json::KeyOrder::Sorted);
    text += R"(,"ok":true,"version":1})";
    return Reply(text);
}

Reply error_envelope(std::string_view error) {
    std::string text;
    text.reserve(128);
    text += R"({"error":)";
    json::write_string(text, error);
    text += R"(,"ok":false,"version":1})";
    return Reply(text);
}

// The head must already be valid JSON, as it is inserted unchecked. Without a tail no zero byte is
// written, so its presence tells a reader that a block follows.
Reply envelope_json(std::string_view head, const std::optional<std::string>& tail) {
    static constexpr std::string_view prefix = R"({"version":1,"ok":true,"data":)";
    Reply reply;
    // The 1 is for the separator and the 64 covers the 30-byte prefix and the closing brace, so
    // the appends below need no further allocation.
    reply.reserve(head.size() + (tail ? tail->size() : 0) + 1 + 64);
    reply.append(prefix);
    reply.append(head);
    reply.push_back('}');
    if (tail) {
        reply.push_back('\0');
        reply.append(*tail);
    }
    return reply;
}

namespace {

void put(std::string& out, std::uint64_t n) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void put_signed(std::string& out, std::int64_t n) {
    // The longest case is the minimum, 19 digits and a minus sign.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void put_bool(std::string& out, bool b) {
    out += b ? "true" : "false";
}

/// ,"key": (or "key": for the first member, which the callers write themselves), in one append:
/// a head has dozens of keys.
template <std::size_t N>
void key(std::string& out, const char (&name)[N]) {
    // N counts the literal's terminating zero: "cols" has N = 5 and gives the 8 bytes ,"cols":
    // here. The name is copied without escaping, so it must need none.
    char text[N + 3];
    text[0] = ',';
    text[1] = '"';
    std::memcpy(text + 2, name, N - 1);
    text[N + 1] = '"';
    text[N + 2] = ':';
    out.append(text, N + 3);
}

void put_strings(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, items[i]);
    }
    out += ']';
}

/// One cell is formed in a stack buffer and appended at once: the per-call cost of growing the
/// string dominates otherwise, and a screen has tens of thousands of cells.
class Scratch {
public:
    Scratch() = default;
    // A copied p_ would still point into the other object's buffer.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    /// Room for a cell of either form whose text is at most `max_text` bytes of plain ASCII.
    static constexpr std::size_t max_text = 64;

    // No bounds check here or in ch: the buffer size has to cover the longest cell, which holds
    // only for text that passed `plain`.
    void lit(std::string_view s) noexcept {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void ch(char c) noexcept { *p_++ = c; }
    void num(std::uint64_t n) noexcept { p_ = std::to_chars(p_, end(), n).ptr; }
    void num_signed(std::int64_t n) noexcept { p_ = std::to_chars(p_, end(), n).ptr; }
    void boolean(bool b) noexcept { b ? lit("true") : lit("false"); }
    // Takes the channels from the top down: 0x010203 becomes [1,2,3]. Bits above the low 24 are
    // ignored.
    void rgb(model::Rgb c) noexcept {
        ch('[');
        num((c >> 16) & 0xFF);
        ch(',');
        num((c >> 8) & 0xFF);
        ch(',');
        num(c & 0xFF);
        ch(']');
    }
    /// A quoted ASCII text (callers checked `plain`): quote and backslash escaped, controls as
    /// \b \t \n \f \r or \u00xx.
    void text(std::string_view t) noexcept {
        static constexpr char hex[] = "0123456789abcdef";
        ch('"');
        for (const char c : t) {
            // Unsigned, so that the comparison and the hex digits do not depend on whether char is
            // signed.
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x20 && c != '"' && c != '\\') {
                ch(c);
                continue;
            }
            ch('\\');
            switch (c) {
            case '"': ch('"'); break;
            case '\\': ch('\\'); break;
            case '\b': ch('b'); break;
            case '\t': ch('t'); break;
            case '\n': ch('n'); break;
            case '\f': ch('f'); break;
            case '\r': ch('r'); break;
            default:
                lit("u00");
                ch(hex[b >> 4]);
                ch(hex[b & 0xF]);
            }
        }
        ch('"');
    }
    /// Text the scratch form can hold: short and ASCII (anything else goes through the JSON
    /// writer, which also checks UTF-8).
    static bool plain(std::string_view t) noexcept {
        if (t.size() > max_text) return false;
        for (const char c : t) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        }
        return true;
    }
    /// Appends what was formed and starts afresh.
    void flush(std::string& out) {
        out.append(buf_, p_);
        p_ = buf_;
    }

private:
    char* end() noexcept { return buf_ + sizeof buf_; }
    // The longest text is 64 control bytes of six characters each plus two quotes, 386 bytes,
    // which leaves 382 for the keys and numbers of a cell.
    char buf_[768];
    char* p_ = buf_;
};

/// Writes a cell's text into `s`, or, for text the scratch cannot hold, flushes `s` and writes
/// the text to `out` directly.
void cell_text(Scratch& s, std::string& out, std::string_view text) {
    if (Scratch::plain(text)) {
        s.text(text);
        return;
    }
    // What was formed so far must reach `out` first, or the text would land ahead of the row and
    // column. The caller goes on with the emptied scratch.
    s.flush(out);
    json::write_string(out, text);
}

void put_cell_object(std::string& out, const model::CellOut& c) {
    using namespace model::cell_flag;
    Scratch s;
    s.lit(R"({"row":)");
    s.num_signed(c.row);
    s.lit(R"(,"col":)");
    s.num(c.col);
    s.lit(R"(,"text":)");
    cell_text(s, out, c.text);
    s.lit(R"(,"fg":)");
    s.rgb(c.fg);
    s.lit(R"(,"bg":)");
    s.rgb(c.bg);
    s.lit(R"(,"bold":)");
    s.boolean(c.flags & Bold);
    s.lit(R"(,"italic":)");
    s.boolean(c.flags & Italic);
    s.lit(R"(,"underline":)");
    s.boolean(c.flags & Underline);
    s.lit(R"(,"selected":)");
    s.boolean(c.flags & Selected);
    s.lit(R"(,"wide":)");
    s.boolean(c.flags & Wide);
    // The shift is not masked, so the style must occupy the topmost flag bits: 0x0301 gives 3.
    // Style 0 is left out.
    if (const unsigned style = c.flags >> UnderlineStyleShift; style != 0) {
        s.lit(R"(,"ustyle":)");
        s.num(style);
    }
    if (c.ucolor) {
        s.lit(R"(,"ucolor":)");
        s.rgb(*c.ucolor);
    }
    if (c.link) {
        s.lit(R"(,"link":)");
        s.num(*c.link);
    }
    // Unlike the five booleans above, these three are written only when set, so a reader must take
    // a missing key as false.
    if (c.flags & Strike) s.lit(R"(,"strike":true)");
    if (c.flags & Match) s.lit(R"(,"search":true)");
    if (c.flags & ActiveMatch) s.lit(R"(,"active_search":true)");
    s.ch('}');
    s.flush(out);
}

// The fields are known by position alone: row, column, text, foreground, background and flags,
// then underline colour and link if present. Colours are single numbers here, 0xFFFFFF being
// 16777215, and the flags stay packed.
void put_cell_array(std::string& out, const model::CellOut& c) {
    Scratch s;
    s.ch('[');
    s.num_signed(c.row);
    s.ch(',');
    s.num(c.col);
    s.ch(',');
    cell_text(s, out, c.text);
    s.ch(',');
    s.num(c.fg);
    s.ch(',');
    s.num(c.bg);
    s.ch(',');
    s.num(c.flags);
    // A link needs the colour's place filled: link 0 alone ends in ,null,0 while a colour alone
    // adds one element and neither adds nothing.
    if (c.ucolor || c.link) {
        s.ch(',');
        if (c.ucolor) {
            s.num(*c.ucolor);
        } else {
            s.lit("null");
        }
    }
    if (c.link) {
        s.ch(',');
        s.num(*c.link);
    }
    s.ch(']');
    s.flush(out);
}

void put_image(std::string& out, const graphics::ImageObject& i) {
    // Keys in ascending byte order, as image objects are written everywhere.
    out += R"({"col":)";
    put(out, i.col);
    key(out, "cols");
    put(out, i.cols);
    // dh and dw are optional and have no null form; row and z may be negative and go through
    // put_signed.
    if (i.dh) {
        key(out, "dh");
        put(out, *i.dh);
    }
    if (i.dw) {
        key(out, "dw");
        put(out, *i.dw);
    }
    key(out, "gen");
    put(out, i.gen);
    key(out, "h");
    put(out, i.h);
    key(out, "id");
    put(out, i.id);
    key(out, "ox");
    put(out, i.ox);
    key(out, "oy");
    put(out, i.oy);
    key(out, "row");
    put_signed(out, i.row);
    key(out, "rows");
    put(out, i.rows);
    key(out, "sh");
    put(out, i.sh);
    key(out, "sw");
    put(out, i.sw);
    key(out, "sx");
    put(out, i.sx);
    key(out, "sy");
    put(out, i.sy);
    key(out, "w");
    put(out, i.w);
    key(out, "z");
    put_signed(out, i.z);
    out += '}';
}

}  // namespace

// Cuts the string from its grown size to the bytes really written before giving it away, and
// resets the counters to match the emptied block.
std::string CellBlock::take() && {
    bytes_.resize(used_);
    used_ = 0;
    count_ = 0;
    return std::move(bytes_);
}

void CellBlock::grow(std::size_t bytes) {
    // Only the bytes before `used_` are ever read, so the new room needs no clearing.
    bytes_.resize_and_overwrite(bytes, [](char*, std::size_t n) { return n; });
}

// All or nothing: the first cell that cannot be encoded discards the block, and the caller still
// has `cells` unchanged to write as JSON.
std::optional<std::string> encode_cells_binary(const std::vector<model::CellOut>& cells) {
    CellBlock block;
    // Sized for one byte of text per cell without colour or link, the shortest non-empty cell.
    block.reserve(cells.size() * (binary_cell_base + 1));
    for (const model::CellOut& c : cells) {
        if (!block.add(c)) return std::nullopt;
    }
    return std::move(block).take();
}

// Appends one complete JSON object in a fixed key order. It prints the cells and the block's
// description independently, so the caller must have emptied `cells` if they travel in the block.
void write_head(std::string& out, const model::SnapshotOut& s) {
    out += R"({"changed":)";
    put_bool(out, s.changed);
    key(out, "revision");
    put(out, s.revision);
    key(out, "cols");
    put(out, s.cols);
    key(out, "rows");
    put(out, s.rows);
    key(out, "title");
    json::write_string(out, s.title);
    key(out, "cells");
    out += '[';
    for (std::size_t i = 0; i < s.cells.size(); ++i) {
        if (i) out += ',';
        // The form is chosen cell by cell, so one array may mix objects and arrays.
        if (s.cells[i].compact) {
            put_cell_array(out, s.cells[i]);
        } else {
            put_cell_object(out, s.cells[i]);
        }
    }
    out += ']';
    if (s.cells_binary) {
        key(out, "cells_binary");
        out += R"({"version":)";
        put(out, s.cells_binary->version);
        key(out, "count");
        put(out, s.cells_binary->count);
        key(out, "bytes");
        put(out, s.cells_binary->bytes);
        out += '}';
    }
    key(out, "lines");
    put_strings(out, s.lines);
    key(out, "links");
    put_strings(out, s.links);
    key(out, "images");
    out += '[';
    for (std::size_t i = 0; i < s.images.size(); ++i) {
        if (i) out += ',';
        put_image(out, s.images[i]);
    }
    out += ']';
    key(out, "animating");
    put_bool(out, s.animating);
    key(out, "cursor");
    out += R"({"row":)";
    put_signed(out, s.cursor_row);
    key(out, "col");
    put(out, s.cursor_col);
    key(out, "visible");
    put_bool(out, s.cursor_visible);
    out += '}';
    // These names carry their comma, quotes and colon already, because `key` needs a literal whose
    // length is known at compile time.
    const std::pair<std::string_view, bool> modes[] = {
        {R"(,"bracketed_paste":)", s.bracketed_paste},
        {R"(,"app_cursor":)", s.app_cursor},
        {R"(,"mouse_mode":)", s.mouse_mode},
        {R"(,"mouse_sgr":)", s.mouse_sgr},
        {R"(,"mouse_drag":)", s.mouse_drag},
        {R"(,"mouse_motion":)", s.mouse_motion},
        {R"(,"focus_reporting":)", s.focus_reporting},
        {R"(,"alternate":)", s.alternate},
        {R"(,"alternate_scroll":)", s.alternate_scroll}};
    for (const auto& [name, on] : modes) {
        out += name;
        put_bool(out, on);
    }
    key(out, "kitty_flags");
    put(out, s.kitty_flags);
    key(out, "offset");
    put(out, s.offset);
    key(out, "history");
    put(out, s.history);
    key(out, "clipboard");
    put_strings(out, s.clipboard);
    key(out, "bell");
    put_bool(out, s.bell);
    key(out, "error");
    // "error" and "exit_code" keep their keys when unset, whereas the optional members further
    // down are omitted.
    if (s.error) {
        json::write_string(out, *s.error);
    } else {
        out += "null";
    }
    key(out, "exited");
    put_bool(out, s.exited);
    key(out, "exit_code");
    if (s.exit_code) {
        // The model keeps the child's 32-bit status in a signed field; the wire carries it
        // unsigned.
        put(out, static_cast<std::uint32_t>(*s.exit_code));
    } else {
        out += "null";
    }
    if (s.chrome) {
        key(out, "chrome");
        json::write(out, *s.chrome);
    }
    // Ready-made JSON members with their own leading comma, inserted unchecked: a missing comma
    // there would break the whole head.
    if (s.status) out += *s.status;
    if (s.partial) {
        key(out, "partial");
        put_bool(out, *s.partial);
    }
    if (s.dirty) {
        key(out, "dirty");
        out += '[';
        for (std::size_t i = 0; i < s.dirty->size(); ++i) {
            if (i) out += ',';
            put(out, (*s.dirty)[i]);
        }
        out += ']';
    }
    if (s.shift) {
        key(out, "shift");
        put(out, *s.shift);
    }
    out += '}';
}

// Consumes parts of the snapshot: a block is moved out and encoded cells are cleared, so it must
// not be serialized again as if complete.
SnapshotBody serialize_snapshot(model::SnapshotOut& snapshot, bool binary) {
    SnapshotBody body;
    // A block already made is used whatever `binary` says. Its description is not set here, so
    // cells_binary must have been filled along with it.
    if (snapshot.cells_block) {
        body.block = std::move(snapshot.cells_block);
        snapshot.cells_block.reset();
    } else if (binary) {
        body.block = encode_cells_binary(snapshot.cells);
        if (body.block) {
            // The count is taken before the cells are cleared, and the description must be in
            // place before write_head prints it. If encoding failed, both are skipped and the
            // cells go out as JSON.
            snapshot.cells_binary =
                model::CellsBinary{snapshot.cells.size(), body.block->size(), binary_cells_version};
            snapshot.cells.clear();
        }
    }
    // Only a guess to save reallocations; the 3 per line stands for two quotes and a comma. Cells
    // moved to a block no longer count, and longer output still grows the string.
    std::size_t estimate = 512 + snapshot.cells.size() * 48;
    for (const std::string& line : snapshot.lines) estimate += line.size() + 3;
    body.head.reserve(estimate);
    write_head(body.head, snapshot);
    return body;
}

}  // namespace ombrix::wire
