/*
 * Pins down how JSON text becomes a value, which typed reads accept that value, and the exact
 * bytes the writer gives back. Tables run many inputs through the same calls, with SCOPED_TRACE
 * naming the row that failed. Error sentences are compared word for word, so a change of wording
 * in the reader must be made here too. The writer's output is also read back, which ties the two
 * halves together.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/base/app_json.h"

namespace {

using namespace ombrix;
using app_json::Value;

// Each row gives the answer of all four readers for one text; an empty optional means that the
// reader refuses the value without throwing. Booleans and numbers do not convert into each other,
// and a string of digits is not a number.
TEST(AppJson, TypedReadsFollowTheStrictRules) {
    // An integer is judged by its value, not its spelling: 1.0 and 1e2 read as 1 and 100, while
    // 2.5 is left to the double reader. 18446744073709551615 is the uint64 maximum, so it fits
    // that type but not int64; one more fits neither and still reads as a double.
    // -9223372036854775808 is the int64 minimum, and -1e19 lies below it.
    struct Case {
        const char* text;
        std::optional<bool> boolean;
        std::optional<std::int64_t> signed64;
        std::optional<std::uint64_t> unsigned64;
        std::optional<double> number;
    } cases[] = {
        {"true", true, {}, {}, {}},
        {"false", false, {}, {}, {}},
        {"1", {}, 1, 1, 1.0},
        {"2.5", {}, {}, {}, 2.5},
        {"-1", {}, -1, {}, -1.0},
        {"1.0", {}, 1, 1, 1.0},
        {"1e2", {}, 100, 100, 100.0},
        {"18446744073709551615",
         {},
         {},
         std::numeric_limits<std::uint64_t>::max(),
         18446744073709551615.0},
        {"18446744073709551616", {}, {}, {}, 18446744073709551616.0},
        {"-9223372036854775808",
         {},
         std::numeric_limits<std::int64_t>::min(),
         {},
         -9223372036854775808.0},
        {"-1e19", {}, {}, {}, -1e19},
        {"\"1\"", {}, {}, {}, {}},
        {"null", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Value v = app_json::parse(c.text);
        EXPECT_EQ(app_json::asBool(v), c.boolean);
        EXPECT_EQ(app_json::asInteger<std::int64_t>(v), c.signed64);
        EXPECT_EQ(app_json::asInteger<std::uint64_t>(v), c.unsigned64);
        EXPECT_EQ(app_json::asDouble(v), c.number);
    }
    // The range follows the requested type: 255 is the last value a uint8 holds, and 256 gives
    // nothing instead of wrapping to 0.
    EXPECT_EQ(app_json::asInteger<std::uint8_t>(app_json::parse("255")), 255);
    EXPECT_EQ(app_json::asInteger<std::uint8_t>(app_json::parse("256")), std::nullopt);
    EXPECT_EQ(app_json::asInteger<std::uint32_t>(app_json::parse("4294967295.0")), 4294967295u);
}

TEST(AppJson, NestingPastTheLimitIsRefused) {
    // Gives `depth` opening brackets and as many closing ones, so nested(2) is [[]].
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The limit is inclusive: 512 levels pass and the 513th is refused.
    EXPECT_NO_THROW((void)app_json::parse(nested(512)));
    try {
        (void)app_json::parse(nested(513));
        FAIL() << "513 levels were accepted";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.message(), "The JSON data is nested more than 512 levels deep.");
    }
    // Brackets inside strings do not nest.
    EXPECT_NO_THROW((void)app_json::parse("\"" + std::string(600, '[') + "\\\"\""));

    // The empty array is one level and the loop wraps it 512 times, which makes 513. The writer
    // refuses that depth with Error.
    Value deep = Value::array();
    for (int i = 0; i < 512; ++i) deep = Value::array({deep});
    EXPECT_THROW((void)app_json::write(deep), Error);
}

TEST(AppJson, BadTextGivesOurSentenceNeverTheLibrarys) {
    // Covers broken syntax, an invalid UTF-8 byte, a number too large for a double (1e400) and
    // text after a complete value. They share one sentence, so a caller cannot tell them apart by
    // the message.
    for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "\"\xFF\"", "1e400", "tru", "[1] x"}) {
        SCOPED_TRACE(text);
        try {
            (void)app_json::parse(text);
            FAIL() << "accepted";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.message(), "The data is not valid JSON.");
        }
    }
    // White space around the value is allowed. A bare number is a whole document by default, but
    // TypeLevel checks differ: with TopLevel::Container, 7 is refused and [] passes.
    EXPECT_NO_THROW((void)app_json::parse(" {\"a\":1} \n"));
    EXPECT_NO_THROW((void)app_json::parse("7"));
    EXPECT_THROW((void)app_json::parse("7", app_json::TopLevel::Container), DecodingError);
    EXPECT_NO_THROW((void)app_json::parse("[]", app_json::TopLevel::Container));
}

TEST(AppJson, MembersNameTheKeyThatFailed) {
    // The members are chosen to fail in different ways: 300 is an integer too large for a uint8,
    // "b" is a number and not a Boolean, and "list" has one element that is not a string.
    const Value object =
        app_json::parse(R"({"n":300,"s":"x","b":1,"list":["a",2],"none":null,"names":["a","b"]})");
    EXPECT_EQ(app_json::member<std::string>(object, "s"), "x");
    EXPECT_EQ(app_json::member<std::vector<std::string>>(object, "names"),
              (std::vector<std::string>{"a", "b"}));
    // An optional read gives nothing for a null and for an absent key alike. A required read of
    // either throws, with the same "has no value" sentence.
    EXPECT_EQ(app_json::optionalMember<int>(object, "none"), std::nullopt);
    EXPECT_EQ(app_json::optionalMember<int>(object, "absent"), std::nullopt);
    EXPECT_EQ(app_json::member<std::uint16_t>(object, "n"), 300);
    struct Case {
        // Each read sits in a callable because the type it asks for changes from row to row, while
        // the loop handles them all in one way.
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {[&] { (void)app_json::member<std::uint8_t>(object, "n"); },
         "The value for the key \"n\" is not an integer in range."},
        {[&] { (void)app_json::member<bool>(object, "b"); },
         "The value for the key \"b\" is not a Boolean."},
        {[&] { (void)app_json::member<std::vector<std::string>>(object, "list"); },
         "The value for the key \"list\" is not an array of the expected values."},
        {[&] { (void)app_json::member<std::string>(object, "none"); },
         "The JSON data has no value for the key \"none\"."},
        {[&] { (void)app_json::member<std::string>(object, "absent"); },
         "The JSON data has no value for the key \"absent\"."},
        {[&] { (void)app_json::member<std::string>(Value::array(), "s"); },
         "The JSON value is not an object."},
        {[&] { (void)app_json::read<double>(Value("1")); }, "The JSON value is not a number."},
    };
    // The sentence names the key once an object has been searched for it. A read without a key, or
    // on a value that is not an object, speaks of the JSON value instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.read();
            FAIL() << "no error";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(AppJson, WriterBytes) {
    Value value = Value::object();
    value["version"] = 1;
    value["path"] = "/tmp/a b";
    // Mixes the kinds of escaping: the quote, backslash and short forms take two characters, the
    // control character 1 takes six, and DEL, U+00E9 and U+2028 are written as they are.
    value["text"] = "q\"b\\\x01\b\f\n\r\t\x7F\u00E9\u2028";
    // A double with a whole value loses its fraction, so 1.0 is written as 1. It reads back as an
    // integer, which still compares equal to the double in the check at the end.
    value["list"] = Value::array({true, nullptr, 2.5, -3, 1.0, 1e21});
    // Lies above the int64 maximum, so its digits survive only if it is held as unsigned.
    value["max"] = std::numeric_limits<std::uint64_t>::max();
    value["nested"] = {{"z", 1}, {"a", Value::object()}};
    EXPECT_EQ(app_json::write(value),
              R"({"version":1,"path":"/tmp/a b","text":"q\"b\\\u0001\b\f\n\r\t)"
              "\x7F\u00E9\u2028"
              R"(","list":[true,null,2.5,-3,1,1e+21],"max":18446744073709551615,)"
              R"("nested":{"z":1,"a":{}}})");
    // Sorting reaches nested objects too ("a" before "z"), while array elements keep their order.
    EXPECT_EQ(app_json::write(value, {.keys = app_json::KeyOrder::Sorted, .escapeSlashes = true}),
              R"({"list":[true,null,2.5,-3,1,1e+21],"max":18446744073709551615,)"
              R"("nested":{"a":{},"z":1},"path":"\/tmp\/a b","text":"q\"b\\\u0001\b\f\n\r\t)"
              "\x7F\u00E9\u2028"
              R"(","version":1})");
    // Code-point order: "Z" (U+005A) < "a" < "é" (U+00E9) < "𝑎" (U+1D44E).
    const Value keys = {{"\U0001D44E", 4}, {"\u00E9", 3}, {"a", 2}, {"Z", 1}};
    EXPECT_EQ(app_json::write(keys, {.keys = app_json::KeyOrder::Sorted}),
              "{\"Z\":1,\"a\":2,\"\u00E9\":3,\"\U0001D44E\":4}");
    // Reading what was written gives the value back.
    EXPECT_EQ(app_json::parse(app_json::write(value)), value);
}

TEST(AppJson, WriterRefusesWhatJSONCannotHold) {
    // JSON has no spelling for NaN or infinity, so the writer throws rather than putting null in
    // their place.
    EXPECT_THROW((void)app_json::write(Value(std::nan(""))), Error);
    EXPECT_THROW((void)app_json::write(Value(std::numeric_limits<double>::infinity())), Error);
    // 0xC3 opens a two-byte UTF-8 sequence that the string never completes.
    EXPECT_THROW((void)app_json::write(Value("\xC3")), Error);
}

}  // namespace
