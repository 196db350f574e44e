#include "engine/core/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ombrix::wire {

Reply::Reply(std::string_view bytes) { append(bytes); }

Reply::Reply(Reply&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Reply::~Reply() { std::free(data_); }

void Reply::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

void Reply::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - size_) {
        const std::size_t needed = size_ + bytes.size();
        reserve(std::max(needed, capacity_ + capacity_ / 2));
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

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

Reply envelope_json(std::string_view head, const std::optional<std::string>& tail) {
    static constexpr std::string_view prefix = R"({"version":1,"ok":true,"data":)";
    Reply reply;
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
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void put_signed(std::string& out, std::int64_t n) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

/// ,"key": (or "key": for the first member, which the callers write themselves).
void key(std::string& out, std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
}

void put_rgb_array(std::string& out, model::Rgb c) {
    out += '[';
    put(out, (c >> 16) & 0xFF);
    out += ',';
    put(out, (c >> 8) & 0xFF);
    out += ',';
    put(out, c & 0xFF);
    out += ']';
}

void put_strings(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, items[i]);
    }
    out += ']';
}

void put_cell_object(std::string& out, const model::CellOut& c) {
    using namespace model::cell_flag;
    out += R"({"row":)";
    put_signed(out, c.row);
    key(out, "col");
    put(out, c.col);
    key(out, "text");
    json::write_string(out, c.text);
    key(out, "fg");
    put_rgb_array(out, c.fg);
    key(out, "bg");
    put_rgb_array(out, c.bg);
    key(out, "bold");
    put_bool(out, c.flags & Bold);
    key(out, "italic");
    put_bool(out, c.flags & Italic);
    key(out, "underline");
    put_bool(out, c.flags & Underline);
    key(out, "selected");
    put_bool(out, c.flags & Selected);
    key(out, "wide");
    put_bool(out, c.flags & Wide);
    if (const unsigned style = c.flags >> UnderlineStyleShift; style != 0) {
        key(out, "ustyle");
        put(out, style);
    }
    if (c.ucolor) {
        key(out, "ucolor");
        put_rgb_array(out, *c.ucolor);
    }
    if (c.link) {
        key(out, "link");
        put(out, *c.link);
    }
    if (c.flags & Strike) out += R"(,"strike":true)";
    if (c.flags & Match) out += R"(,"search":true)";
    if (c.flags & ActiveMatch) out += R"(,"active_search":true)";
    out += '}';
}

void put_cell_array(std::string& out, const model::CellOut& c) {
    out += '[';
    put_signed(out, c.row);
    out += ',';
    put(out, c.col);
    out += ',';
    json::write_string(out, c.text);
    out += ',';
    put(out, c.fg);
    out += ',';
    put(out, c.bg);
    out += ',';
    put(out, c.flags);
    if (c.ucolor || c.link) {
        out += ',';
        if (c.ucolor) {
            put(out, *c.ucolor);
        } else {
            out += "null";
        }
    }
    if (c.link) {
        out += ',';
        put(out, *c.link);
    }
    out += ']';
}

void put_image(std::string& out, const graphics::ImageObject& i) {
    // Keys in ascending byte order, as image objects are written everywhere.
    out += R"({"col":)";
    put(out, i.col);
    key(out, "cols");
    put(out, i.cols);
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

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_rgb_bytes(std::string& out, model::Rgb c) {
    out += static_cast<char>((c >> 16) & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
    out += static_cast<char>(c & 0xFF);
}

}  // namespace

std::optional<std::string> encode_cells_binary(const std::vector<model::CellOut>& cells) {
    std::string block;
    block.reserve(cells.size() * 24);
    for (const model::CellOut& c : cells) {
        if (c.col > 0xFFFF || (c.link && *c.link > 0xFFFFFFFFu) || c.text.size() > 0xFF) return std::nullopt;
        put_le(block, static_cast<std::uint32_t>(c.row), 4);
        put_le(block, c.col, 2);
        put_rgb_bytes(block, c.fg);
        put_rgb_bytes(block, c.bg);
        put_le(block, c.flags, 2);
        block += static_cast<char>((c.ucolor ? 1 : 0) | (c.link ? 2 : 0));
        if (c.ucolor) put_rgb_bytes(block, *c.ucolor);
        if (c.link) put_le(block, *c.link, 4);
        block += static_cast<char>(c.text.size());
        block += c.text;
    }
    return block;
}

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
    const std::pair<std::string_view, bool> modes[] = {
        {"bracketed_paste", s.bracketed_paste}, {"app_cursor", s.app_cursor},
        {"mouse_mode", s.mouse_mode},           {"mouse_sgr", s.mouse_sgr},
        {"mouse_drag", s.mouse_drag},           {"mouse_motion", s.mouse_motion},
        {"focus_reporting", s.focus_reporting}, {"alternate", s.alternate},
        {"alternate_scroll", s.alternate_scroll}};
    for (const auto& [name, on] : modes) {
        key(out, name);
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
    if (s.error) {
        json::write_string(out, *s.error);
    } else {
        out += "null";
    }
    key(out, "exited");
    put_bool(out, s.exited);
    key(out, "exit_code");
    if (s.exit_code) {
        // The model keeps the child's 32-bit status in a signed field; the wire carries it unsigned.
        put(out, static_cast<std::uint32_t>(*s.exit_code));
    } else {
        out += "null";
    }
    if (s.chrome) {
        key(out, "chrome");
        json::write(out, *s.chrome);
    }
    key(out, "shell");
    json::write(out, s.shell);
    key(out, "control");
    json::write(out, s.control);
    key(out, "program_status");
    json::write(out, s.program_status);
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

SnapshotBody serialize_snapshot(model::SnapshotOut& snapshot, bool binary) {
    SnapshotBody body;
    if (binary) {
        body.block = encode_cells_binary(snapshot.cells);
        if (body.block) {
            snapshot.cells_binary = model::CellsBinary{snapshot.cells.size(), body.block->size(), 1};
            snapshot.cells.clear();
        }
    }
    std::size_t estimate = 512 + snapshot.cells.size() * 48;
    for (const std::string& line : snapshot.lines) estimate += line.size() + 3;
    body.head.reserve(estimate);
    write_head(body.head, snapshot);
    return body;
}

}  // namespace ombrix::wire
