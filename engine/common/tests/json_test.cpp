/*
 * Exercises the JSON reader, the error wording, the typed readers, the record binder and the
 * writer. Text goes through `parse` into a `Value`, which the typed readers and `read_record` turn
 * into plain C++ data or an error text, and `write` or the streaming `Writer` turns values back
 * into text. Most tests are tables whose exact strings are part of the contract, so a changed word
 * or column fails them. The tests share no mutable state; the record tests share a constant shape
 * and one helper.
 */
#include "engine/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace ombrix::json {
namespace {

// Folds both outcomes into one string, so a text that parses when it should fail shows up as `ok`
// against the expected message.
std::string error_text(std::string_view text) {
    auto v = parse(text);
    return v ? std::string("ok") : v.error().text();
}

TEST(JsonReader, ReportsSyntaxErrorsWithTheirPositions) {
    struct Case {
        std::string_view text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xc3(\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[\n1,\n  x]", "expected value at line 3 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} \n }", "trailing characters at line 2 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(error_text(c.text), c.error);
    }
}

// The written form picks the type: a whole number that fits stays an integer, while a fraction or
// an exponent gives a double even when the value is whole, as in `7.0`.
TEST(JsonReader, HoldsNumbersByTheirForm) {
    EXPECT_EQ(parse("7")->type(), Type::Unsigned);
    EXPECT_EQ(*parse("18446744073709551615")->if_unsigned(),
              std::numeric_limits<std::uint64_t>::max());
    // One above the largest unsigned value no longer fits an integer, so it falls back to a double
    // instead of failing.
    EXPECT_EQ(parse("18446744073709551616")->type(), Type::Double);
    EXPECT_EQ(*parse("-9223372036854775808")->if_signed(),
              std::numeric_limits<std::int64_t>::min());
    // The same fallback applies one below the smallest signed value.
    EXPECT_EQ(parse("-9223372036854775809")->type(), Type::Double);
    EXPECT_EQ(*parse("-3")->if_signed(), -3);
    // An integer cannot hold the sign of zero, so `-0` becomes a double and keeps its sign bit.
    const auto minus_zero = parse("-0");
    ASSERT_EQ(minus_zero->type(), Type::Double);
    EXPECT_TRUE(std::signbit(*minus_zero->if_double()));
    EXPECT_EQ(*parse("7.0")->if_double(), 7.0);
    EXPECT_EQ(*parse("25e-2")->if_double(), 0.25);
    EXPECT_EQ(*parse("1E2")->if_double(), 100.0);
    // A zero stays zero under a huge exponent, unlike `1e400`, which is refused as out of range.
    EXPECT_EQ(*parse("0e999999")->if_double(), 0.0);
}

TEST(JsonReader, UnescapesStrings) {
    // The raw literal hands the backslashes to the parser untouched; the expected side uses C++
    // escapes.
    EXPECT_EQ(*parse(R"("a\"\\\/\b\f\n\r\t")")->if_string(), "a\"\\/\b\f\n\r\t");
    // The last two escapes are a surrogate pair for one code point: 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600.
    EXPECT_EQ(*parse(R"("\u00e9\u4e2d\ud83d\ude00")")->if_string(), "é中😀");
    EXPECT_EQ(*parse("\"é中😀\"")->if_string(), "é中😀");
    // The length is given because a plain `"\0"` literal would convert to an empty string.
    EXPECT_EQ(*parse(R"("\u0000")")->if_string(), std::string(1, '\0'));
}

TEST(JsonReader, KeepsMembersInDocumentOrderWithRepeats) {
    const auto v = parse(R"( {"b":1, "a":[true,false,null], "b":{}} )");
    ASSERT_TRUE(v);
    const Object& members = *v->if_object();
    // The repeated `b` is kept as a third member instead of replacing the first.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[1].value, Value(Array{true, false, nullptr}));
    EXPECT_EQ(members[2].value, Value::object());
    // Lookup by name returns the first of the repeated members, 1 and not the later `{}`.
    EXPECT_EQ(*v->find("b"), Value(1));
}

TEST(JsonReader, EnforcesTheNestingBudget) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    // The bracket that exceeds the budget is the one reported: 127 levels pass, and the 128th
    // opening bracket fails at column 128. A budget of n therefore admits n - 1 levels, as the
    // next two checks show with 4.
    EXPECT_EQ(parse(nested(128)).error().text(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse(nested(3), 4));
    EXPECT_FALSE(parse(nested(4), 4));
    // The budget is returned on leaving, so siblings do not add up.
    std::string siblings = "[";
    // Each sibling is 100 levels deep, so at most 101 are open at once, though 30001 lists are
    // opened in all. A budget that was not given back would run out on the second sibling.
    for (int i = 0; i < 300; ++i) siblings.append(i ? "," : "").append(nested(100));
    EXPECT_TRUE(parse(siblings + "]"));
}

