// Any bytes through the C interface: every reply is a well-formed envelope that frees cleanly,
// and the registry keeps working. Requests that would start a shell are turned headless, and
// every session an input created is closed again, so runs never spawn children or fill the
// registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/core/request.h"
#include "engine/include/ombrix.h"

namespace {

std::string call(std::string_view bytes) {
    const OmbrixBuffer reply =
        ombrix_request_v1(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (reply.data == nullptr || reply.len == 0) std::abort();
    std::string out(reinterpret_cast<const char*>(reply.data), reply.len);
    ombrix_buffer_free_v1(reply.data, reply.len);
    return out;
}

void check_envelope(const std::string& reply) {
    const std::string_view head = std::string_view(reply).substr(0, reply.find('\0'));
    const auto parsed = ombrix::json::parse(head);
    if (!parsed || !parsed->if_object()) std::abort();
    const ombrix::json::Value* ok = parsed->find("ok");
    if (!ok || !ok->if_bool()) std::abort();
    if (*ok->if_bool() ? !parsed->find("data") : !parsed->find("error")) std::abort();
    if (head.size() != reply.size() && !*ok->if_bool()) std::abort();
}

}  // namespace

// One session that lives across inputs (id 1), so that session operations have a target.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)call(R"({"op":"create","cols":40,"rows":10,"headless":true})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto request = ombrix::request::decode(text)) {
        if (const auto* create = request->get<ombrix::request::Request::Create>();
            create && !create->headless.value_or(false)) {
            // Keep the request's own keys but never a child: rewrite it as the same size, headless.
            text = R"({"op":"create","headless":true,"cols":)" + std::to_string(create->cols) +
                   R"(,"rows":)" + std::to_string(create->rows) + "}";
        }
    }
    const std::string reply = call(text);
    check_envelope(reply);
    if (const auto at = reply.find(R"({"data":{"id":)"); at == 0) {
        const std::uint64_t id = std::strtoull(reply.c_str() + 14, nullptr, 10);
        check_envelope(call(R"({"op":"close","id":)" + std::to_string(id) + "}"));
    }
    // The front door still answers.
    if (call(R"({"op":"version"})").find(R"("ok":true)") == std::string::npos) std::abort();
    return 0;
}
