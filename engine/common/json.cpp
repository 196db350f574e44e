/*
 * Parses JSON text into a tree of values, writes trees or streamed calls back as compact text, and
 * pulls typed fields out of values with worded faults. Reader moves one cursor by recursive
 * descent: for a container, read_value runs enter, then next_key or next_element until the closer
 * shows, then end_object or end_array. parse adds finish, which refuses leftover text. read_record
 * then matches an object or array against a RecordShape. Faults are returned, not thrown; those of
 * the reader carry a position, those of typed reading are plain strings. write and Writer share
 * write_string and write_double, so both spell values alike.
 */
#include "engine/common/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/common/utf8.h"

namespace ombrix::json {

namespace {

// JSON's white space is narrower than isspace: a form feed or vertical tab between tokens is
// refused.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One name stands alone, two are joined by "or", and three or more are led by "one of" and parted
// by commas. An empty list gives empty text, so callers word that case themselves.
std::string backquoted_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() >= 3) out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// A 64-bit integer takes at most 20 characters, sign included, so the buffer cannot run out and
// the error code is not looked at. to_chars writes no terminator; `result.ptr` marks the end.
template <typename T>
std::string decimal(T n) {
    std::array<char, 32> buf{};
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    return std::string(buf.data(), result.ptr);
}

// Characters that a debug rendering of a string shows as \u{hex} rather than as themselves:
// controls, format characters, separators other than the space, private use, noncharacters and
// the common combining marks (which would otherwise join the quote before them).
bool shown_escaped(char32_t c) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    // Must stay sorted and free of overlaps, because the loop below gives up at the first range
    // that starts after `c`. For 0x0370 it passes the range ending at 0x036F, meets 0x0483 and
    // answers false.
    static constexpr Range ranges[] = {
        {0x00A0, 0x00A0},    {0x00AD, 0x00AD}, {0x0300, 0x036F},   {0x0483, 0x0489},
        {0x0591, 0x05BD},    {0x0600, 0x0605}, {0x0610, 0x061A},   {0x061C, 0x061C},
        {0x064B, 0x065F},    {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x1680, 0x1680},
        {0x180E, 0x180E},    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
        {0x2028, 0x202F},    {0x205F, 0x2064}, {0x2066, 0x206F},   {0x20D0, 0x20F0},
        {0x3000, 0x3000},    {0xE000, 0xF8FF}, {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
        {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
        {0xF0000, 0x10FFFF},
    };
    if (utf8::is_control(c)) return true;
    // The mask drops the plane and the lowest bit, so the last two code points of every plane
    // match: 0x1FFFE and 0x1FFFF both give 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
    for (const Range& r : ranges) {
        if (c < r.first) return false;
        if (c <= r.last) return true;
    }
    return false;
}

std::string quoted_debug(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const utf8::Decoded d = utf8::decode(text.substr(i));
        if (!d.valid) {
            // Held strings are valid UTF-8; a stray byte is shown rather than trusted.
            out += "\\u{fffd}";
            // Steps over one byte only, so valid text right after the stray byte is still shown,
            // and the loop is sure to advance.
            ++i;
            continue;
        }
        const char32_t c = d.code_point;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case 0: out += "\\0"; break;
        default:
            if (shown_escaped(c)) {
                std::array<char, 16> buf{};
                const auto r = std::to_chars(buf.data(), buf.data() + buf.size(),
                                             static_cast<std::uint32_t>(c), 16);
                out += "\\u{";
                out.append(buf.data(), r.ptr);
                out += '}';
            } else {
                out.append(text.substr(i, d.length));
            }
        }
        i += d.length;
    }
    out += '"';
    return out;
}

}  // namespace

// ---- Error and Value --------------------------------------------------------------------------

std::string Error::text() const {
    if (line == 0) return message;
    return message + " at line " + decimal(line) + " column " + decimal(column);
}

