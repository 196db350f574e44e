// Reads any bytes as app JSON: only DecodingError may escape, and whatever reads writes back
// (in both key orders, slashes escaped or not) to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/base/app_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ombrix::app_json::Value value;
    try {
        value = ombrix::app_json::parse(text);
    } catch (const ombrix::DecodingError&) {
        return 0;
    }
    using ombrix::app_json::KeyOrder;
    for (const ombrix::app_json::WriteOptions options :
         {ombrix::app_json::WriteOptions{}, {.keys = KeyOrder::Sorted, .escapeSlashes = true}}) {
        const std::string written = ombrix::app_json::write(value, options);
        // Sorted keys reorder objects, so compare through the sorted (std::map) form.
        const nlohmann::json again = nlohmann::json(ombrix::app_json::parse(written));
        if (again != nlohmann::json(value)) std::abort();
    }
    (void)ombrix::app_json::asInteger<std::int64_t>(value);
    (void)ombrix::app_json::asInteger<std::uint8_t>(value);
    return 0;
}
