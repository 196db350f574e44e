/*
 * Keeps a byte range beside a type-erased shared owner, so copies and slices move the range while
 * the owner alone decides when storage goes.
 */
#include "app/bridge/Data.h"

#include <algorithm>
#include <utility>

namespace ombrix::app {

Data::Data(std::string bytes) {
    // The string moves to its final place before its address is taken, since short strings may
    // keep their bytes inside the object.
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    bytes_ = reinterpret_cast<const std::uint8_t*>(owned->data());
    size_ = owned->size();
    owner_ = std::move(owned);
}

Data::Data(const std::uint8_t* bytes, std::size_t size,
           std::function<void(const std::uint8_t*, std::size_t)> release)
    : bytes_(bytes), size_(size) {
    // The deleter carries the pointer and size as they were given, whatever a slice shows.
    owner_ =
        std::shared_ptr<const void>(bytes, [size, release = std::move(release)](const void* p) {
            release(static_cast<const std::uint8_t*>(p), size);
        });
}

Data Data::slice(std::size_t offset, std::size_t count) const {
    Data part = *this;
    // Clamping the offset first keeps the subtraction below from wrapping: of 10 bytes, offset 8
    // and count 5 give 2.
    offset = std::min(offset, size_);
    part.bytes_ = bytes_ + offset;
    part.size_ = std::min(count, size_ - offset);
    return part;
}

}  // namespace ombrix::app
