/*
 * Carries a JSON request to the engine through a table of C functions and turns the reply into
 * bytes or an exception. The raw step checks the ABI and size limits and ties the engine's buffer
 * to a shared owner; the payload step opens the envelope and serialises its data into fresh
 * storage, so that result does not depend on the reply buffer.
 */
#include "app/bridge/CoreBridge.h"

#include <string>

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

const EngineFunctions& EngineFunctions::linked() noexcept {
    static constexpr EngineFunctions table{ombrix_abi_version, ombrix_request_v1,
                                           ombrix_buffer_free_v1, ombrix_image_read_v1};
    return table;
}

Data CoreBridge::raw(const app_json::Value& request, const EngineFunctions& engine) {
    // Asked every time, never remembered.
    if (engine.abiVersion() != abiVersion) throw OmbrixError("Incompatible Ombrix core ABI");
    const std::string bytes = app_json::write(request);
    if (bytes.size() > maxRequestBytes) throw OmbrixError("Request too large");

    const OmbrixBuffer reply =
        engine.request(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (reply.data == nullptr || reply.len == 0 || reply.len > maxReplyBytes) {
        // No Data owns the buffer yet, so it has to be handed back here before the throw.
        engine.bufferFree(reply.data, reply.len);
        throw OmbrixError("Invalid core response");
    }
    // Copies the function pointer out of the table, because the returned bytes may outlive the
    // table passed in.
    auto* release = engine.bufferFree;
    return Data(reply.data, reply.len, [release](const std::uint8_t* data, std::size_t len) {
        release(const_cast<std::uint8_t*>(data), len);
    });
}

Data CoreBridge::payload(std::string_view reply) {
    const app_json::Value envelope = app_json::parse(reply, app_json::TopLevel::Container);
    if (!envelope.is_object()) throw OmbrixError("Invalid core response schema");
    const auto version = envelope.find("version");
    const auto ok = envelope.find("ok");
    // The end checks come before each dereference, and a version that is not an integer compares
    // unequal to 1.
    if (version == envelope.end() || app_json::asInteger<std::int64_t>(*version) != 1 ||
        ok == envelope.end() || !app_json::asBool(*ok))
        throw OmbrixError("Invalid core response schema");

    // The outer star opens the optional, already known to be filled; the value under it is the
    // engine's verdict.
    if (*app_json::asBool(*ok)) {
        const auto data = envelope.find("data");
        if (data == envelope.end()) throw OmbrixError("Missing response data");
        // The engine always answers with an object; a bare value is no reply to decode.
        if (!data->is_object() && !data->is_array())
            throw OmbrixError("Invalid core response schema");
        return Data(app_json::write(*data));
    }
    const auto error = envelope.find("error");
    if (error != envelope.end() && error->is_string()) throw OmbrixError(error->get<std::string>());
    throw OmbrixError("Unknown core failure");
}

Data CoreBridge::call(const app_json::Value& request, const EngineFunctions& engine) {
    const Data reply = raw(request, engine);
    return payload(reply.view());
}

}  // namespace ombrix::app
