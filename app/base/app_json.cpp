/*
 * Reads and writes the app's JSON under one nesting limit. Reading scans the raw text for depth
 * first, then parses without exceptions and turns each failure into a `DecodingError`. Writing
 * walks the value recursively into one string and throws `Error` for whatever JSON cannot carry.
 * The functions in `detail` serve the typed reads in the header, which supply the key and the
 * expected kind for the error sentences.
 */
#include "app/base/app_json.h"

#include <charconv>
#include <cmath>

#include "engine/common/utf8.h"

namespace ombrix::app_json {

namespace {

/// The deepest nesting of `text`, found without parsing: brackets outside strings. Stops early
/// once past the limit, so the parser (and the destructor after it) never see a deeper text.
bool nestsTooDeeply(std::string_view text) noexcept {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped whatever it is, so an escaped quotation
            // mark does not end the string and an escaped backslash does not escape what follows
            // it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            // 512 open brackets pass and the 513th stops the scan.
            if (++depth > maxDepth) return true;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned count. Whether brackets match is
            // left to the parser.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return false;
}

constexpr char hexDigits[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view text, const WriteOptions& options) {
    // Checked once for the whole text, so the loop can copy bytes from 0x80 up unchanged.
    if (!utf8::is_valid(text)) throw Error("The JSON value holds text that is not valid UTF-8.");
    out += '"';
    for (const char c : text) {
        // Where `char` is signed, the bytes of a multi-byte character are negative and would pass
        // the test for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        case '/': out += options.escapeSlashes ? "\\/" : "/"; continue;
        default: break;
        }
        if (byte < 0x20) {
            out += "\\u00";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xF];
            continue;
        }
        out += c;
    }
    out += '"';
}

void writeDouble(std::string& out, double value) {
    if (!std::isfinite(value)) throw Error("The JSON value holds a number that is not finite.");
    // The shortest round-trip form of a double needs at most 24 characters, so the conversion
    // cannot run out of room.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // `to_chars` adds no terminator, so the end comes from the result. A whole number loses its
    // fraction: 1.0 is written as 1, which `exactInteger` reads as the same value.
    out.append(buffer, result.ptr);
}

// A template so that insertion-ordered and key-sorted values share one writer. `depth` is the
// number of arrays and objects around `value`, 0 at the top.
template <class Json>
void writeValue(std::string& out, const Json& value, const WriteOptions& options,
                std::size_t depth) {
    using nlohmann::detail::value_t;
    switch (value.type()) {
    case value_t::null: out += "null"; return;
    case value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case value_t::number_unsigned:
        out += std::to_string(value.template get<std::uint64_t>());
        return;
    case value_t::number_float: writeDouble(out, value.template get<double>()); return;
    case value_t::string:
        writeString(out, value.template get_ref<const std::string&>(), options);
        return;
    case value_t::array:
    case value_t::object: break;
    case value_t::binary:
    case value_t::discarded: throw Error("The JSON value holds data that JSON cannot carry.");
    }
    // Only arrays and objects get this far, so a number or string inside 512 levels is still
    // written. A throw leaves partial text in `out`, which `write` discards.
    if (depth + 1 > maxDepth) throw Error("The JSON value is nested too deeply to write.");
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first) out += ',';
            first = false;
            writeValue(out, item, options, depth + 1);
        }
        out += ']';
        return;
    }
    // Iterators are sorted instead of members, so no value is copied and the object keeps its own
    // order.
    std::vector<typename Json::const_iterator> members;
    members.reserve(value.size());
    for (auto it = value.cbegin(); it != value.cend(); ++it) members.push_back(it);
    if (options.keys == KeyOrder::Sorted) {
        // `std::string` compares its characters as unsigned bytes, which for UTF-8 is the order of
        // the code points.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    out += '{';
    bool first = true;
    for (const auto& it : members) {
        if (!first) out += ',';
        first = false;
        writeString(out, it.key(), options);
        out += ':';
        writeValue(out, it.value(), options, depth + 1);
    }
    out += '}';
}

}  // namespace

Value parse(std::string_view text, TopLevel top) {
    // Has to come before parsing, because the depth of the parsed value is what this limit
    // protects against.
    if (nestsTooDeeply(text)) {
        throw DecodingError("The JSON data is nested more than 512 levels deep.");
    }
    // With exceptions off, a syntax error gives a discarded value, so the library's own exception
    // type does not reach callers.
    Value value = Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw DecodingError("The data is not valid JSON.");
    if (top == TopLevel::Container && !value.is_object() && !value.is_array()) {
        throw DecodingError("The JSON data is not an object or an array.");
    }
    return value;
}

std::optional<bool> asBool(const Value& value) noexcept {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<double> asDouble(const Value& value) noexcept {
    if (!value.is_number()) return std::nullopt;
    // Integers beyond 2^53 may be rounded here; `exactInteger` keeps them exact.
    return value.get<double>();
}

std::string write(const Value& value, WriteOptions options) {
    std::string out;
    writeValue(out, value, options, 0);
    return out;
}

std::string write(const nlohmann::json& value, WriteOptions options) {
    std::string out;
    writeValue(out, value, options, 0);
    return out;
}

namespace detail {

std::optional<__int128> exactInteger(const Value& value) noexcept {
    // The unsigned test comes first because the library also counts unsigned numbers as integers,
    // and 2^64 - 1 read as signed would become -1. The 128-bit result holds both ranges.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float()) return std::nullopt;
    const double d = value.get<double>();
    // Doubles in [-2^63, 2^64) are the only ones any 64-bit type can hold; 2^64 itself is not.
    if (!(d >= -9223372036854775808.0 && d < 18446744073709551616.0) || d != std::trunc(d)) {
        return std::nullopt;
    }
    // Each half is cast through the type that can hold it: 2^63 is too large for the signed type,
    // and a negative value does not fit the unsigned one.
    if (d < 0) return static_cast<std::int64_t>(d);
    return static_cast<std::uint64_t>(d);
}

void throwMismatch(std::string_view expected) {
    throw DecodingError("The JSON value is not " + std::string(expected) + ".");
}

// `optionalMember` throws this in place of the inner error, so a bad element deep in an array is
// reported under the key that holds the array.
void throwMemberMismatch(std::string_view key, std::string_view expected) {
    throw DecodingError("The value for the key \"" + std::string(key) + "\" is not " +
                        std::string(expected) + ".");
}

// Also reached when the key is present but null, since `member` treats both alike.
void throwMemberMissing(std::string_view key) {
    throw DecodingError("The JSON data has no value for the key \"" + std::string(key) + "\".");
}

void throwNotObject() {
    throw DecodingError("The JSON value is not an object.");
}

}  // namespace detail

}  // namespace ombrix::app_json
