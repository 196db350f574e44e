// The snapshot record and its cells, placements and block decoder; the merge of partial
// snapshots, carried events and the workspace frame check.
#include "app/bridge/Snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge/CellBlock.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/tests/SnapshotFixtures.h"

namespace ombrix::app {
namespace {

using testing::cellRecord;
using testing::snapshotJSON;

Snapshot decode(const std::string& json) {
    return Snapshot::decode(app_json::parse(json));
}

// Returns the message of what the action throws, or a fixed text when it succeeds, so both
// outcomes can be compared as strings.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// White on black without flags, so tests can vary the position and text alone.
Cell cellAt(std::int64_t row, std::int64_t col, std::string text = "x") {
    return Cell::make(row, col, std::move(text), CellColor::rgb(0xFFFFFF), CellColor::rgb(0), 0,
                      std::nullopt, std::nullopt);
}

TEST(SnapshotRecord, DecodingIsStrictAboutRequiredMembersAndRanges) {
    struct Case {
        std::string json;
        bool decodes;
    };
    std::string withoutCells = snapshotJSON();
    // The 11 characters replaced include the comma. The record on its own still requires the
    // "cells" array, even when a binary block of no cells is announced.
    withoutCells.replace(withoutCells.find(R"("cells":[],)"), 11,
                         R"("cells_binary":{"version":1,"count":0,"bytes":0},)");
    // An optional member may be null, and unknown members are ignored. The numbers probe the edges
    // of their types: 32 bits for the exit code and image id, 8 for the kitty flags, 64 for the
    // revision. A wrong type inside a nested record fails the whole snapshot.
    const Case cases[] = {
        {snapshotJSON(), true},
        {withoutCells, false},
        {snapshotJSON(R"(,"partial":null)"), true},
        {snapshotJSON(R"(,"exit_code":4294967295)"), true},
        {snapshotJSON(R"(,"exit_code":-1)"), false},
        {snapshotJSON(R"(,"exit_code":4294967296)"), false},
        {snapshotJSON(R"(,"kitty_flags":255)"), true},
        {snapshotJSON(R"(,"kitty_flags":256)"), false},
        {snapshotJSON(R"(,"links":null,"unknown":{"a":[1]})"), true},
        {snapshotJSON(R"(,"revision":18446744073709551616)"), false},
        {snapshotJSON(R"(,"images":[{"id":4294967296,"gen":0,"w":1,"h":1,"row":0,"col":0,)"
                      R"("cols":1,"rows":1,"z":0}])"),
         false},
        {snapshotJSON(R"(,"chrome":{"mark":9})"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.decodes) {
            EXPECT_NO_THROW((void)decode(c.json));
        } else {
            EXPECT_THROW((void)decode(c.json), DecodingError);
        }
    }
    EXPECT_FALSE(decode(snapshotJSON(R"(,"partial":false)")).isPartial());
    // An empty link table stays distinct from a missing one.
    EXPECT_EQ(decode(snapshotJSON(R"(,"links":[])")).links, std::vector<std::string>{});
    std::string badCell = snapshotJSON();
    // A number in the place of the cell's text; one bad cell fails the snapshot.
    badCell.replace(badCell.find(R"("cells":[])"), 10, R"("cells":[[0,0,5,0,0,0]])");
    EXPECT_THROW((void)decode(badCell), DecodingError);
}

TEST(SnapshotRecord, EncodingRoundTripsWithCompactCells) {
    std::string json = snapshotJSON(
        R"(,"links":["https://a.example"],"images":[{"id":3,"gen":18446744073709551615,"w":10,)"
        R"("h":5,"row":-1,"col":0,"cols":2,"rows":1,"z":-1,"sx":1,"dh":4}],"bell":true,)"
        R"("error":"gone","exit_code":3,"kitty_flags":1,"chrome":{"progress":0.5},)"
        R"("shell":{"ready":true,"last_command_id":2,"rejected":0,"untrusted":true},)"
        R"("control":{"owner":"human","agent":false,"audit_seq":1},"partial":true,"dirty":[1],)"
        R"("shift":1)");
    // Puts in a cell with named members, to show that encoding turns it into the compact array.
    json.replace(json.find(R"("cells":[])"), 10,
                 R"("cells":[{"row":1,"col":2,"text":"é","fg":[1,2,3],"bg":[4,5,6],"bold":true,)"
                 R"("italic":false,"underline":true,"selected":false,"wide":true,"ustyle":9,)"
                 R"("ucolor":[7,8,9],"link":0,"strike":true}])");
    const Snapshot s = decode(json);
    ASSERT_EQ(s.cells.size(), 1u);
    // The 8 in 9 does not fit the style's bits and is dropped, which leaves 1.
    EXPECT_EQ(s.cells[0].ustyle, 1);
    EXPECT_FALSE(s.cells[0].isPrintableASCII);
    // Colours are packed as red, green, blue: 1, 2, 3 gives 0x010203, or 66051. The flags add up
    // as bold 1, underline 4, wide 16, strike 32 and style 1 in the bits from 256, together 309.
    EXPECT_EQ(app_json::write(s.cells[0].encode()), R"([1,2,"é",66051,263430,309,460809,0])");
    EXPECT_EQ(Snapshot::decode(s.encode()), s);
    // The text comes from the lines, which are still blank, and not from the cell added above.
    EXPECT_EQ(s.text(), "    \n    ");
}

TEST(SnapshotCell, CompactAndKeyedForms) {
    const auto cell = [](const char* json) { return Cell::decode(app_json::parse(json)); };
    // The compact form is row, column, text, foreground, background and flags, optionally followed
    // by the underline colour and the link.
    const Cell bold = cell(R"([0,0,"a",16777215,0,1])");
    EXPECT_TRUE(bold.bold && bold.isPrintableASCII);
    EXPECT_EQ(bold.fg, CellColor::rgb(0xFFFFFF));
    EXPECT_EQ(bold.ucolor, std::nullopt);
    EXPECT_EQ(bold.link, std::nullopt);
    // The value is 0xFF000000; the bits above the three colour bytes are dropped, which leaves
    // black.
    EXPECT_EQ(cell(R"([0,0,"a",4278190080,0,0])").fg, CellColor::rgb(0));

    // The null holds the place of the underline colour so that the link stays the eighth element.
    // Encoding has to write it back for the same reason.
    const Cell linked = cell(R"([0,0,"a",0,0,32,null,7])");
    EXPECT_EQ(linked.strike, true);
    EXPECT_EQ(linked.link, 7);
    EXPECT_EQ(app_json::write(linked.encode()), R"([0,0,"a",0,0,32,null,7])");
    // Without its flag, strike is left unset rather than false, and so it stays out of a keyed
    // comparison with false.
    EXPECT_EQ(cell(R"([0,0,"a",0,0,0])").strike, std::nullopt);
    // The underline style sits from bit 8 up, so 512 is style 2.
    EXPECT_EQ(cell(R"([0,0,"a",0,0,512])").ustyle, 2);
    // An unknown flag within 16 bits is dropped, so the cells compare equal. A value that needs a
    // 17th bit, like 65536 below, is refused.
    EXPECT_EQ(cell(R"([0,0,"a",0,0,2048])"), cell(R"([0,0,"a",0,0,0])"));
    // Null may stand for the underline colour but not for the link.
    EXPECT_THROW((void)cell(R"([0,0,"a",0,0,0,null,null])"), DecodingError);
    EXPECT_THROW((void)cell(R"([0,0,"a",0,0,65536])"), DecodingError);
    EXPECT_THROW((void)cell(R"("a")"), DecodingError);
    // The keyed form must name "wide" as well; it is the one member left out here.
    EXPECT_THROW((void)cell(R"({"row":0,"col":0,"text":"a","fg":[0,0,0],"bg":[0,0,0],)"
                            R"("bold":true,"italic":false,"underline":false,"selected":false})"),
                 DecodingError);
    // Colours of any length are accepted at this stage and their count is kept. The workspace
    // frame check below is what refuses a count of four.
    const Cell keyed = cell(R"({"row":0,"col":0,"text":"~","fg":[0,0,0,9],"bg":[1],"bold":false,)"
                            R"("italic":false,"underline":false,"selected":false,"wide":false})");
    EXPECT_TRUE(keyed.isPrintableASCII);
    EXPECT_EQ(keyed.strike, std::nullopt);
    EXPECT_FALSE(keyed.search || keyed.activeSearch);
    EXPECT_EQ(keyed.fg.count, 4);
    // None of these qualifies: no character, the delete character just after "~", and two
    // characters.
    for (const char* text : {R"("")", R"("\u007f")", R"("ab")"}) {
        EXPECT_FALSE(cell((std::string("[0,0,") + text + ",0,0,0]").c_str()).isPrintableASCII)
            << text;
    }

    // 825 is bold 1, selected 8, wide 16, strike 32 and underline style 3 (768). Clearing the
    // selection must take away the 8 and leave the rest.
    const Cell selected = cell(R"([0,0,"a",0,0,825])");
    const Cell cleared = selected.clearingSelection();
    EXPECT_FALSE(cleared.selected);
    EXPECT_TRUE(cleared.bold && cleared.wide && cleared.strike == true && cleared.ustyle == 3);
}

TEST(SnapshotCellBlock, DecodesWholeBlocksOnly) {
    const auto one = CellBlock::decode(cellRecord(2, 5, 3, 0, "A"), 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], Cell::make(2, 5, "A", CellColor::rgb(0xFFFFFF), CellColor::rgb(0), 3,
                                 std::nullopt, std::nullopt));
    // Extension value 3 announces both optional parts: three bytes of underline colour, then four
    // of link with the lowest byte first. With the 15 fixed bytes, the length and "A" that makes
    // 24.
    const auto full = cellRecord(2, 5, 3, 3, "A", {1, 2, 3, 9, 0, 0, 0});
    EXPECT_EQ(full.size(), 24u);
    EXPECT_EQ(CellBlock::decode(full, 1)[0].link, 9);
    EXPECT_EQ(CellBlock::decode(full, 1)[0].ucolor, CellColor::rgb(0x010203));
    // The highest flag bit has no meaning here and is dropped, not refused.
    EXPECT_EQ(CellBlock::decode(cellRecord(0, 0, 0x8000, 0, "A"), 1)[0].flags(), 0);
    // The length byte counts bytes, so this one character is announced as 2.
    EXPECT_EQ(CellBlock::decode(cellRecord(0, 0, 0x0300, 0, "\xc3\xa9"), 1)[0].ustyle, 3);
    EXPECT_TRUE(CellBlock::decode({}, 0).empty());

    // A record without text is 16 bytes, the shortest possible; one more byte must not be passed
    // over.
    std::vector<std::uint8_t> trailing = cellRecord(0, 0, 0, 0, "");
    trailing.push_back(0);
    // One byte less than two of the shortest records need, so a count of 2 cannot be met.
    std::vector<std::uint8_t> thirtyOne(31, 0);
    // In order: an unknown extension bit, too few bytes for the count, a byte left over, a byte
    // when no cells are announced, broken UTF-8, a negative count, and a link cut to two bytes. In
    // the last the link swallows the length and the text, and nothing is left to read the length
    // from.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::int64_t>> refused = {
        {cellRecord(0, 0, 0, 4, "A"), 1},
        {thirtyOne, 2},
        {trailing, 1},
        {std::vector<std::uint8_t>{0}, 0},
        {cellRecord(0, 0, 0, 0, "\xc3"), 1},
        {cellRecord(0, 0, 0, 0, "A"), -1},
        {cellRecord(0, 0, 0, 2, "A", {1, 0}), 1},
    };
    for (const auto& [block, count] : refused) {
        SCOPED_TRACE(block.size());
        EXPECT_THROW((void)CellBlock::decode(block, count), CellBlock::Invalid);
    }
}

TEST(SnapshotImages, SourceRectClampsToTheImage) {
    struct Case {
        std::optional<std::int64_t> sx, sw;
        ImagePlacement::Rect rect;
    };
    // The image is 100 wide. The start is held within 0 to 100, so 150 leaves a width of 0. A
    // missing or zero width means the rest of the image, and 500 from column 10 is cut to 90.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {0, 0, 100, 50}},
        {-5, std::nullopt, {0, 0, 100, 50}},
        {150, std::nullopt, {100, 0, 0, 50}},
        {10, 0, {10, 0, 90, 50}},
        {10, 500, {10, 0, 90, 50}},
        {10, 40, {10, 0, 40, 50}},
    };
    for (const Case& c : cases) {
        ImagePlacement p{.id = 1, .w = 100, .h = 50, .cols = 1, .rows = 1};
        p.sx = c.sx;
        p.sw = c.sw;
        EXPECT_EQ(p.sourceRect(), c.rect);
    }
    ImagePlacement a{.id = 1, .w = 1, .h = 1}, b = a;
    b.sx = 0;
    // Both placements show the same part of the image, but a missing start and a start of 0 remain
    // different records.
    EXPECT_NE(a, b);
    EXPECT_THROW((void)Cursor::decode(app_json::parse(R"({"row":-1,"col":0})")), DecodingError);
    // A row above the screen is valid, while visibility is required.
    EXPECT_EQ(Cursor::decode(app_json::parse(R"({"row":-1,"col":0,"visible":true})")).row, -1);
}

