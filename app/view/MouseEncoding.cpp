#include "app/view/MouseEncoding.h"

namespace ombrix::app::MouseEncoding {

namespace {

// The view's grid has at most 256 rows and 512 columns, so SGR always fits it.
constexpr std::int64_t maxRow = 255;
constexpr std::int64_t maxCol = 511;
// X10 carries each coordinate as one byte of value + 33.
constexpr std::int64_t maxX10Coordinate = 222;
constexpr int x10ReleaseCode = 3;

}  // namespace

std::optional<std::string> encode(int button, std::int64_t row, std::int64_t col, bool release,
                                  bool sgr, int modifiers) {
    if (row < 0 || col < 0 || row > maxRow || col > maxCol) return std::nullopt;
    if (sgr) {
        std::string out = "\x1b[<";
        out += std::to_string(button + modifiers);
        out += ';';
        out += std::to_string(col + 1);
        out += ';';
        out += std::to_string(row + 1);
        out += release ? 'm' : 'M';
        return out;
    }
    if (row > maxX10Coordinate || col > maxX10Coordinate) return std::nullopt;
    const int code = modifiers + (release ? x10ReleaseCode : button);
    if (code < 0 || code + 32 > 255) return std::nullopt;
    std::string out = "\x1b[M";
    out += static_cast<char>(code + 32);
    out += static_cast<char>(col + 33);
    out += static_cast<char>(row + 33);
    return out;
}

}  // namespace ombrix::app::MouseEncoding
