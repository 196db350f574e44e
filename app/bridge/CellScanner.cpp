/*
 * Cuts the cell array out of a JSON reply and decodes it directly, returning the reply's other
 * text with an empty array in its place. `CellScanner::split` drives one `Reader` forward:
 * `findMember` steps into `data`, then into `cells`, and `cells` parses the compact cells up to
 * the closing bracket. Every step reports failure by returning false, which `split` turns into no
 * result. A failed step may leave the position part-way through a token, so reading must stop
 * there.
 */
#include "app/bridge/CellScanner.h"

#include <cstdint>
#include <limits>

#include "engine/common/utf8.h"

namespace ombrix::app {
namespace {

/// Values nested deeper than this below a skipped member give up.
constexpr int maxSkipDepth = 127;
// Eighteen digits stay below 10^18, well inside a signed 64-bit integer, so neither building the
// value in `integer` nor negating it can overflow.
constexpr int maxDigits = 18;

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    [[nodiscard]] std::size_t position() const noexcept { return i_; }

    void skipWhitespace() noexcept {
        while (i_ < bytes_.size() && (bytes_[i_] == ' ' || bytes_[i_] == '\t' ||
                                      bytes_[i_] == '\n' || bytes_[i_] == '\r'))
            ++i_;
    }
    bool expect(char c) noexcept {
        if (i_ >= bytes_.size() || bytes_[i_] != c) return false;
        ++i_;
        return true;
    }
    [[nodiscard]] bool peek(char c) const noexcept { return i_ < bytes_.size() && bytes_[i_] == c; }

    /// Skips to the value of member `key` of the object that starts here.
    bool findMember(std::string_view key) {
        // On success the position is just after the colon, so a second call searches inside the
        // value found by the first. Names are compared after their escapes are decoded, and the
        // first match wins. A closing brace where a comma is expected means the key is absent and
        // gives false.
        skipWhitespace();
        if (!expect('{')) return false;
        for (;;) {
            skipWhitespace();
            std::string name;
            if (!string(name)) return false;
            skipWhitespace();
            if (!expect(':')) return false;
            if (name == key) return true;
            if (!skip(0)) return false;
            skipWhitespace();
            if (!expect(',')) return false;
        }
    }

    // Reads the array through its closing bracket. An empty array succeeds with no cells; after a
    // comma another cell must follow, so a trailing comma fails.
    bool cells(std::vector<Cell>& out) {
        skipWhitespace();
        if (!expect('[')) return false;
        skipWhitespace();
        if (expect(']')) return true;
        const std::size_t remaining = bytes_.size() - i_;
        // An estimate of the cell count from the bytes left, 1600 bytes giving room for 100 cells.
        // The shortest cell, with empty text and one-digit numbers, takes 14 bytes, so the vector
        // may still have to grow.
        if (remaining >= 16) out.reserve(remaining / 16);
        for (;;) {
            if (!cell(out)) return false;
            skipWhitespace();
            if (!expect(',')) break;
        }
        skipWhitespace();
        return expect(']');
    }

    // Scans for the closing quote and copies the bytes in one piece. `i_` stays at the first
    // content byte during the scan, so on meeting a backslash `escapedString` can begin again from
    // `start` and decode the whole string. Raw control bytes below 0x20 and invalid UTF-8 are
    // refused.
    bool string(std::string& out) {
        skipWhitespace();
        if (!expect('"')) return false;
        const std::size_t start = i_;
        for (std::size_t j = start; j < bytes_.size(); ++j) {
            const auto b = static_cast<unsigned char>(bytes_[j]);
            if (b < 0x20) return false;
            if (b == '\\') return escapedString(start, out);
            if (b == '"') {
                out.assign(bytes_.substr(start, j - start));
                i_ = j + 1;
                return utf8::is_valid(out);
            }
        }
        return false;
    }

private:
    // Parses one compact cell of six to eight elements in fixed order; a ninth fails at the
    // closing bracket. The cell is appended once the bracket has been read, so a broken one adds
    // nothing to `out`.
    bool cell(std::vector<Cell>& out) {
        skipWhitespace();
        if (!expect('[')) return false;
        std::int64_t row = 0, col = 0, fg = 0, bg = 0, flags = 0;
        std::string text;
        if (!integer(row) || !comma() || !integer(col) || !comma() || !string(text) || !comma() ||
            !color(fg) || !comma() || !color(bg) || !comma() || !integer(flags))
            return false;
        // Checked before the cast to 16 bits below, which would otherwise turn 65536 into 0.
        if (flags < 0 || flags > 65535) return false;
        std::optional<CellColor> ucolor;
        std::optional<std::int64_t> link;
        if (comma()) {
            // `literal` moves past the word just when it matches, so on a mismatch `color` reads
            // the same element from its start.
            if (!literal("null")) {
                std::int64_t u = 0;
                if (!color(u)) return false;
                ucolor = CellColor::rgb(static_cast<std::uint32_t>(u));
            }
            if (comma()) {
                std::int64_t l = 0;
                if (!integer(l)) return false;
                link = l;
            }
        }
        skipWhitespace();
        if (!expect(']')) return false;
        out.push_back(Cell::make(row, col, std::move(text),
                                 CellColor::rgb(static_cast<std::uint32_t>(fg)),
                                 CellColor::rgb(static_cast<std::uint32_t>(bg)),
                                 static_cast<std::uint16_t>(flags), ucolor, link));
        return true;
    }