TEST(JsonMessages, DescribeValuesAsMessagesNameThem) {
    struct Case {
        Value value;
        const char* text;
    };
    // Doubles keep a `.0` or an exponent so that they cannot be taken for integers. The rows on
    // both sides of a boundary fix where the exponent form starts: 9999999999999998.0 is written
    // out but 1e16 is not, and 1e-5 is written out but 1.5e-7 is not. In strings, controls, the
    // combining accent, the no-break space and the zero-width space are escaped, while visible
    // letters stay as they are. Lists and objects are named by kind without their contents.
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {5, "integer `5`"},
        {-2147483649LL, "integer `-2147483649`"},
        {7.0, "floating point `7.0`"},
        {-0.0, "floating point `-0.0`"},
        {0.25, "floating point `0.25`"},
        {1e20, "floating point `1e20`"},
        {1.5e-7, "floating point `1.5e-7`"},
        {1e-5, "floating point `0.00001`"},
        {123456789012345.6, "floating point `123456789012345.6`"},
        {1e16, "floating point `1e16`"},
        {9999999999999998.0, "floating point `9999999999999998.0`"},
        {18446744073709551616.0, "floating point `1.8446744073709552e19`"},
        {"7", "string \"7\""},
        {"a\"b\\c\t\r\n", "string \"a\\\"b\\\\c\\t\\r\\n\""},
        {std::string("\0\x1b\x7f", 3), "string \"\\0\\u{1b}\\u{7f}\""},
        {"é'", "string \"é'\""},
        {"e\xcc\x81\xc2\xa0\xe2\x80\x8b中", "string \"e\\u{301}\\u{a0}\\u{200b}中\""},
        {Value::array(), "sequence"},
        {Value::object(), "map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(c.value), c.text);
    }
}

TEST(JsonMessages, ListNamesInTheFixedForms) {
    const std::string_view one[] = {"id"};
    const std::string_view two[] = {"id", "lease"};
    const std::string_view three[] = {"id", "text", "paste"};
    // The wording depends on the number of known names: none, one, two joined by `or`, or a comma
    // list after `one of`.
    EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
    EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `id`");
    EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `id` or `lease`");
    EXPECT_EQ(unknown_field("x", three),
              "unknown field `x`, expected one of `id`, `text`, `paste`");
    EXPECT_EQ(unknown_variant("Close", two), "unknown variant `Close`, expected `id` or `lease`");
}