/// A base of `rows` rows of 3 columns, each row's line its number and one cell per column.
Snapshot base(int rows) {
    Snapshot s = decode(snapshotJSON("", 3, rows));
    for (int r = 0; r < rows; ++r) {
        s.lines[static_cast<std::size_t>(r)] = "b" + std::to_string(r);
        for (int c = 0; c < 3; ++c) s.cells.push_back(cellAt(r, c, std::to_string(r)));
    }
    // Set here and left out of the deltas, so a merge shows whether it keeps what the delta does
    // not mention.
    s.animating = true;
    return s;
}

// Builds a partial snapshot with one line and one cell in column 1 for each dirty row. Lines
// follow the order of the dirty list, cells the order of rows.
Snapshot delta(int rows, std::vector<std::int64_t> dirty, std::optional<std::int64_t> shift = {}) {
    Snapshot p = decode(snapshotJSON("", 3, rows));
    p.partial = true;
    p.lines.clear();
    for (const auto d : dirty) p.lines.push_back("p" + std::to_string(d));
    for (const auto d : std::vector<std::int64_t>(dirty)) p.cells.push_back(cellAt(d, 1, "P"));
    std::sort(p.cells.begin(), p.cells.end(),
              [](const Cell& a, const Cell& b) { return a.row < b.row; });
    // A row listed twice would give two equal cells; the sort has put them side by side, and one
    // is removed.
    p.cells.erase(std::unique(p.cells.begin(), p.cells.end()), p.cells.end());
    // Moved only now, because the loops above still read the list.
    p.dirty = std::move(dirty);
    p.shift = shift;
    // One above the fixture's 7, so the source of a merged revision can be told.
    p.revision = 8;
    return p;
}