    bool comma() {
        skipWhitespace();
        return expect(',');
    }

    bool literal(std::string_view word) {
        skipWhitespace();
        if (bytes_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Accepts whole numbers of at most 18 digits, with an optional minus sign. As in JSON, "0"
    // passes while "01" and a bare "-" fail. A fraction or exponent is refused too, rather than
    // stopping after the whole part.
    bool integer(std::int64_t& out) {
        skipWhitespace();
        const bool negative = expect('-');
        const std::size_t start = i_;
        std::int64_t value = 0;
        while (i_ < bytes_.size() && bytes_[i_] >= '0' && bytes_[i_] <= '9') {
            if (i_ - start == maxDigits) return false;
            value = value * 10 + (bytes_[i_] - '0');
            ++i_;
        }
        const std::size_t digits = i_ - start;
        if (digits == 0 || (digits > 1 && bytes_[start] == '0')) return false;
        if (peek('.') || peek('e') || peek('E')) return false;
        out = negative ? -value : value;
        return true;
    }

    // The range check makes the callers' casts to 32 bits exact; `CellColor::rgb` then ignores the
    // top eight bits.
    bool color(std::int64_t& out) {
        return integer(out) && out >= 0 && out <= std::numeric_limits<std::uint32_t>::max();
    }

    bool hex4(std::uint32_t& out) {
        if (bytes_.size() - i_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = bytes_[i_++];
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Decodes byte by byte from `start`, discarding what `out` held. UTF-8 is checked once at the
    // closing quote, over raw and decoded bytes together.
    bool escapedString(std::size_t start, std::string& out) {
        i_ = start;
        out.clear();
        while (i_ < bytes_.size()) {
            const auto b = static_cast<unsigned char>(bytes_[i_++]);
            if (b == '"') return utf8::is_valid(out);
            if (b < 0x20) return false;
            if (b != '\\') {
                out.push_back(static_cast<char>(b));
                continue;
            }
            if (i_ >= bytes_.size()) return false;
            const char e = bytes_[i_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '/': out.push_back('/'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!hex4(unit)) return false;
                // A low surrogate may not come first; it is accepted below as the second half of a
                // pair.
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (bytes_.size() - i_ < 6 || bytes_[i_] != '\\' || bytes_[i_ + 1] != 'u')
                        return false;
                    i_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0x3D * 1024 + 0x200
                    // = 0x1F600.
                    unit = 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00);
                }
                utf8::append(out, static_cast<char32_t>(unit));
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    // Moves past one value of any kind without keeping it. Each nested value adds one to `depth`,
    // which bounds the recursion and so the stack used: a member's value starts at 0, and a value
    // at depth 128 fails.
    bool skip(int depth) {
        if (depth > maxSkipDepth) return false;
        skipWhitespace();
        if (i_ >= bytes_.size()) return false;
        std::string ignored;
        if (peek('"')) return string(ignored);
        if (expect('[')) {
            skipWhitespace();
            if (expect(']')) return true;
            for (;;) {
                if (!skip(depth + 1)) return false;
                skipWhitespace();
                if (!expect(',')) return expect(']');
            }
        }
        if (expect('{')) {
            skipWhitespace();
            if (expect('}')) return true;
            for (;;) {
                skipWhitespace();
                if (!peek('"') || !string(ignored)) return false;
                skipWhitespace();
                if (!expect(':') || !skip(depth + 1)) return false;
                skipWhitespace();
                if (!expect(',')) return expect('}');
            }
        }
        // A number, true, false or null is passed over as a run of bytes up to a delimiter, its
        // spelling unchecked. An empty run fails, which catches a missing value such as the one in
        // "[1,]".
        const std::size_t start = i_;
        while (i_ < bytes_.size()) {
            const auto b = static_cast<unsigned char>(bytes_[i_]);
            if (b <= 0x20 || b == ',' || b == ']' || b == '}') break;
            ++i_;
        }
        return i_ > start;
    }

    std::string_view bytes_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<std::pair<std::string, std::vector<Cell>>> CellScanner::split(
    std::string_view reply) {
    if (reply.empty()) return std::nullopt;
    Reader reader(reply);
    if (!reader.findMember("data") || !reader.findMember("cells")) return std::nullopt;
    reader.skipWhitespace();
    // Taken after the white space, so `start` is the opening bracket itself and `end` lies just
    // past the closing one.
    const std::size_t start = reader.position();
    std::vector<Cell> cells;
    if (!reader.cells(cells)) return std::nullopt;
    const std::size_t end = reader.position();
    std::string rest;
    // The exact final size, the 2 being for "[]". From {"data":{"cells":[[0,0,"a",1,2,0]],"x":1}}
    // the text becomes {"data":{"cells":[],"x":1}}. What follows the array is copied without being
    // parsed.
    rest.reserve(start + 2 + (reply.size() - end));
    rest.append(reply.substr(0, start));
    rest.append("[]");
    rest.append(reply.substr(end));
    return std::pair(std::move(rest), std::move(cells));
}

}  // namespace ombrix::app
