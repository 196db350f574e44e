// The compact cell scanner: what it reads, and every kind of reply it gives up on.
#include "app/bridge/CellScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::app {
namespace {

// Wraps `cells` in an otherwise complete reply envelope. `before` is pasted between "rows" and
// "title", so it must be empty or a whole member with its trailing comma. Neither argument is
// escaped or checked, which lets the tests pass in broken JSON.
std::string reply(const std::string& cells, const std::string& before = "") {
    return R"({"version":1,"ok":true,"data":{"changed":true,"revision":1,"cols":2,"rows":1,)" +
           before + R"("title":"t","cells":)" + cells + R"(,"lines":[" "]}})";
}

TEST(CellScanner, SplitsTheCellsOutOfTheReply) {
    const auto split = CellScanner::split(
        reply(R"([[0,0,"a",16777215,0,1], [ 0 , 1 , "b" , 0 , 0 , 32 , null , 7 ]])"));
    ASSERT_TRUE(split);
    // The first half is the reply with its cell array cut down to "[]" and every other byte kept,
    // so the rest can still go to the ordinary JSON parser.
    EXPECT_EQ(split->first, reply("[]"));
    ASSERT_EQ(split->second.size(), 2u);
    const Cell& a = split->second[0];
    // Flag value 1 reads as bold, and this cell stops after its flags, so the underline colour and
    // link stay absent. The second cell fills both places: null for the colour, then link 7.
    EXPECT_TRUE(a.bold && a.isPrintableASCII);
    EXPECT_EQ(a.fg, CellColor::rgb(0xFFFFFF));
    EXPECT_EQ(a.ucolor, std::nullopt);
    EXPECT_EQ(a.link, std::nullopt);
    EXPECT_EQ(split->second[1].strike, true);
    EXPECT_EQ(split->second[1].link, 7);

    struct Case {
        const char* cells;
        Cell expected;
    };
    const auto make = [](std::string text, std::uint32_t fg, std::uint16_t flags,
                         std::optional<CellColor> ucolor = std::nullopt) {
        return Cell::make(0, 0, std::move(text), CellColor::rgb(fg), CellColor::rgb(0), flags,
                          ucolor, std::nullopt);
    };
    // Each row isolates one reading rule. 4278190080 is 0xFF000000, and only the low 24 bits
    // count, so it equals colour 0. The surrogate pair becomes one character, and -0 is accepted
    // as row 0.
    const Case cases[] = {
        {R"([[0,0,"a",0,0,0]])", make("a", 0, 0)},
        {R"([[0,0,"a",0,0,512]])", make("a", 0, 512)},
        {R"([[0,0,"\u00e9",0,0,0]])", make("\u00e9", 0, 0)},
        {R"([[0,0,"\ud83d\ude00",0,0,0]])", make("\U0001F600", 0, 0)},
        {R"([[0,0,"a",4278190080,0,0]])", make("a", 0, 0)},
        {R"([[0,0,"\"\\\/\b\f\n\r\t",0,0,0]])", make("\"\\/\b\f\n\r\t", 0, 0)},
        {R"([[-0,0,"a",0,0,0,3]])", make("a", 0, 0, CellColor::rgb(3))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cells);
        const auto one = CellScanner::split(reply(c.cells));
        ASSERT_TRUE(one);
        ASSERT_EQ(one->second.size(), 1u);
        EXPECT_EQ(one->second[0], c.expected);
    }
    // Whitespace inside an empty array is dropped too, so both spellings leave the same head.
    for (const char* empty : {"[]", "[ \n ]"}) {
        const auto none = CellScanner::split(reply(empty));
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->second.empty());
        EXPECT_EQ(none->first, reply("[]"));
    }
}

TEST(CellScanner, GivesUpOnAnythingUnexpected) {
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    const std::string deep129 = std::string(129, '[') + std::string(129, ']');
    // 128 nested arrays still pass, which shows that the first case below is refused for its one
    // extra level and not for the unknown member.
    EXPECT_TRUE(CellScanner::split(reply("[]", R"("deep":)" + deep128 + ",")));
    // The limits are tighter than JSON's: a 19-digit integer is refused although it fits 64 bits,
    // and flags stop at 65535. An eighth element may not be null, while a null seventh followed by
    // a link is read above. The case cut to 60 characters ends inside the "cols" key, before any
    // cell.
    for (const std::string& bad : {
             reply("[]", R"("deep":)" + deep129 + ","),
             reply(R"([{"row":0}])"),
             reply(R"([[0.5,0,"a",0,0,0]])"),
             reply(R"([[1e2,0,"a",0,0,0]])"),
             reply(R"([[01,0,"a",0,0,0]])"),
             reply(R"([[1234567890123456789,0,"a",0,0,0]])"),
             reply(R"([[0,0,"a",0,0,65536]])"),
             reply(R"([[0,0,"a",-1,0,0]])"),
             reply(R"([[0,0,"\ud83d",0,0,0]])"),
             reply(R"([[0,0,"\ude00",0,0,0]])"),
             reply(R"([[0,0,"\q",0,0,0]])"),
             reply("[[0,0,\"\xc3\",0,0,0]]"),
             reply(R"([[0,0,"a",0,0,0,null,null]])"),
             std::string(R"({"version":1,"ok":true})"),
             reply(R"([[0,0,"a",0,0,0])").substr(0, 60),
             std::string(),
         }) {
        SCOPED_TRACE(bad.substr(0, 80));
        EXPECT_FALSE(CellScanner::split(bad));
    }
}

}  // namespace
}  // namespace ombrix::app