TEST(SnapshotMerge, RefusesWhatDoesNotFit) {
    const Snapshot b = base(24);
    Snapshot shortBase = b;
    shortBase.lines.pop_back();
    Snapshot extraLine = delta(24, {1});
    extraLine.lines.push_back("x");
    Snapshot otherSize = delta(24, {1});
    otherSize.cols = 4;
    // A missing dirty list is refused, whereas an empty one without a shift merges, as the next
    // test shows.
    Snapshot noDirty = delta(24, {});
    noDirty.dirty.reset();
    // A shift of zero is refused rather than treated as no shift.
    EXPECT_FALSE(b.applying(delta(24, {}, 0)));
    // Scrolling by 2 exposes rows 22 and 23, and both must be listed as dirty; row 23 is missing.
    EXPECT_FALSE(b.applying(delta(24, {22}, 2)));
    EXPECT_FALSE(b.applying(delta(24, {24})));
    EXPECT_FALSE(b.applying(delta(24, {-1})));
    // A shift must leave some row of the base in place, so it has to be smaller than the 24 rows.
    // The single-row case at the end breaks the same rule.
    EXPECT_FALSE(b.applying(delta(24, {0, 23}, 24)));
    EXPECT_FALSE(shortBase.applying(delta(24, {1})));
    EXPECT_FALSE(b.applying(extraLine));
    EXPECT_FALSE(b.applying(otherSize));
    EXPECT_FALSE(b.applying(noDirty));
    EXPECT_FALSE(base(1).applying(delta(1, {0}, 1)));
}