// Integers beyond 2^53 may be rounded on the way to a double. Strings of digits are not converted.
std::optional<double> Value::as_number() const noexcept {
    if (const auto* u = if_unsigned()) return static_cast<double>(*u);
    if (const auto* s = if_signed()) return static_cast<double>(*s);
    if (const auto* d = if_double()) return *d;
    return std::nullopt;
}

// A linear search in which the first of several equal keys wins; the reader keeps duplicates, so
// they can occur. Null means either that the key is absent or that this value is no object. The
// pointer aims into this value's own storage.
const Value* Value::find(std::string_view key) const noexcept {
    const Object* members = if_object();
    if (!members) return nullptr;
    for (const Member& m : *members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

// A null value turns into an object first, so a tree can be grown from a default Value. An
// existing key keeps its place and gets the new value. Any other type is left as it is, `value` is
// dropped and the reference returned is to this value itself. Do not hold the reference across a
// later call that adds a member, which may move the stored ones.
Value& Value::set(std::string_view key, Value value) {
    if (is_null()) data_ = Object{};
    Object* members = if_object();
    if (!members) return *this;
    for (Member& m : *members) {
        if (m.key == key) {
            m.value = std::move(value);
            return m.value;
        }
    }
    members->push_back(Member{std::string(key), std::move(value)});
    return members->back().value;
}

// Follows the same pattern as `set`: null becomes an array, another type is left untouched and
// returns itself.
Value& Value::push_back(Value value) {
    if (is_null()) data_ = Array{};
    Array* items = if_array();
    if (!items) return *this;
    items->push_back(std::move(value));
    return items->back();
}

bool Value::operator==(const Value& other) const {
    return data_ == other.data_;
}

// ---- Reader -----------------------------------------------------------------------------------

Error Reader::error_at(std::string message, std::size_t at) const {
    // error_past asks for one byte beyond the cursor, which at the end of the text would lie
    // outside it.
    at = std::min(at, text_.size());
    const std::string_view before = text_.substr(0, at);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto lines =
        static_cast<std::uint64_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return Error{std::move(message), lines + 1, at - line_start};
}

// For a byte that peek has shown but nobody has consumed: adding one makes the column that of the
// byte itself, counted from 1.
Error Reader::error_past(std::string message) const {
    return error_at(std::move(message), pos_ + 1);
}

// Skips white space for good, leaving the cursor on the byte it returns, so callers consume that
// byte with a plain increment. Nothing means that only white space was left.
std::optional<char> Reader::peek() noexcept {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
}

// Reads one value and stops right behind it without judging what follows; the container loops and
// finish do that. Each nested container is one more level of recursion, which the budget in enter
// bounds.
std::expected<Value, Error> Reader::read_value() {
    const auto c = peek();
    if (!c) return std::unexpected(error_past("EOF while parsing a value"));
    switch (*c) {
    case 'n': {
        // The switch has matched the first letter, so read_ident gets only the rest of the word.
        ++pos_;
        if (auto r = read_ident("ull"); !r) return std::unexpected(std::move(r.error()));
        return Value();
    }
    case 't': {
        ++pos_;
        if (auto r = read_ident("rue"); !r) return std::unexpected(std::move(r.error()));
        return Value(true);
    }
    case 'f': {
        ++pos_;
        if (auto r = read_ident("alse"); !r) return std::unexpected(std::move(r.error()));
        return Value(false);
    }
    case '"': {
        auto s = read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        return Value(std::move(*s));
    }
    case '[': {
        // enter consumes the bracket. The error returns further down skip end_array and so do not
        // give the budget level back, which is of no matter as the whole read is given up.
        if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
        Array items;
        bool first = true;
        for (;;) {
            // Takes the comma between elements too, but leaves the closing bracket for end_array.
            auto more = next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto item = read_value();
            if (!item) return std::unexpected(std::move(item.error()));
            items.push_back(std::move(*item));
        }
        if (auto r = end_array(); !r) return std::unexpected(std::move(r.error()));
        return Value(std::move(items));
    }
    case '{': {
        if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
        Object members;
        bool first = true;
        for (;;) {
            auto key = next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (auto r = colon(); !r) return std::unexpected(std::move(r.error()));
            auto value = read_value();
            if (!value) return std::unexpected(std::move(value.error()));
            // Equal keys are all kept, in the order of the text. Refusing them is left to
            // read_members.
            members.push_back(Member{std::move(**key), std::move(*value)});
        }
        if (auto r = end_object(); !r) return std::unexpected(std::move(r.error()));
        return Value(std::move(members));
    }
    default:
        if (*c == '-' || is_digit(*c)) return read_number();
        return std::unexpected(error_past("expected value"));
    }
}

// Compares only the given letters and does not look beyond them: "nullx" passes here as null, and
// the x is then refused by finish or by the enclosing container.
std::expected<void, Error> Reader::read_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (pos_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        const char got = text_[pos_++];
        if (got != expected) return std::unexpected(error_here("expected ident"));
    }
    return {};
}

// Expects the cursor on "-" or a digit, as read_value ensures. The grammar is checked by hand
// because strtod alone would take forms JSON forbids, such as hexadecimal. Integers are summed in
// 64 bits on the way and so stay exact; only fractions, exponents and integers too large for that
// go through strtod.
std::expected<Value, Error> Reader::read_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    const char lead = text_[pos_++];
    if (!is_digit(lead)) return std::unexpected(error_here("invalid number"));

    bool overflow = false;
    std::uint64_t significand = static_cast<std::uint64_t>(lead - '0');
    if (lead == '0') {
        // There can be only one leading zero.
        if (pos_ < text_.size() && is_digit(text_[pos_])) {
            return std::unexpected(error_past("invalid number"));
        }
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. From
            // 1844674407370955161 a digit of 5 still fits, giving the 64-bit maximum, while a 6
            // overflows. The remaining digits are consumed all the same, so that strtod sees the
            // whole number.
            if (!overflow &&
                significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            }
            if (!overflow) significand = significand * 10 + digit;
            ++pos_;
        }
    }

    bool fractional = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        fractional = true;
        ++pos_;
        if (pos_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(error_past("invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        // An exponent alone makes the number a double, even when its value is whole: 1e2 is held
        // as 100.0, not as the integer 100.
        fractional = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(text_[pos_++])) return std::unexpected(error_here("invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }

    if (!fractional && !overflow) {
        if (!negative) return Value(significand);
        // The magnitude 2^63 needs its own branch: as a signed integer it is already the minimum,
        // and negating that would overflow. So -9223372036854775808 stays an integer while
        // -9223372036854775809 becomes a double.
        constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
        if (significand != 0 && significand <= most_negative) {
            return Value(significand == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(significand));
        }
        // Minus zero and integers below the signed range are held as doubles.
    }

    // strtod needs a terminated copy; numbers are short, and this is not the common path.
    const std::string digits(text_.substr(start, pos_ - start));
    const double d = std::strtod(digits.c_str(), nullptr);
    // A number such as 1e999 is refused rather than held as infinity, which JSON could not write
    // back. One too small to represent is not an error and comes out as zero or close to it.
    if (std::isinf(d)) return std::unexpected(error_here("number out of range"));
    return Value(d);
}

// Reads exactly four digits in either case, shifting each in from the right: "00e9" gives 0xE9.
// The cursor passes all four even when one is bad, and goes to the end of the text when fewer
// remain.
std::expected<std::uint16_t, Error> Reader::read_hex4() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return std::unexpected(error_here("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[pos_ + i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            pos_ += 4;
            return std::unexpected(error_here("invalid escape"));
        }
        n = static_cast<std::uint16_t>((n << 4) | digit);
    }
    pos_ += 4;
    return n;
}

// Starts behind the backslash, which read_string has consumed, and appends the decoded character
// to `out`.
std::expected<void, Error> Reader::read_escape(std::string& out) {
    if (pos_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[pos_++];
    switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here("invalid escape"));
    }
    auto first = read_hex4();
    if (!first) return std::unexpected(std::move(first.error()));
    const std::uint16_t n1 = *first;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
        return std::unexpected(error_here("lone leading surrogate in hex escape"));
    }
    // Outside the surrogate range the unit is a code point by itself and needs no partner.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        utf8::append(out, n1);
        return {};
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (const char expected : std::string_view("\\u")) {
        if (pos_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        if (text_[pos_++] != expected) {
            return std::unexpected(error_here("unexpected end of hex escape"));
        }
    }
    auto second = read_hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    const std::uint16_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
        return std::unexpected(error_here("lone leading surrogate in hex escape"));
    }
    utf8::append(out, 0x10000 + ((char32_t{n1} - 0xD800) << 10) + (char32_t{n2} - 0xDC00));
    return {};
}

