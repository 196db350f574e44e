// Any bytes: decoding gives a request of a known operation or one error whose position is
// present exactly when the reader found it in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ombrix::request::Request;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto request = ombrix::request::decode(text);
    if (!request) {
        const auto& e = request.error();
        if (e.message.empty() || (e.line == 0 && e.column != 0)) std::abort();
        if (e.text().empty()) std::abort();
        return 0;
    }
    if (request->index() >= Request::operation_count) std::abort();
    if (request->op() != Request::op_names[request->index()]) std::abort();
    return 0;
}