TEST(SnapshotMerge, MergesRowsShiftsAndKeepsOrder) {
    const Snapshot b = base(24);
    // No row changes, but the merge still takes the new revision.
    const auto none = b.applying(delta(24, {}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->cells, b.cells);
    EXPECT_EQ(none->lines, b.lines);
    EXPECT_EQ(none->revision, 8u);
    EXPECT_EQ(none->animating, true);

    // The dirty rows are given in reverse, so each line must be matched through the list and not
    // by its position.
    const auto shifted = b.applying(delta(24, {23, 22}, 2));
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->lines[0], "b2");
    EXPECT_EQ(shifted->lines[21], "b23");
    EXPECT_EQ(shifted->lines[22], "p22");
    EXPECT_EQ(shifted->lines[23], "p23");
    // The moved cell keeps its text "2" and gets the new row 0.
    EXPECT_EQ(shifted->cells[0], cellAt(0, 0, "2"));
    // 22 rows kept from the base with 3 cells each, and one cell for each of the two dirty rows:
    // 68.
    EXPECT_EQ(shifted->cells.size(), 22u * 3 + 2);
    EXPECT_EQ(shifted->cells.back(), cellAt(23, 1, "P"));

    // Row 5 is listed twice with different lines; the later one wins.
    Snapshot twice = delta(24, {5, 5});
    twice.lines = {"first", "second"};
    Snapshot stray = twice;
    // Row 9 is not dirty, so this cell must be ignored and the base's cell kept.
    stray.cells.push_back(cellAt(9, 0, "S"));
    stray.animating = false;
    const auto merged = b.applying(stray);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->lines[5], "second");
    // A value given by the delta replaces the base's, even when it is false.
    EXPECT_EQ(merged->animating, false);
    // The index is where a row's cells begin, so the difference is the number of cells in row 5.
    // The delta's one cell has replaced all three of the base's.
    EXPECT_EQ(Snapshot::cellIndex(merged->cells, 6) - Snapshot::cellIndex(merged->cells, 5), 1u);
    EXPECT_EQ(merged->cells[Snapshot::cellIndex(merged->cells, 9)], cellAt(9, 0, "9"));
    // Strictly increasing positions rule out duplicates as well as disorder; the row lookup
    // depends on sorted cells.
    for (std::size_t i = 1; i < merged->cells.size(); ++i) {
        const auto& [p, q] = std::pair(merged->cells[i - 1], merged->cells[i]);
        EXPECT_LT(p.row * 3 + p.col, q.row * 3 + q.col);
    }

    const Snapshot withBell = b.carrying(false, {"a"});
    // Carrying no bell leaves the member unset instead of writing false.
    EXPECT_EQ(withBell.bell, std::nullopt);
    Snapshot own = b;
    own.clipboard = {"own"};
    // Held events are older, so they go in front of the snapshot's own.
    EXPECT_EQ(own.carrying(true, {"held"}).clipboard, (std::vector<std::string>{"held", "own"}));
    EXPECT_EQ(own.carrying(true, {}).bell, true);

    Snapshot marks = b;
    // No cell is selected, so clearing the marks must leave the cell storage where it is.
    const Cell* before = marks.cells.data();
    marks.clearSelectionMarks();
    EXPECT_EQ(marks.cells.data(), before);
}

