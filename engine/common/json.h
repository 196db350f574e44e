// The engine's own strict JSON: a reader whose messages and positions are part of the engine's
// wire contract, the value tree it builds, the readers that bind values to typed records with the
// same messages, and a compact writer. Meaning (ranges, words) is left to the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ombrix::json {

/// A reading failure: one message and, when the failure was found in the text, its position.
struct Error {
    std::string message;
    /// 1-based line of the position; 0 when the error has no position.
    std::uint64_t line = 0;
    /// Bytes between the start of that line and the position; 0 when there is no position.
    std::uint64_t column = 0;

    /// The message alone without a position, else the message and " at line L column C".
    [[nodiscard]] std::string text() const;
    bool operator==(const Error&) const = default;
};

class Value;
struct Member;
/// Elements in document order.
using Array = std::vector<Value>;
/// Members in document order; a repeated key is kept as often as it was given.
using Object = std::vector<Member>;

enum class Type { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

/// One complete JSON value. Integers keep their JSON form: without a sign as `Unsigned`, with a
/// minus sign as `Signed` (always negative), and "-0", fractions, exponents and integers beyond
/// 64 bits as `Double`. Integers given to the constructors are stored the same way.
class Value {
public:
    Value() = default;
    Value(std::nullptr_t) noexcept;
    Value(bool b) noexcept;
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n)
    noexcept;
    Value(double d) noexcept;
    Value(std::string s) noexcept;
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a) noexcept;
    Value(Object o) noexcept;

    [[nodiscard]] static Value array();
    [[nodiscard]] static Value object();

    [[nodiscard]] Type type() const noexcept { return static_cast<Type>(data_.index()); }
    [[nodiscard]] bool is_null() const noexcept { return type() == Type::Null; }

    /// The held value when it is of that type, else null. Valid while this value is unchanged.
    [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
    [[nodiscard]] const std::uint64_t* if_unsigned() const noexcept {
        return std::get_if<std::uint64_t>(&data_);
    }
    [[nodiscard]] const std::int64_t* if_signed() const noexcept {
        return std::get_if<std::int64_t>(&data_);
    }
    [[nodiscard]] const double* if_double() const noexcept { return std::get_if<double>(&data_); }
    [[nodiscard]] const std::string* if_string() const noexcept {
        return std::get_if<std::string>(&data_);
    }
    [[nodiscard]] const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
    [[nodiscard]] Array* if_array() noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] Object* if_object() noexcept { return std::get_if<Object>(&data_); }

    /// Any number as a double (integers converted); nothing for other types.
    [[nodiscard]] std::optional<double> as_number() const noexcept;

    /// The first member named `key` of an object; null when absent or not an object.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;

    /// Object builder: replaces the first member named `key`, or appends one. Turns a null value
    /// into an empty object first; does nothing to other non-objects. Returns the stored value.
    Value& set(std::string_view key, Value value);
    /// Array builder: appends. Turns a null value into an empty array first.
    Value& push_back(Value value);

    bool operator==(const Value& other) const;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        data_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// Defined once `Member` is complete: the variant's destructor needs it.
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
inline Value::Value(double d) noexcept : data_(d) {}
inline Value::Value(std::string s) noexcept : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) inline Value::Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
        if (n < 0) {
            data_ = static_cast<std::int64_t>(n);
            return;
        }
    }
    data_ = static_cast<std::uint64_t>(n);
}
inline Value Value::array() {
    return Value(Array{});
}
inline Value Value::object() {
    return Value(Object{});
}

/// The budget of nesting that the engine's requests and documents are read with: at most 127
/// arrays or objects open at once.
inline constexpr std::uint32_t default_budget = 128;

/// A pull reader over one text: a read position and a nesting budget. Callers that need to act
/// on a container's entries as they are read (the request decoder reads "op" first) walk it with
/// the container calls; everyone else reads whole values. Every call that fails leaves an error
/// carrying the position the reader found it at; the reader must not be used after that.
class Reader {
public:
    /// `text` must outlive the reader. Each array or object entered takes one unit of `budget`;
    /// entering one with a single unit left fails with "recursion limit exceeded". Whole values
    /// are read recursively, so the budget also bounds the stack: keep it near the default.
    explicit Reader(std::string_view text, std::uint32_t budget = default_budget) noexcept
        : text_(text), budget_(budget) {}

