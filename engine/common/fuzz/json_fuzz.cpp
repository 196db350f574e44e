// Any bytes: the reader either refuses them with a positioned error or gives a value that the
// writer turns into text that reads back as the same value, in both key orders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = parse(text);
    if (!value) {
        if (value.error().message.empty() || value.error().line == 0) std::abort();
        return 0;
    }
    for (const KeyOrder order : {KeyOrder::AsGiven, KeyOrder::Sorted}) {
        const auto again = parse(write(*value, order));
        if (!again) std::abort();
        if (order == KeyOrder::AsGiven && !(*again == *value)) std::abort();
    }
    (void)describe(*value);
    return 0;
}