TEST(SnapshotMerge, WorkspaceFrameBounds) {
    // Applies one change to a fresh, valid frame and returns the message of the check. Changing
    // the decoded record gets past the decoder, so the frame check is tested by itself.
    const auto check = [](const std::function<void(Snapshot&)>& change, int cols = 4,
                          int rows = 2) {
        Snapshot s = decode(snapshotJSON("", cols, rows));
        change(s);
        return failure([&] { s.validateWorkspaceFrame(); });
    };
    const std::string ok = "(no failure)", frame = "Invalid workspace screen snapshot.";
    const auto nothing = [](Snapshot&) {};
    // Width and area are limited separately: 512 columns pass and 513 do not, and 128 by 256,
    // which is 32768 cells, passes while 129 by 256 does not.
    EXPECT_EQ(check(nothing, 512, 1), ok);
    EXPECT_EQ(check(nothing, 513, 1), frame);
    EXPECT_EQ(check(nothing, 128, 256), ok);
    EXPECT_EQ(check(nothing, 129, 256), frame);
    EXPECT_EQ(check([](Snapshot& s) { s.history = s.offset = 20000; }), ok);
    // The offset goes one line past the history.
    EXPECT_EQ(check([](Snapshot& s) { s.history = 20000, s.offset = 20001; }), frame);
    EXPECT_EQ(check([](Snapshot& s) { s.cursor.row = -256; }), ok);
    EXPECT_EQ(check([](Snapshot& s) { s.cursor.row = -257; }), frame);
    // Columns count from 0, so 4 is just outside a grid of 4. Rows are looser and may go down to
    // -256.
    EXPECT_EQ(check([](Snapshot& s) { s.cursor.col = 4; }), frame);
    EXPECT_EQ(check([](Snapshot& s) { s.lines.pop_back(); }), frame);
    EXPECT_EQ(check([](Snapshot& s) { s.partial = true; }), frame);
    // A partial frame needs a dirty list. Its order is free, but each entry must be a row of the
    // grid, so 2 is refused on two rows.
    EXPECT_EQ(check([](Snapshot& s) { s.partial = true, s.dirty = {{1, 0}}; }), ok);
    EXPECT_EQ(check([](Snapshot& s) { s.partial = true, s.dirty = {{1, 2}}; }), frame);
    EXPECT_EQ(check([](Snapshot& s) {
                  // A colour of four parts passes the cell decoder but not this check.
                  s.cells = {cellAt(0, 1)};
                  s.cells[0].fg.count = 4;
              }),
              "Invalid workspace screen cell.");
    EXPECT_EQ(check([](Snapshot& s) {
                  // Equal positions count as out of order, since positions must strictly increase.
                  s.cells = {cellAt(0, 1), cellAt(0, 1)};
              }),
              "Workspace cells are out of order.");
    EXPECT_EQ(check([](Snapshot& s) { s.cells = {cellAt(2, 0)}; }),
              "Invalid workspace screen cell.");

    const auto placements = [](std::vector<ImagePlacement> images) {
        return [images](Snapshot& s) { s.images = images; };
    };
    const auto image = [](std::uint32_t id, std::int64_t w, std::int64_t h) {
        return ImagePlacement{.id = id, .w = w, .h = h, .cols = 1, .rows = 1};
    };
    // All these placements share one image, so the limit reached is the number of placements, not
    // the image budget.
    EXPECT_EQ(check(placements(std::vector(4352, image(1, 1, 1)))), ok);
    EXPECT_EQ(check(placements(std::vector(4353, image(1, 1, 1)))),
              "Too many workspace image placements.");
    // 8192 times 1024 is 8388608 pixels, the most this check shows accepted for one image; one
    // more row of pixels is refused.
    EXPECT_EQ(check(placements({image(1, 8192, 1024)})), ok);
    EXPECT_EQ(check(placements({image(1, 8192, 1025)})), "Invalid workspace image geometry.");
    std::vector<ImagePlacement> four;
    for (std::uint32_t id = 1; id <= 4; ++id) four.push_back(image(id, 4096, 2048));
    // A second placement of image 2 adds nothing to the budget, because each distinct image is
    // counted once.
    four.push_back(image(2, 4096, 2048));
    EXPECT_EQ(check(placements(four)), ok);
    // The four images already hold 33554432 pixels, so a fifth distinct one goes over the budget
    // even at a single pixel.
    four.push_back(image(9, 1, 1));
    EXPECT_EQ(check(placements(four)), "Workspace image budget exceeded.");
    ImagePlacement other = image(1, 2, 2);
    // Placements with the same id must agree on the image they describe; here the size matches but
    // the generation differs.
    other.gen = 5;
    EXPECT_EQ(check(placements({image(1, 2, 2), other})), "Inconsistent workspace image metadata.");
}

}  // namespace
}  // namespace ombrix::app
