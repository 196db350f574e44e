// An immutable, shared run of bytes: the engine's reply buffers travel in it without a copy and
// are released by their one owner when the last copy or slice lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::app {

/// Bytes that no holder can change. Copies and slices share the storage; the storage's release
/// runs once, on whichever thread drops the last holder. Safe to copy and read from any thread.
class Data {
public:
    /// No bytes.
    Data() = default;
    /// Takes `bytes` over.
    explicit Data(std::string bytes);
    /// Wraps `size` bytes at `bytes` that belong to someone else; `release` runs exactly once
    /// with the same pointer and size when the last holder is gone (also for `size` 0).
    Data(const std::uint8_t* bytes, std::size_t size,
         std::function<void(const std::uint8_t*, std::size_t)> release);

    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {bytes_, size_}; }
    /// The bytes as text (not checked as UTF-8). Valid while this or another holder lives.
    [[nodiscard]] std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_), size_};
    }

    /// The bytes from `offset` on, at most `count` of them, sharing this storage. An `offset`
    /// past the end gives no bytes.
    [[nodiscard]] Data slice(std::size_t offset, std::size_t count = SIZE_MAX) const;

    /// Byte-wise equality.
    friend bool operator==(const Data& a, const Data& b) noexcept { return a.view() == b.view(); }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ombrix::app