    /// Skips white space (space, tab, line feed, carriage return); the next byte, if any.
    [[nodiscard]] std::optional<char> peek() noexcept;
    /// Byte offset of the read position.
    [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
    [[nodiscard]] std::string_view text() const noexcept { return text_; }

    /// Reads one complete value, white space before it skipped.
    [[nodiscard]] std::expected<Value, Error> read_value();
    /// Reads a string at the read position (after white space), unescaped and valid UTF-8.
    [[nodiscard]] std::expected<std::string, Error> read_string();

    /// Consumes the "[" or "{" at the read position (found with `peek`), taking one unit of the
    /// budget.
    [[nodiscard]] std::expected<void, Error> enter();
    /// Returns the unit taken by `enter` (call after the closing bracket was consumed).
    void leave() noexcept { ++budget_; }
    /// Inside an object: the next key (reader left before its ":"), or nothing when the closing
    /// brace follows (left unconsumed). `first` is true for the first call of an object.
    [[nodiscard]] std::expected<std::optional<std::string>, Error> next_key(bool& first);
    /// Consumes the ":" after a key.
    [[nodiscard]] std::expected<void, Error> colon();
    /// Inside an array: true when an element follows (reader left at it), false when the closing
    /// bracket follows (left unconsumed).
    [[nodiscard]] std::expected<bool, Error> next_element(bool& first);
    /// Consume the closing "}" or "]" and return the budget unit.
    [[nodiscard]] std::expected<void, Error> end_object();
    [[nodiscard]] std::expected<void, Error> end_array();
    /// Only white space may remain; anything else is "trailing characters" at that byte.
    [[nodiscard]] std::expected<void, Error> finish();

    /// An error positioned at byte offset `at` of the text.
    [[nodiscard]] Error error_at(std::string message, std::size_t at) const;
    /// An error at the read position.
    [[nodiscard]] Error error_here(std::string message) const {
        return error_at(std::move(message), pos_);
    }
    /// An error just past the byte at the read position (clamped to the end of the text).
    [[nodiscard]] Error error_past(std::string message) const;

private:
    [[nodiscard]] std::expected<Value, Error> read_number();
    [[nodiscard]] std::expected<void, Error> read_ident(std::string_view rest);
    [[nodiscard]] std::expected<void, Error> read_escape(std::string& out);
    [[nodiscard]] std::expected<std::uint16_t, Error> read_hex4();
    [[nodiscard]] std::expected<void, Error> end_container(char close, const char* eof_message);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t budget_;
};

/// Reads a whole text: one value with nothing but white space around it.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text,
                                                std::uint32_t budget = default_budget);

// ---- Messages of typed reading ----------------------------------------------------------------
// The fixed forms in which a value that does not fit its record is reported. Names stand between
// backquotes; `expected` is the word for what was wanted ("u64", "a string", "struct X", ...).

/// What a value is, as messages name it: "null", "boolean `true`", "integer `-3`", "floating point
/// `0.5`", "string \"a\\\"b\"", "sequence", "map".
[[nodiscard]] std::string describe(const Value& value);
/// "invalid type: {found}, expected {expected}".
[[nodiscard]] std::string invalid_type(const Value& found, std::string_view expected);
/// "invalid value: {found}, expected {expected}".
[[nodiscard]] std::string invalid_value(const Value& found, std::string_view expected);
/// "invalid length {length}, expected {expected}".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
/// "missing field `{key}`".
[[nodiscard]] std::string missing_field(std::string_view key);
/// "duplicate field `{key}`".
[[nodiscard]] std::string duplicate_field(std::string_view key);
/// "unknown field `{key}`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"; with no keys
/// "unknown field `{key}`, there are no fields".
[[nodiscard]] std::string unknown_field(std::string_view key,
                                        std::span<const std::string_view> keys);
/// "unknown variant `{name}`, expected ..." listed as `unknown_field` lists keys (with no names:
/// "there are no variants").
[[nodiscard]] std::string unknown_variant(std::string_view name,
                                          std::span<const std::string_view> names);
/// The shortest decimal digits that read back as `value`: plain from 1e-5 up to 1e16 with at
/// least one digit after the point ("5.0", "-0.0", "0.25"), else mantissa and exponent ("1e20",
/// "1.5e-7"); "NaN", "inf" and "-inf" for the non-finite.
[[nodiscard]] std::string format_double(double value);

// ---- Typed reading of held values -------------------------------------------------------------
// Each returns the value, or the message under which it is refused. Integers must be integers in
// the kind's range: "invalid value: integer `n`, expected u32"; a double is "invalid type:
// floating point `x`, expected u32"; a number inside a string is a string.

[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const Value& v,
                                                                 std::string_view word = "u64");
