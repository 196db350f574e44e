// Any bytes as a frame of the local approval channel: each decoder gives a variant of a known
// kind or a message, and no frame is both a start and an operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/workspace/local_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix::workspace::local;
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const auto start = decode_start(frame);
    const auto operation = decode_operation(frame);
    if (start && operation) std::abort();
    if (!start && start.error().empty()) std::abort();
    if (!operation && operation.error().empty()) std::abort();
    if (start && frame.size() > max_channel_frame) std::abort();
    return 0;
}
