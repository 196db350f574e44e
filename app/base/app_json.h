// The app's JSON conventions over nlohmann::json: a reader that refuses nesting past 512 and
// throws only `DecodingError`, typed reads by the rules the stored records and replies rely on
// (a Boolean only from true/false, an integer only from an exact integral number in range), and
// a compact writer of raw UTF-8 with keys as inserted or sorted and "\/" on request.
// The engine's own JSON is engine/common's `ombrix::json`; nothing here shares it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace ombrix {

/// A value that could not be decoded: text that is not JSON, nesting past the limit, a missing
/// key, or a value of the wrong kind or out of range. The sentence names the key when there is
/// one.
class DecodingError : public Error {
public:
    using Error::Error;
};

}  // namespace ombrix

namespace ombrix::app_json {

/// The app's JSON value: objects keep their keys in insertion order.
using Value = nlohmann::ordered_json;

/// The deepest nesting of arrays and objects that reading and writing accept (a top-level array
/// is depth 1).
inline constexpr std::size_t maxDepth = 512;

/// What the top level of a text may be.
enum class TopLevel {
    /// Any JSON value ("1", "\"a\"", "null" included).
    Any,
    /// Only an object or an array.
    Container,
};

/// Parses UTF-8 JSON `text`. Throws `DecodingError` when the text is not one valid JSON value
/// (surrounding white space allowed), nests deeper than `maxDepth`, or breaks `top`.
[[nodiscard]] Value parse(std::string_view text, TopLevel top = TopLevel::Any);

// ---- typed reads ----
// `read<T>` turns one value into T or throws `DecodingError`; `member` and `optionalMember` read
// an object's key. T is bool, an integer type, double, std::string, Value (any value),
// std::vector<U> of one of these, or std::optional<U> (null reads as nothing).

/// The value as T, or `DecodingError` naming what was expected.
template <class T>
[[nodiscard]] T read(const Value& value);

/// The value under `key` of `object` as T. Throws `DecodingError` when `object` is not an
/// object, the key is missing or null, or the value is not a T.
template <class T>
[[nodiscard]] T member(const Value& object, std::string_view key);

/// As `member`, but a missing key or null reads as nothing.
template <class T>
[[nodiscard]] std::optional<T> optionalMember(const Value& object, std::string_view key);

/// The Boolean of `value`: only the literals true and false.
[[nodiscard]] std::optional<bool> asBool(const Value& value) noexcept;

/// The integer of `value` when it is a number with an exact integral value that `I` holds: 1.0
/// reads as 1; 2.5, a value past the range and anything that is not a number read as nothing.
template <std::integral I>
requires(!std::same_as<I, bool>)
    [[nodiscard]] std::optional<I> asInteger(const Value& value) noexcept;

/// The number of `value` as a double (integers included).
[[nodiscard]] std::optional<double> asDouble(const Value& value) noexcept;

// ---- writing ----

/// The order an object's keys are written in.
enum class KeyOrder {
    /// As the value holds them (insertion order).
    AsInserted,
    /// Ascending by code point (the byte order of their UTF-8).
    Sorted,
};

struct WriteOptions {
    KeyOrder keys = KeyOrder::AsInserted;
    /// Writes "/" as "\/" (the event log's lines).
    bool escapeSlashes = false;
};

/// `value` as compact JSON: no white space; strings as raw UTF-8 with the quotation mark and the
/// backslash escaped, \b \t \n \f \r, and \u00xx for the other characters below U+0020; integers
/// in decimal; other numbers in their shortest round-trip form. Throws `Error` for nesting past
/// `maxDepth`, a number that is not finite, or text that is not valid UTF-8.
[[nodiscard]] std::string write(const Value& value, WriteOptions options = {});
/// The same for a value whose keys are kept sorted.
[[nodiscard]] std::string write(const nlohmann::json& value, WriteOptions options = {});

// ---- implementation ----

namespace detail {

[[noreturn]] void throwMismatch(std::string_view expected);
[[noreturn]] void throwMemberMismatch(std::string_view key, std::string_view expected);
[[noreturn]] void throwMemberMissing(std::string_view key);
[[noreturn]] void throwNotObject();
/// The exact integral value of a number (1.0 included, 2.5 not), or nothing.
std::optional<__int128> exactInteger(const Value& value) noexcept;

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
constexpr std::string_view kindName() {
    if constexpr (IsOptional<T>::value) {
        return kindName<typename T::value_type>();
    } else if constexpr (std::same_as<T, bool>) {
        return "a Boolean";
    } else if constexpr (std::integral<T>) {
        return "an integer in range";
    } else if constexpr (std::same_as<T, double>) {
        return "a number";
    } else if constexpr (std::same_as<T, std::string>) {
        return "a string";
    } else if constexpr (IsVector<T>::value) {
        return "an array of the expected values";
    } else {
        return "a value";
    }
}

}  // namespace detail

template <std::integral I>
requires(!std::same_as<I, bool>) std::optional<I> asInteger(const Value& value)
noexcept {
    const std::optional<__int128> n = detail::exactInteger(value);
    if (!n || *n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max()) {
        return std::nullopt;
    }
    return static_cast<I>(*n);
}

template <class T>
T read(const Value& value) {
    if constexpr (detail::IsOptional<T>::value) {
        if (value.is_null()) return std::nullopt;
        return read<typename T::value_type>(value);
    } else if constexpr (std::same_as<T, Value>) {
        return value;
    } else if constexpr (std::same_as<T, bool>) {
        if (auto b = asBool(value)) return *b;
    } else if constexpr (std::integral<T>) {
        if (auto n = asInteger<T>(value)) return *n;
    } else if constexpr (std::same_as<T, double>) {
        if (auto d = asDouble(value)) return *d;
    } else if constexpr (std::same_as<T, std::string>) {
        if (value.is_string()) return value.template get_ref<const std::string&>();
    } else if constexpr (detail::IsVector<T>::value) {
        if (value.is_array()) {
            T out;
            out.reserve(value.size());
            for (const Value& item : value) out.push_back(read<typename T::value_type>(item));
            return out;
        }
    } else {
        static_assert(sizeof(T) == 0, "app_json::read has no rule for this type");
    }
    detail::throwMismatch(detail::kindName<T>());
}

template <class T>
std::optional<T> optionalMember(const Value& object, std::string_view key) {
    if (!object.is_object()) detail::throwNotObject();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    try {
        return read<T>(*it);
    } catch (const DecodingError&) {
        detail::throwMemberMismatch(key, detail::kindName<T>());
    }
}

template <class T>
T member(const Value& object, std::string_view key) {
    std::optional<T> value = optionalMember<T>(object, key);
    if (!value) detail::throwMemberMissing(key);
    return std::move(*value);
}

}  // namespace ombrix::app_json