// Serves both string values and object keys. It ends with the cursor just past the closing quote
// and returns text that is valid UTF-8, since raw sequences are checked and escapes are built from
// whole code points.
std::expected<std::string, Error> Reader::read_string() {
    const auto c = peek();
    if (!c) return std::unexpected(error_past("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(error_past("expected value"));
    ++pos_;
    std::string out;
    for (;;) {
        // Copy the run of plain bytes at once.
        const std::size_t run_start = pos_;
        // Bytes from 0x80 up end the run as well, because each multi-byte sequence has to be
        // decoded before it may be copied.
        while (pos_ < text_.size()) {
            const auto b = static_cast<unsigned char>(text_[pos_]);
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
            ++pos_;
        }
        out.append(text_.substr(run_start, pos_ - run_start));
        if (pos_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"') {
            ++pos_;
            return out;
        }
        if (b == '\\') {
            ++pos_;
            if (auto r = read_escape(out); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        // A raw line break or tab inside a string is refused; it has to be written as an escape.
        if (b < 0x20) {
            ++pos_;
            return std::unexpected(
                error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        const utf8::Decoded d = utf8::decode(text_.substr(pos_));
        // Tested before validity, so that a sequence cut off by the end of the text is reported as
        // an early end and not as a bad code point.
        if (d.truncated) {
            pos_ = text_.size();
            return std::unexpected(error_here("EOF while parsing a string"));
        }
        if (!d.valid) {
            pos_ += d.length + 1;
            return std::unexpected(error_here("invalid unicode code point"));
        }
        out.append(text_.substr(pos_, d.length));
        pos_ += d.length;
    }
}

// A budget of n allows n - 1 containers to be open at once: with 2, "[]" opens and leaves 1, and
// "[[]]" fails at its second bracket. The check comes before the subtraction, so a budget of zero
// cannot wrap.
std::expected<void, Error> Reader::enter() {
    if (budget_ <= 1) return std::unexpected(error_past("recursion limit exceeded"));
    --budget_;
    ++pos_;
    return {};
}

// Gives a key, or an empty optional when the closing brace is next, which stays unread for
// end_object. The caller sets `first` to true before the loop and passes the same variable each
// time; it is cleared here, and from then on a comma is demanded.
std::expected<std::optional<std::string>, Error> Reader::next_key(bool& first) {
    auto c = peek();
    if (!c) return std::unexpected(error_past("EOF while parsing an object"));
    if (*c == '}') return std::optional<std::string>{};
    // While `first` is set a comma is not skipped, so "{,}" falls through to the complaint that a
    // key must be a string.
    if (*c == ',' && !first) {
        ++pos_;
        c = peek();
    } else if (!first) {
        return std::unexpected(error_past("expected `,` or `}`"));
    }
    first = false;
    if (!c) return std::unexpected(error_past("EOF while parsing a value"));
    // Reached only after a comma, since a brace without one has returned above.
    if (*c == '}') return std::unexpected(error_past("trailing comma"));
    if (*c != '"') return std::unexpected(error_past("key must be a string"));
    auto key = read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string>(std::move(*key));
}

std::expected<void, Error> Reader::colon() {
    const auto c = peek();
    if (!c) return std::unexpected(error_past("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(error_past("expected `:`"));
    ++pos_;
    return {};
}

// Works as next_key does, with true leaving the cursor on the element's first byte. The caller
// must read that element before asking again.
std::expected<bool, Error> Reader::next_element(bool& first) {
    auto c = peek();
    if (!c) return std::unexpected(error_past("EOF while parsing a list"));
    if (*c == ']') return false;
    if (*c == ',' && !first) {
        ++pos_;
        c = peek();
    } else if (!first) {
        return std::unexpected(error_past("expected `,` or `]`"));
    }
    first = false;
    if (!c) return std::unexpected(error_past("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(error_past("trailing comma"));
    return true;
}

// read_value arrives here with the closer already in sight. The other messages serve a caller that
// stops taking elements or keys before the end: a comma then means that more was to come.
std::expected<void, Error> Reader::end_container(char close, const char* eof_message) {
    const auto c = peek();
    if (!c) return std::unexpected(error_past(eof_message));
    if (*c == ',') return std::unexpected(error_past("trailing comma"));
    if (*c != close) return std::unexpected(error_past("trailing characters"));
    ++pos_;
    // Pairs with the level taken in enter, and comes only after the closer has been consumed.
    leave();
    return {};
}

std::expected<void, Error> Reader::end_object() {
    return end_container('}', "EOF while parsing an object");
}

std::expected<void, Error> Reader::end_array() {
    return end_container(']', "EOF while parsing a list");
}

// Only white space may follow the value, so "1 2" is refused at the 2.
std::expected<void, Error> Reader::finish() {
    if (peek()) return std::unexpected(error_past("trailing characters"));
    return {};
}

// Succeeds only when one value spans the whole text. A value followed by anything else is thrown
// away in favour of the error from finish.
std::expected<Value, Error> parse(std::string_view text, std::uint32_t budget) {
    Reader reader(text, budget);
    auto value = reader.read_value();
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return value;
}

// ---- Messages ---------------------------------------------------------------------------------

std::string format_double(double value) {
    // These spellings are for messages only; write_double filters out non-finite values before
    // calling.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Minus zero equals zero, so the sign has to be asked for separately to survive.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, taken apart from their scientific form "d.ddde±x".
    std::array<char, 64> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    // from_chars refuses a leading plus, which the scientific form carries for exponents of zero
    // and above, so it is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    std::string out;
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    // With the point removed, 12.5 arrives as 1.25e+01 and leaves the digits 125 and exponent 1,
    // so the point belongs after 2 of them.
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits += c;
    }
    const int length = static_cast<int>(digits.size());
    // The point stands after `point` digits: 10^(point-1) <= |value| < 10^point.
    const int point = exponent + 1;
    // Plain notation covers magnitudes from 1e-5 up to, but not including, 1e16: 1e-5 gives
    // 0.00001 and 1e-6 stays 1e-6. Every finite result holds a point or an "e", so the reader
    // takes it back as a double, not an integer.
    if (point > -5 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= length) {
            // Digits that end before the point are filled up with zeros: 100 has the one digit 1
            // and `point` 3, which gives 100.0.
            out += digits;
            out.append(static_cast<std::size_t>(point - length), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    // A single digit takes no point, as in 1e16; more digits give forms such as 1.5e20.
    if (length > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += decimal(exponent);
    return out;
}

// Arrays and objects are named by kind alone, so their contents do not swell a message, while
// strings are quoted in full. The unchecked dereferences rely on type() agreeing with the matching
// accessor.
std::string describe(const Value& value) {
    switch (value.type()) {
    case Type::Null: return "null";
    case Type::Bool: return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return "integer `" + decimal(*value.if_unsigned()) + "`";
    case Type::Signed: return "integer `" + decimal(*value.if_signed()) + "`";
    case Type::Double: return "floating point `" + format_double(*value.if_double()) + "`";
    case Type::String: return "string " + quoted_debug(*value.if_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    }
    return "null";
}

// For a value of the wrong kind, as when an integer stands where a string is wanted.
std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// For a value of the right kind that does not fit: 300 read as a u8 gives "invalid value", naming
// the integer and the word u8.
std::string invalid_value(const Value& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + decimal(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    std::string out = "unknown field `" + std::string(key) + "`, ";
    if (keys.empty()) return out + "there are no fields";
    return out + "expected " + backquoted_list(keys);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    if (names.empty()) return out + "there are no variants";
    return out + "expected " + backquoted_list(names);
}

// ---- Typed reading ----------------------------------------------------------------------------

namespace {

template <typename T>
std::expected<T, std::string> read_integer(const Value& v, std::string_view word) {
    if (const auto* u = v.if_unsigned()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::unexpected(invalid_value(v, word));
        }
        return static_cast<T>(*u);
    }
    if (const auto* s = v.if_signed()) {
        // Decided at compile time, so the comparison with a minimum is not built for unsigned
        // types.
        if constexpr (std::is_unsigned_v<T>) {
            return std::unexpected(invalid_value(v, word));
        } else {
            // The reader makes signed values only from negative integers, so the lower bound is
            // the one that matters for them.
            if (*s < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                return std::unexpected(invalid_value(v, word));
            }
            return static_cast<T>(*s);
        }
    }
    return std::unexpected(invalid_type(v, word));
}

}  // namespace

std::expected<std::uint64_t, std::string> read_u64(const Value& v, std::string_view word) {
    return read_integer<std::uint64_t>(v, word);
}
// Uses 64 bits on every platform, whatever the size of size_t there.
std::expected<std::uint64_t, std::string> read_usize(const Value& v) {
    return read_integer<std::uint64_t>(v, "usize");
}
std::expected<std::uint32_t, std::string> read_u32(const Value& v) {
    return read_integer<std::uint32_t>(v, "u32");
}
std::expected<std::uint8_t, std::string> read_u8(const Value& v) {
    return read_integer<std::uint8_t>(v, "u8");
}
std::expected<std::int32_t, std::string> read_i32(const Value& v) {
    return read_integer<std::int32_t>(v, "i32");
}
std::expected<std::int64_t, std::string> read_i64(const Value& v) {
    return read_integer<std::int64_t>(v, "i64");
}

// Integers are welcome too: 5 is read as 5.0.
std::expected<double, std::string> read_f64(const Value& v) {
    if (const auto d = v.as_number()) return *d;
    return std::unexpected(invalid_type(v, "f64"));
}

std::expected<bool, std::string> read_bool(const Value& v) {
    if (const bool* b = v.if_bool()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, std::string> read_string(const Value& v) {
    if (const std::string* s = v.if_string()) return *s;
    return std::unexpected(invalid_type(v, "a string"));
}

// ---- Records ----------------------------------------------------------------------------------

namespace {

std::string elements_phrase(std::size_t n) {
    return decimal(n) + (n == 1 ? " element" : " elements");
}

}  // namespace

std::optional<std::string> read_members(std::span<const Member> members, const RecordShape& shape,
                                        const FieldReader& read) {
    // One flag per field of the shape, used to catch a repeated key and, at the end, a missing
    // one.
    std::vector<bool> given(shape.fields.size(), false);
    std::vector<std::string_view> keys;
    for (const Member& m : members) {
        // The field count doubles as the mark for "no field has this key".
        std::size_t index = shape.fields.size();
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i].key == m.key) {
                index = i;
                break;
            }
        }
        if (index == shape.fields.size()) {
            if (keys.empty()) {
                for (const Field& f : shape.fields) keys.push_back(f.key);
            }
            return unknown_field(m.key, keys);
        }
        if (given[index]) return duplicate_field(m.key);
        given[index] = true;
        // Runs in the order of the text and stops at the first fault, so the caller's target may
        // be partly filled by then.
        if (auto fault = read(index, m.value)) return fault;
    }
    // Looked at last, so a fault in a member that is present wins over a missing one. For an
    // absent field that is not required `read` is never called; the caller must have set its
    // default beforehand.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!given[i] && shape.fields[i].presence == Presence::Required) {
            return missing_field(shape.fields[i].key);
        }
    }
    return std::nullopt;
}

// Matches by position: the first element goes to the first field, and so on. With three fields,
// the last of them defaulted, two elements are enough, one element is an invalid length 1, and
// four are an invalid length 4 with 3 expected.
std::optional<std::string> read_elements(std::span<const Value> elements, const RecordShape& shape,
                                         const FieldReader& read) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (taken == elements.size()) {
            // Goes on instead of stopping, so that a later field without a default is still found
            // missing.
            if (shape.fields[i].presence == Presence::Defaulted) continue;
            return invalid_length(
                taken, std::string(shape.name) + " with " + elements_phrase(shape.fields.size()));
        }
        if (auto fault = read(i, elements[taken])) return fault;
        ++taken;
    }
    // Surplus elements are noticed only after every field has been read, so a fault in an earlier
    // element is reported first.
    if (taken < elements.size()) {
        return invalid_length(elements.size(), elements_phrase(taken) + " in sequence");
    }
    return std::nullopt;
}

std::optional<std::string> read_record(const Value& value, const RecordShape& shape,
                                       const FieldReader& read) {
    // `read` gets the same field index from both forms and need not know whether the record came
    // as an object or an array.
    if (const Object* members = value.if_object()) return read_members(*members, shape, read);
    if (const Array* elements = value.if_array()) return read_elements(*elements, shape, read);
    return invalid_type(value, shape.name);
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

// Multiplying by a byte value repeats it in all eight bytes: times 0x22 gives 0x2222222222222222.
constexpr std::uint64_t byte_ones = 0x0101010101010101ull;
constexpr std::uint64_t byte_highs = 0x8080808080808080ull;

/// Whether some byte of `x` is below `n` (at most 128): the subtraction then leaves a high bit
/// set that no byte of `x` had.
constexpr bool has_byte_below(std::uint64_t x, std::uint8_t n) noexcept {
    // A byte of 0x1F less 0x20 borrows and ends as 0xFF, which is flagged; 0x20 ends as 0 and is
    // not. The borrow may also flag the next higher byte, but only when a lower one truly matched,
    // so the answer for the whole word holds although it does not tell which byte it was.
    return ((x - byte_ones * n) & ~x & byte_highs) != 0;
}

/// Whether any of the eight bytes needs more than copying: a quote, a backslash, a control
/// character or a byte of a multi-byte sequence.
constexpr bool needs_escape(std::uint64_t v) noexcept {
    // The exclusive or turns a byte equal to the character into zero, and zero is the only value
    // below 1.
    return (v & byte_highs) != 0 || has_byte_below(v, 0x20) ||
           has_byte_below(v ^ (byte_ones * '"'), 1) || has_byte_below(v ^ (byte_ones * '\\'), 1);
}

}  // namespace

// Appends `text` as a quoted JSON string. Stretches that need no change are found eight bytes at a
// time, then byte by byte, and copied in one go; the byte that ended the stretch is then handled
// alone and the search starts afresh.
void write_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run_start = i;
        for (std::uint64_t v; i + 8 <= text.size(); i += 8) {
            // memcpy reads from any alignment. The test asks only whether some byte matches, so
            // the machine's byte order does not matter.
            std::memcpy(&v, text.data() + i, 8);
            if (needs_escape(v)) break;
        }
        // Finds the exact byte inside the block that failed the test, and covers the last few
        // bytes when fewer than eight remain.
        while (i < text.size()) {
            const auto b = static_cast<unsigned char>(text[i]);
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
            ++i;
        }
        out.append(text.substr(run_start, i - run_start));
        if (i == text.size()) break;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            const utf8::Decoded d = utf8::decode(text.substr(i));
            if (d.valid) {
                out.append(text.substr(i, d.length));
                i += d.length;
            } else {
                // Each undecodable byte becomes one U+FFFD, so the output stays valid UTF-8
                // whatever came in.
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        ++i;
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out += '"';
}

// JSON has no spelling for NaN or the infinities; they are written as null and read back as null,
// not as numbers.
void write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += format_double(value);
}

// Writes without any white space and recurses once per nesting level. Parsed values are as shallow
// as the parse budget made them; the depth of values built in code is up to the builder.
void write(std::string& out, const Value& value, KeyOrder order) {
    switch (value.type()) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += *value.if_bool() ? "true" : "false"; return;
    case Type::Unsigned: out += decimal(*value.if_unsigned()); return;
    case Type::Signed: out += decimal(*value.if_signed()); return;
    case Type::Double: write_double(out, *value.if_double()); return;
    case Type::String: write_string(out, *value.if_string()); return;
    case Type::Array: {
        out += '[';
        bool first = true;
        for (const Value& item : *value.if_array()) {
            if (!first) out += ',';
            first = false;
            write(out, item, order);
        }
        out += ']';
        return;
    }
    case Type::Object: {
        const Object& members = *value.if_object();
        // Sorts pointers, so neither the members nor their order in `value` is touched.
        std::vector<const Member*> sorted;
        sorted.reserve(members.size());
        for (const Member& m : members) sorted.push_back(&m);
        if (order == KeyOrder::Sorted) {
            // The stable sort keeps equal keys in their given order. Keys compare byte by byte, so
            // "Z" comes before "a".
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Member* a, const Member* b) { return a->key < b->key; });
        }
        out += '{';
        bool first = true;
        for (const Member* m : sorted) {
            if (!first) out += ',';
            first = false;
            write_string(out, m->key);
            out += ':';
            write(out, m->value, order);
        }
        out += '}';
        return;
    }
    }
}

std::string write(const Value& value, KeyOrder order) {
    std::string out;
    write(out, value, order);
    return out;
}

// Runs before every key and value and decides on the comma. A value right after its key takes
// none, nor does one outside any container. Otherwise the innermost flag in `nonempty_` tells
// whether something came before: in {"a":1,"b":2} the key a sets it, 1 only clears `after_key_`,
// and the key b finds it set and writes the comma.
void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (nonempty_.empty()) return;
    if (nonempty_.back()) out_ += ',';
    nonempty_.back() = true;
}

Writer& Writer::begin_object() {
    // Must come before the push, because the comma belongs to the container around this one.
    separate();
    out_ += '{';
    nonempty_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    // Returns to the outer container, whose flag was set when this one began. The check keeps
    // pop_back off an empty vector; matching each end with its own begin is the caller's duty.
    if (!nonempty_.empty()) nonempty_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    nonempty_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    if (!nonempty_.empty()) nonempty_.pop_back();
    return *this;
}

// The next call must supply the value, since the colon is already out and the comma is suppressed
// for it. Repeated keys are not noticed.
Writer& Writer::key(std::string_view key) {
    separate();
    write_string(out_, key);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::number(std::uint64_t n) {
    separate();
    out_ += decimal(n);
    return *this;
}

Writer& Writer::number(std::int64_t n) {
    separate();
    out_ += decimal(n);
    return *this;
}

// Non-finite numbers come out as null and still count as an element.
Writer& Writer::number(double d) {
    separate();
    write_double(out_, d);
    return *this;
}

Writer& Writer::string(std::string_view s) {
    separate();
    write_string(out_, s);
    return *this;
}

// The whole tree counts as one element here; commas inside it come from `write`, not from
// `nonempty_`.
Writer& Writer::value(const Value& v, KeyOrder order) {
    separate();
    write(out_, v, order);
    return *this;
}

// Appended unchecked, so `json` must be exactly one complete JSON value. Empty text would leave a
// key without a value or a stray comma.
Writer& Writer::raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

}  // namespace ombrix::json
