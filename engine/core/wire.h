// The bytes of engine replies: the three envelope forms, and a snapshot's head object and binary
// cell block. What a snapshot holds is the model's; when it is built and committed is lib's.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/core/snapshot.h"

namespace ombrix::wire {

/// A reply under construction, kept in one `malloc` allocation so that the C interface can hand
/// it over without copying. Move-only; growing throws `std::bad_alloc` when memory runs out.
class Reply {
public:
    Reply() noexcept = default;
    explicit Reply(std::string_view bytes);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    /// Makes room for at least `capacity` bytes in total.
    void reserve(std::size_t capacity);
    void append(std::string_view bytes);
    void push_back(char c) { append(std::string_view(&c, 1)); }

    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    /// Gives up the bytes: a `malloc` allocation of exactly `size()` bytes (shrunk when it was
    /// larger), to be released with `free`; null when the reply is empty. The reply is empty
    /// afterwards.
    [[nodiscard]] std::uint8_t* release() noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

/// {"data":DATA,"ok":true,"version":1}, every object's keys in ascending byte order.
[[nodiscard]] Reply data_envelope(const json::Value& data);
/// {"error":"SENTENCE","ok":false,"version":1}.
[[nodiscard]] Reply error_envelope(std::string_view error);
/// {"version":1,"ok":true,"data":HEAD}, then a NUL byte and `tail` when there is one; `head` is
/// already JSON text and is copied as it is.
[[nodiscard]] Reply envelope_json(std::string_view head, const std::optional<std::string>& tail);

/// The body of a snapshot reply when nothing changed.
inline constexpr std::string_view unchanged_body = R"({"changed":false})";

/// Bytes of one cell of the binary block without its text, colour and link.
inline constexpr std::size_t binary_cell_base = 16;
/// The form of the binary block, as "cells_binary" names it.
inline constexpr std::uint8_t binary_cells_version = 1;

/// Cells written one after the other as a binary block (little-endian, no header or padding).
class CellBlock {
public:
    /// The most one cell with `text_bytes` of text takes.
    static constexpr std::size_t most(std::size_t text_bytes) {
        return binary_cell_base + 3 + 4 + text_bytes;
    }
    /// Makes room for `bytes` in total, so that adding that much allocates nothing.
    void reserve(std::size_t bytes) {
        if (bytes > bytes_.size()) grow(bytes);
    }

    /// Appends one cell; false, appending nothing, when it does not fit the block: a column above
    /// 65535, a link above 4294967295 or text above 255 bytes.
    [[nodiscard]] bool add(std::int32_t row, std::uint64_t col, std::string_view text,
                           model::Rgb fg, model::Rgb bg, std::uint16_t flags,
                           std::optional<model::Rgb> ucolor, std::optional<std::uint64_t> link) {
        if (col > 0xFFFF || (link && *link > 0xFFFFFFFFu) || text.size() > 0xFF) return false;
        if (bytes_.size() - used_ < most(text.size()))
            grow(std::max(used_ + most(text.size()), bytes_.size() * 2));
        // Formed in a local record and copied whole (the room holds the most a cell takes):
        // stores through the block's bytes could alias this object, and would have it reloaded
        // after each one.
        char record[most(0)] = {};
        le<4>(record, static_cast<std::uint32_t>(row));
        le<2>(record + 4, col);
        rgb(record + 6, fg);
        rgb(record + 9, bg);
        le<2>(record + 12, flags);
        record[14] = static_cast<char>((ucolor ? 1 : 0) | (link ? 2 : 0));
        std::size_t n = 15;
        if (ucolor) {
            rgb(record + n, *ucolor);
            n += 3;
        }
        if (link) {
            le<4>(record + n, *link);
            n += 4;
        }
        record[n++] = static_cast<char>(text.size());
        char* p = bytes_.data() + used_;
        std::memcpy(p, record, sizeof record);
        p += n;
        // Texts are a few bytes, most often one: a loop beats a call.
        if (text.size() == 1) {
            *p++ = text[0];
        } else {
            for (const char ch : text) *p++ = ch;
        }
        used_ = static_cast<std::size_t>(p - bytes_.data());
        ++count_;
        return true;
    }
    [[nodiscard]] bool add(const model::CellOut& c) {
        return add(c.row, c.col, c.text, c.fg, c.bg, c.flags, c.ucolor, c.link);
    }

    [[nodiscard]] std::size_t count() const noexcept { return count_; }
    [[nodiscard]] std::size_t size() const noexcept { return used_; }
    /// The block's bytes.
    [[nodiscard]] std::string take() &&;

private:
    /// The low `n` bytes of `value`, least significant first.
    template <int N>
    static void le(char* p, std::uint64_t value) noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, &value, N);
        } else {
            for (int i = 0; i < N; ++i) p[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    }
    static void rgb(char* p, model::Rgb v) noexcept {
        p[0] = static_cast<char>((v >> 16) & 0xFF);
        p[1] = static_cast<char>((v >> 8) & 0xFF);
        p[2] = static_cast<char>(v & 0xFF);
    }
    /// Grows the room to `bytes` without clearing it: only the bytes before `used_` are read.
    void grow(std::size_t bytes);

    std::string bytes_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
};

/// The cells as one binary block; nothing when a cell does not fit it (see `CellBlock::add`).
[[nodiscard]] std::optional<std::string> encode_cells_binary(
    const std::vector<model::CellOut>& cells);

/// Appends the head object, keys in their fixed order; each cell in the form its `compact` flag
/// asks for.
void write_head(std::string& out, const model::SnapshotOut& snapshot);

/// A snapshot's serialised head and, in the binary form, the cell block after it.
struct SnapshotBody {
    std::string head;
    std::optional<std::string> block;
    /// Bytes of the reply's data part: the head, plus the NUL byte and the block.
    [[nodiscard]] std::size_t size() const noexcept {
        return head.size() + (block ? block->size() + 1 : 0);
    }
};

/// Serialises a built snapshot. Its cells go to a block when the build wrote one, or, with
/// `binary`, when they all fit it (the head then lists no cells and holds "cells_binary");
/// otherwise they stay in the JSON.
[[nodiscard]] SnapshotBody serialize_snapshot(model::SnapshotOut& snapshot, bool binary);

}  // namespace ombrix::wire
