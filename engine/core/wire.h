// The bytes of engine replies: the three envelope forms, and a snapshot's head object and binary
// cell block. What a snapshot holds is the model's; when it is built and committed is lib's.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// The cells as one binary block (little-endian, no header or padding); nothing when a cell
/// does not fit the block: a column above 65535, a link above 4294967295 or text above 255 bytes.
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

/// Serialises a built snapshot. With `binary` the cells go to a block when they all fit it (the
/// head then lists no cells and holds "cells_binary"); otherwise they stay in the JSON.
[[nodiscard]] SnapshotBody serialize_snapshot(model::SnapshotOut& snapshot, bool binary);

}  // namespace ombrix::wire