TEST(JsonTypedReading, RefusesWrongTypesAndWidths) {
    EXPECT_EQ(read_u64(Value(7)), 7u);
    // An integer outside the range is an invalid value; any other kind is an invalid type. That is
    // why 7.0 is refused by type below although it is whole.
    EXPECT_EQ(read_u64(Value(-1)).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_u64(Value(7.0)).error(), "invalid type: floating point `7.0`, expected u64");
    EXPECT_EQ(read_u64(Value("7")).error(), "invalid type: string \"7\", expected u64");
    EXPECT_EQ(read_u32(Value(4294967295u)), 4294967295u);
    // 2^32 is the first value too wide for 32 bits, right after the accepted 4294967295.
    EXPECT_EQ(read_u32(Value(4294967296u)).error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_i32(Value(-2147483648LL)), -2147483648LL);
    EXPECT_EQ(read_i32(Value(-2147483649LL)).error(),
              "invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(read_i32(Value(2147483648LL)).error(),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(read_u8(Value(256)).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_usize(Value(nullptr)).error(), "invalid type: null, expected usize");
    EXPECT_EQ(read_bool(Value(nullptr)).error(), "invalid type: null, expected a boolean");
    EXPECT_EQ(read_string(Value(Array{})).error(), "invalid type: sequence, expected a string");
    // Integers are accepted where a double is wanted, though not the other way round.
    EXPECT_EQ(read_f64(Value(3)), 3.0);
    EXPECT_EQ(read_f64(Value(-3)), -3.0);
    const auto bytes = [](const Value& v) { return read_list<std::uint8_t>(v, read_u8); };
    EXPECT_EQ(bytes(*parse("[27,91,65]")), (std::vector<std::uint8_t>{27, 91, 65}));
    EXPECT_EQ(bytes(*parse("[]")), std::vector<std::uint8_t>{});
    // The first bad element decides the error: 256 is reported and the string after it is not.
    EXPECT_EQ(bytes(*parse("[1,256,\"x\"]")).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(bytes(Value("ab")).error(), "invalid type: string \"ab\", expected a sequence");
}

struct Status {
    std::string text;
    std::string tone;
    std::optional<std::uint64_t> expires;
};

// The order matters twice: it is the order of the positional form, and the index of a field here
// is the `i` that `read_status` switches on. Reordering the rows without the switch would put
// values into the wrong members.
const Field status_fields[] = {
    {"text", Presence::Required}, {"tone", Presence::Required}, {"expires", Presence::Optional}};
const RecordShape status_shape{"struct Status", status_fields};

// Reads a `Status` from either form of the record. The text must be valid JSON, because the parse
// result is dereferenced unchecked; the faults returned here are those of shape and type.
std::expected<Status, std::string> read_status(std::string_view text) {
    Status s;
    const auto fault = read_record(*parse(text), status_shape, [&](std::size_t i, const Value& v) {
        std::optional<std::string> error;
        // Works for results of any value type: success moves the value into its member, failure
        // leaves the member alone and hands the message to `read_record` through `error`.
        const auto take = [&](auto result, auto& into) {
            if (result)
                into = std::move(*result);
            else
                error = result.error();
        };
        switch (i) {
        case 0: take(read_string(v), s.text); break;
        case 1: take(read_string(v), s.tone); break;
        default:
            // Index 2, `expires`, lands here. A null is accepted and leaves it empty, so
            // `"expires":null` decodes just like an absent field.
            take(read_optional<std::uint64_t>(v, [](const Value& x) { return read_u64(x); }),
                 s.expires);
        }
        return error;
    });
    // A fault discards `s`, which may be partly filled by then.
    if (fault) return std::unexpected(*fault);
    return s;
}

TEST(JsonRecords, BindObjectAndPositionalForms) {
    struct Case {
        const char* text;
        const char* error;  // null: decodes
    };
    // Faults come in document order: with `x` first the unknown name is reported, with the bad
    // `text` first its type is. A repeated name is refused before its second value is read, so the
    // 5 in that row draws no type error. Missing fields are named in shape order, hence `text` for
    // `{}`. An object may omit the optional `expires`, but a list must hold a null in its place:
    // two elements are too few.
    const Case cases[] = {
        {R"({"text":"a","tone":"info"})", nullptr},
        {R"({"tone":"info","expires":null,"text":"a"})", nullptr},
        {R"(["a","info",5])", nullptr},
        {R"(["a","info",null])", nullptr},
        {R"({"text":"a"})", "missing field `tone`"},
        {R"({})", "missing field `text`"},
        {R"({"x":1})", "unknown field `x`, expected one of `text`, `tone`, `expires`"},
        {R"({"x":1,"text":5})", "unknown field `x`, expected one of `text`, `tone`, `expires`"},
        {R"({"text":5,"x":1})", "invalid type: integer `5`, expected a string"},
        {R"({"text":"a","text":5})", "duplicate field `text`"},
        {R"({"text":"a","tone":"i","expires":-1})", "invalid value: integer `-1`, expected u64"},
        {R"(["a","info"])", "invalid length 2, expected struct Status with 3 elements"},
        {R"([])", "invalid length 0, expected struct Status with 3 elements"},
        {R"(["a","info",1,2])", "invalid length 4, expected 3 elements in sequence"},
        {R"("a")", "invalid type: string \"a\", expected struct Status"},
        {R"(null)", "invalid type: null, expected struct Status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto s = read_status(c.text);
        if (!c.error) {
            ASSERT_TRUE(s) << s.error();
            // Each decodable row gives `text` as `a`, in whatever order or form, so one check
            // serves them all.
            EXPECT_EQ(s->text, "a");
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.error);
    }
}

TEST(JsonRecords, LeavesDefaultedFieldsOffTheEnd) {
    const Field fields[] = {{"a", Presence::Required}, {"b", Presence::Defaulted}};
    const RecordShape shape{"struct variant Request::X", fields};
    // Accepts any value, so the errors below can come just from the number of elements.
    const auto ignore = [](std::size_t, const Value&) { return std::optional<std::string>{}; };
    // A defaulted field may be left off the end of a list, unlike an optional one; the required
    // `a` may not.
    EXPECT_EQ(read_record(*parse("[1]"), shape, ignore), std::nullopt);
    EXPECT_EQ(read_record(*parse("[]"), shape, ignore),
              "invalid length 0, expected struct variant Request::X with 2 elements");
    const Field one[] = {{"id", Presence::Required}};
    // A list that is too long is told the plain count, one that is too short also the name of the
    // shape. One element takes the singular, zero the plural.
    EXPECT_EQ(read_record(*parse("[1,2]"), RecordShape{"struct Y", one}, ignore),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(read_record(*parse("[]"), RecordShape{"struct Y", one}, ignore),
              "invalid length 0, expected struct Y with 1 element");
    EXPECT_EQ(read_record(*parse("[1]"), RecordShape{"struct Z", {}}, ignore),
              "invalid length 1, expected 0 elements in sequence");
}

TEST(JsonWriter, WritesCompactlyWithEscapedControls) {
    Value v;
    v.set("b", "x\"\\\n\x01\x7f é");
    v.set("a", Array{1, -2, 0.5, true, nullptr});
    v.set("c", Value::object());
    // Setting a key again replaces its value but keeps its place, so `b` is still written first.
    v.set("b", "tab\there");
    EXPECT_EQ(write(v), R"({"b":"tab\there","a":[1,-2,0.5,true,null],"c":{}})");
    EXPECT_EQ(write(v, KeyOrder::Sorted), R"({"a":[1,-2,0.5,true,null],"b":"tab\there","c":{}})");
    EXPECT_EQ(write(Value("\x01\x1f\x7f\b\f\r é")), "\"\\u0001\\u001f\x7f\\b\\f\\r é\"");
    // The literal is split because `b` is a hex digit and would be read as part of `\xff`. The
    // invalid byte is written as U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(write(Value(std::string("a\xff"
                                      "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
    // JSON has no notation for NaN, so null stands in.
    EXPECT_EQ(write(Value(std::nan(""))), "null");
    EXPECT_EQ(write(Value(1e20)), "1e20");
    EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// Plain text is copied eight bytes at a time: a byte that needs more is found wherever it sits
// in such a block, and only that byte is treated.
TEST(JsonWriter, EscapesAByteAtEveryPositionOfALongText) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {"\x1f", "\\u001f"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x7f", "\x7f"},
        {" ", " "},
        {"~", "~"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xff", "\xEF\xBF\xBD"},
    };
    for (const auto& [byte, escaped] : cases) {
        // With 20 filler bytes around it, the tested byte visits all eight offsets of a block, the
        // very start and the very end.
        for (std::size_t at = 0; at <= 20; ++at) {
            const std::string text = std::string(at, 'a') + byte + std::string(20 - at, 'b');
            const std::string expected =
                '"' + std::string(at, 'a') + escaped + std::string(20 - at, 'b') + '"';
            EXPECT_EQ(write(Value(text)), expected) << "at " << at;
        }
    }
}

// Byte order puts `Z` (0x5A) before `_` (0x5F) before `z` (0x7A). Sorting also reaches objects
// inside lists.
TEST(JsonWriter, SortsNestedObjectsByBytes) {
    const auto v = parse(R"({"z":{"b":1,"a":2},"_":[{"y":0,"x":0}],"Z":3})");
    EXPECT_EQ(write(*v, KeyOrder::Sorted), R"({"Z":3,"_":[{"x":0,"y":0}],"z":{"a":2,"b":1}})");
}

TEST(JsonWriter, StreamsKeysInTheGivenOrder) {
    std::string out;
    // The writer appends to `out`, so the string must outlive it.
    Writer w(out);
    w.begin_object().key("version").number(1).key("ok").boolean(true);
    w.key("data").begin_object().key("list").begin_array().number(-1.5).string("s").null();
    // `raw` inserts ready-made JSON unchanged as the member's value; the writer still places the
    // commas and colons around it.
    w.begin_object().end_object().end_array().key("raw").raw("{\"k\":1}").end_object();
    w.end_object();
    EXPECT_EQ(out, R"({"version":1,"ok":true,"data":{"list":[-1.5,"s",null,{}],"raw":{"k":1}}})");
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
    const char* text =
        R"({"a":[1,-9223372036854775808,18446744073709551615,0.1,-0.0,1.5e-7],"s":"\u0000\n😀\"","o":{"":null}})";
    const auto v = parse(text);
    ASSERT_TRUE(v);
    const std::string written = write(*v);
    // Values are compared and not texts, since the writer may choose another spelling for the same
    // value. The integer limits show that no number passes through a double on the way.
    EXPECT_EQ(parse(written), v);
}

}  // namespace
}  // namespace ombrix::json