[[nodiscard]] std::expected<std::uint64_t, std::string> read_usize(const Value& v);
[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const Value& v);
[[nodiscard]] std::expected<std::uint8_t, std::string> read_u8(const Value& v);
[[nodiscard]] std::expected<std::int32_t, std::string> read_i32(const Value& v);
[[nodiscard]] std::expected<std::int64_t, std::string> read_i64(const Value& v);
/// Any number, integer or not, as a double ("f64").
[[nodiscard]] std::expected<double, std::string> read_f64(const Value& v);
/// true or false only ("a boolean").
[[nodiscard]] std::expected<bool, std::string> read_bool(const Value& v);
/// A string only ("a string").
[[nodiscard]] std::expected<std::string, std::string> read_string(const Value& v);
/// An array ("a sequence") whose elements are each read by `element`; the first failing element
/// ends it with that element's message.
template <typename T>
[[nodiscard]] std::expected<std::vector<T>, std::string> read_list(
    const Value& v, const std::function<std::expected<T, std::string>(const Value&)>& element) {
    const Array* items = v.if_array();
    if (!items) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(items->size());
    for (const Value& item : *items) {
        auto read = element(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}
/// Null gives nothing; any other value is read by `read`.
template <typename T>
[[nodiscard]] std::expected<std::optional<T>, std::string> read_optional(
    const Value& v, const std::function<std::expected<T, std::string>(const Value&)>& read) {
    if (v.is_null()) return std::optional<T>{};
    auto value = read(v);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

// ---- Records -----------------------------------------------------------------------------------

/// How a record treats a field that is not given.
enum class Presence {
    /// Object form: "missing field"; positional form: an element is needed.
    Required,
    /// Object form: absent is allowed; positional form: an element (possibly null) is needed.
    Optional,
    /// Absent is allowed in both forms; may be left off the end of the positional form.
    Defaulted,
};

struct Field {
    std::string_view key;
    Presence presence;
};

/// The declared shape of a record: its fields in declared order and the words that name it in
/// length messages ("struct StatusInput", "struct variant Request::Resize").
struct RecordShape {
    std::string_view name;
    std::span<const Field> fields;
};

/// Reads one given field's value into the caller's record: `field` is its index in the shape.
/// Returns the message of a value that does not fit, or nothing.
using FieldReader =
    std::function<std::optional<std::string>(std::size_t field, const Value& value)>;

/// Binds object members (in document order) to `shape`: an unlisted key is "unknown field", a key
/// given twice "duplicate field" (checked before its value is read), each value goes through
/// `read` as it is met, and after the last member the first absent required field is "missing
/// field". Absent fields are left to the caller's defaults.
[[nodiscard]] std::optional<std::string> read_members(std::span<const Member> members,
                                                      const RecordShape& shape,
                                                      const FieldReader& read);
/// Binds positional elements to `shape` in declared order. Too few: a defaulted field is left to
/// its default, any other gives "invalid length {taken}, expected {name} with {n} elements"; too
/// many: "invalid length {total}, expected {taken} elements in sequence".
[[nodiscard]] std::optional<std::string> read_elements(std::span<const Value> elements,
                                                       const RecordShape& shape,
                                                       const FieldReader& read);
/// A record given as an object or as an array of its fields; any other value is "invalid type:
/// {found}, expected {name}".
[[nodiscard]] std::optional<std::string> read_record(const Value& value, const RecordShape& shape,
                                                     const FieldReader& read);

// ---- Writing -----------------------------------------------------------------------------------

enum class KeyOrder {
    /// Members in the order the value holds them.
    AsGiven,
    /// Members of every object in ascending byte order of their keys (documents about what a
    /// program reported).
    Sorted,
};

/// Appends `text` as a JSON string: quote, backslash and the characters below U+0020 escaped
/// (\b \t \n \f \r, else \u00XX), everything else as raw UTF-8. Invalid UTF-8 is written as
/// U+FFFD so that the output is always valid JSON text.
void write_string(std::string& out, std::string_view text);
/// Appends a number: shortest digits as `format_double` gives them; non-finite values as null.
void write_double(std::string& out, double value);
/// Appends `value` compactly (no white space).
void write(std::string& out, const Value& value, KeyOrder order = KeyOrder::AsGiven);
/// `value` as compact JSON text.
[[nodiscard]] std::string write(const Value& value, KeyOrder order = KeyOrder::AsGiven);

/// A streaming writer for texts built in place (keys in the order the caller gives them). The
/// caller keeps calls balanced; commas and colons are the writer's.
class Writer {
public:
    explicit Writer(std::string& out) noexcept : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    /// The next member's key; the value call that follows is its value.
    Writer& key(std::string_view key);

    Writer& null();
    Writer& boolean(bool b);
    Writer& number(std::uint64_t n);
    Writer& number(std::int64_t n);
    /// Any other integer type, so that `number(1)` needs no cast.
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Writer& number(T n) {
        if constexpr (std::is_signed_v<T>) return number(static_cast<std::int64_t>(n));
        return number(static_cast<std::uint64_t>(n));
    }
    Writer& number(double d);
    Writer& string(std::string_view s);
    Writer& value(const Value& v, KeyOrder order = KeyOrder::AsGiven);
    /// Already-formed JSON text for one value, copied unchanged.
    Writer& raw(std::string_view json);

private:
    void separate();

    std::string& out_;
    /// One entry per open container: whether it already holds an element.
    std::vector<bool> nonempty_;
    bool after_key_ = false;
};

}  // namespace ombrix::json
