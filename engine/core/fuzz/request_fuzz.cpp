// Any bytes: decoding gives a request of a known operation or one error whose position is
// present exactly when the reader found it in the text; a request the direct reader takes is the
// one the full reader makes of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/request.h"

namespace {

using ombrix::request::Request;

void check_direct(std::string_view text) {
    const auto direct = ombrix::request::decode_direct(text);
    if (!direct) return;
    ombrix::json::Reader reader(text, ombrix::json::default_budget);
    const auto full = Request::deserialize(reader);
    if (!full || !reader.finish() || full->index() != direct->index()) std::abort();
    if (const auto* s = direct->get<Request::Snapshot>()) {
        if (*s != *full->get<Request::Snapshot>()) std::abort();
    } else if (*direct->get<Request::Input>() != *full->get<Request::Input>()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_direct(text);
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
