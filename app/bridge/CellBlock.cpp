/*
 * Decodes a packed block of cells in one forward pass. `CellBlock::decode` checks the count
 * against the block's size, then has `Reader` take one record after another; each read checks the
 * bytes left before it moves the shared position. A failure throws `Invalid` and drops the cells
 * built so far, so a caller gets the whole block or nothing.
 */
#include "app/bridge/CellBlock.h"

#include <string>

#include "engine/common/utf8.h"

namespace ombrix::app {
namespace {

/// No record is shorter: row 4, col 2, fg 3, bg 3, flags 2, ext 1, len 1.
constexpr std::size_t minRecordBytes = 16;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] bool atEnd() const noexcept { return i_ == bytes_.size(); }

    // Reads the fields in wire order, which the calls must keep. Bit 0 of `ext` announces a 3-byte
    // underline colour and bit 1 a 4-byte link, in that order, so `ext` 3 with one byte of text
    // makes a record of 16 + 7 + 1 = 24 bytes.
    Cell cell() {
        const std::uint32_t row = u32();
        const std::uint16_t col = u16();
        const std::uint32_t fg = packedRGB();
        const std::uint32_t bg = packedRGB();
        const std::uint16_t flags = u16();
        const std::uint8_t ext = u8();
        if (ext > 3) throw CellBlock::Invalid{};
        std::optional<CellColor> ucolor;
        if (ext & 1) ucolor = CellColor::rgb(packedRGB());
        std::optional<std::int64_t> link;
        if (ext & 2) link = u32();
        const std::uint8_t len = u8();
        need(len);
        std::string text(reinterpret_cast<const char*>(bytes_.data() + i_), len);
        i_ += len;
        // One ASCII byte needs no validation.
        if (!(len == 1 && static_cast<unsigned char>(text[0]) < 0x80) && !utf8::is_valid(text))
            throw CellBlock::Invalid{};
        return Cell::make(row, col, std::move(text), CellColor::rgb(fg), CellColor::rgb(bg), flags,
                          ucolor, link);
    }

private:
    // `i_` never passes the end, so the subtraction cannot wrap; adding `n` to `i_` is avoided
    // altogether.
    void need(std::size_t n) const {
        if (bytes_.size() - i_ < n) throw CellBlock::Invalid{};
    }
    std::uint8_t u8() {
        need(1);
        return bytes_[i_++];
    }
    std::uint16_t u16() {
        need(2);
        const auto v = static_cast<std::uint16_t>(bytes_[i_] | bytes_[i_ + 1] << 8);
        i_ += 2;
        return v;
    }
    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = std::uint32_t{bytes_[i_]} | std::uint32_t{bytes_[i_ + 1]} << 8 |
                                std::uint32_t{bytes_[i_ + 2]} << 16 |
                                std::uint32_t{bytes_[i_ + 3]} << 24;
        i_ += 4;
        return v;
    }
    // Red comes first, unlike the little-endian integers: bytes 0x12, 0x34, 0x56 give 0x123456.
    std::uint32_t packedRGB() {
        need(3);
        const std::uint32_t v =
            std::uint32_t{bytes_[i_]} << 16 | std::uint32_t{bytes_[i_ + 1]} << 8 | bytes_[i_ + 2];
        i_ += 3;
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t i_ = 0;
};

}  // namespace

std::vector<Cell> CellBlock::decode(std::span<const std::uint8_t> block, std::int64_t count) {
    if (count < 0) throw Invalid{};
    if (count == 0) {
        if (!block.empty()) throw Invalid{};
        return {};
    }
    // Bounds `count` before the `reserve` below, so a huge count cannot cause a huge allocation: a
    // block of 40 bytes admits at most 2 cells.
    if (static_cast<std::uint64_t>(count) > block.size() / minRecordBytes) throw Invalid{};
    std::vector<Cell> cells;
    cells.reserve(static_cast<std::size_t>(count));
    Reader reader(block);
    for (std::int64_t n = 0; n < count; ++n) cells.push_back(reader.cell());
    if (!reader.atEnd()) throw Invalid{};
    return cells;
}

}  // namespace ombrix::app
