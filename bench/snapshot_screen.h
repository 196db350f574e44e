// The 200x60 engine session that the snapshot benchmarks share, reached through the C
// interface, with the helpers that read its replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "engine/include/ombrix.h"

namespace bench {

inline std::string call(std::string_view request) {
    const OmbrixBuffer reply =
        ombrix_request_v1(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    // The reply is copied by its length before the engine's buffer is released, so bytes after a
    // zero survive and the result outlives the buffer.
    std::string out(reinterpret_cast<const char*>(reply.data), reply.len);
    ombrix_buffer_free_v1(reply.data, reply.len);
    return out;
}

// Reads the digits right after the first occurrence of `key` and stops at the first other
// character: `"id":` in `{"id":12}` gives 12. A missing key gives 0; a key followed by something
// other than a number makes `stoull` throw.
inline std::uint64_t number_after(const std::string& reply, std::string_view key) {
    const auto at = reply.find(key);
    return at == std::string::npos ? 0 : std::stoull(reply.substr(at + key.size()));
}

inline std::string quoted(std::string_view text) {
    std::string out;
    ombrix::json::write_string(out, text);
    return out;
}

/// A headless 200x60 session whose every row holds coloured text.
struct Screen {
    Screen() {
        id = number_after(
            call(R"({"op":"create","cols":200,"rows":60,"headless":true,"scrollback":0})"),
            R"("id":)");
        std::string text;
        for (int row = 0; row < 60; ++row) {
            // Each row is addressed absolutely, counting from 1, so filling all 200 columns needs
            // no line break and the last row causes no scroll.
            text += "\x1b[" + std::to_string(row + 1) + ";1H";
            for (int col = 0; col < 200; ++col) {
                // The colour changes every ten columns and repeats after eight: column 90 gives 9
                // % 8 = 1, so `ESC[31m`.
                if (col % 10 == 0) text += "\x1b[3" + std::to_string(col / 10 % 8) + "m";
                text += static_cast<char>('a' + (row + col) % 26);
            }
        }
        feed(text);
    }
    ~Screen() { (void)call(R"({"op":"close","id":)" + std::to_string(id) + "}"); }
    void feed(std::string_view text) const {
        (void)call(R"({"op":"feed","id":)" + std::to_string(id) + R"(,"text":)" + quoted(text) +
                   "}");
    }
    // `rest` is pasted in unescaped, so it must be empty or start with a comma, as in
    // `,"since":5`.
    std::string snapshot(std::string_view rest) const {
        return R"({"op":"snapshot","id":)" + std::to_string(id) + R"(,"compact":true)" +
               std::string(rest) + "}";
    }
    std::uint64_t id = 0;
};

}  // namespace bench
