// Cell encodings and the binary block's limits, on hand-made snapshots: the terminal cannot
// produce a cell beyond the block's limits, so the fallback is shown here.
#include <string>

#include <gtest/gtest.h>

#include "engine/core/wire.h"

namespace {

using namespace ombrix;
using model::CellOut;

// Builds a one-row, four-column snapshot whatever positions the cells name; nothing here checks
// them against that size. The status text starts with its own comma because write_head appends it
// verbatim between two members.
model::SnapshotOut snapshot_with(std::vector<CellOut> cells) {
    model::SnapshotOut s;
    s.revision = 9;
    s.cols = 4;
    s.rows = 1;
    s.cells = std::move(cells);
    s.status =
        std::make_shared<const std::string>(R"(,"shell":{},"control":{},"program_status":[])");
    return s;
}

// Cuts out the cells member, from its key up to the comma before "lines". It suits heads without a
// binary block, since "cells_binary" would otherwise stand between the two and be included.
std::string cells_json(const std::string& head) {
    const auto begin = head.find(R"("cells":)");
    const auto end = head.find(R"(,"lines")");
    return head.substr(begin, end - begin);
}

TEST(Wire, CellsInEachFormCarryTheirOptionalParts) {
    // Link 0 is a real index, not an absent one: the compact form must write it, with null holding
    // the place of the missing underline colour.
    const CellOut linked{0, 3, "L", 0xFFFFFF, 0x000000, 0, std::nullopt, 0, true};
    // The flags 0x0301 split into underline style 3 in the high byte and bold in the lowest bit,
    // which the object form writes as "ustyle":3 and "bold":true.
    const CellOut styled{0,    1, "s", 0x010203, 0x040506, 0x0300 | 0x1, 0xA0B0C0, std::nullopt,
                         false};

    std::string compact;
    wire::write_head(compact, snapshot_with({linked}));
    EXPECT_EQ(cells_json(compact), R"("cells":[[0,3,"L",16777215,0,0,null,0]])");

    std::string objects;
    wire::write_head(objects, snapshot_with({styled}));
    EXPECT_EQ(
        cells_json(objects),
        R"("cells":[{"row":0,"col":1,"text":"s","fg":[1,2,3],"bg":[4,5,6],"bold":true,"italic":false,)"
        R"("underline":false,"selected":false,"wide":false,"ustyle":3,"ucolor":[160,176,192]}])");

    const auto block = wire::encode_cells_binary({linked, styled});
    ASSERT_TRUE(block);
    // The length is passed explicitly because the data holds zero bytes, at which a plain C string
    // would end. The first record has 16 fixed bytes, a 4-byte link and 1 of text, 21 in all; the
    // second has a 3-byte colour instead of the link, so 20.
    const std::string expected(
        "\0\0\0\0\3\0\xff\xff\xff\0\0\0\0\0\2\0\0\0\0\1L"
        "\0\0\0\0\1\0\1\2\3\4\5\6\1\3\1\xa0\xb0\xc0\1s",
        21 + 20);
    EXPECT_EQ(*block, expected);
    EXPECT_EQ(block->size(), wire::binary_cell_base + 1 + 4 + wire::binary_cell_base + 1 + 3);
}

TEST(Wire, CellsBeyondTheBlocksLimitsStayInCompactJson) {
    // Each case is one past what the block can hold: 255 bytes of text, column 65535 and link 2^32
    // - 1.
    const struct {
        const char* what;
        CellOut cell;
    } cases[] = {
        {"text of 256 bytes",
         {0, 0, std::string(256, 'a'), 0, 0, 0, std::nullopt, std::nullopt, true}},
        {"column 65536", {0, 65536, "a", 0, 0, 0, std::nullopt, std::nullopt, true}},
        {"link 2^32", {0, 0, "a", 0, 0, 0, std::nullopt, 0x100000000ull, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The snapshot is a named variable because serialize_snapshot takes it by reference and
        // may empty its cells.
        model::SnapshotOut s = snapshot_with({c.cell});
        const wire::SnapshotBody body = wire::serialize_snapshot(s, true);
        // One cell that does not fit gives up the whole block, so the cells stay in the JSON and
        // no "cells_binary" member announces a block.
        EXPECT_FALSE(body.block);
        EXPECT_EQ(body.head.find("cells_binary"), std::string::npos);
        EXPECT_NE(body.head.find(R"("cells":[[0,)"), std::string::npos);
    }
    // At the limits the block is used.
    model::SnapshotOut s = snapshot_with(
        {{0, 65535, std::string(255, 'a'), 0, 0, 0, std::nullopt, 0xFFFFFFFFull, true}});
    const wire::SnapshotBody body = wire::serialize_snapshot(s, true);
    ASSERT_TRUE(body.block);
    // The 275 bytes are 16 fixed, 4 for the link and 255 of text. The JSON array is empty because
    // the cells moved to the block.
    EXPECT_NE(body.head.find(R"("cells":[],"cells_binary":{"version":1,"count":1,"bytes":275})"),
              std::string::npos);
    // The extra byte is the zero that separates head from block in an envelope.
    EXPECT_EQ(body.size(), body.head.size() + 1 + 275);
}

TEST(Wire, OptionalHeadKeysAreLeftOutOrWrittenAsNull) {
    // With nothing set, "error" and "exit_code" are still written, as null, while "chrome",
    // "partial", "dirty" and "shift" leave no key at all.
    model::SnapshotOut s = snapshot_with({});
    std::string plain;
    wire::write_head(plain, s);
    EXPECT_NE(plain.find(R"("error":null,"exited":false,"exit_code":null,"shell":{})"),
              std::string::npos);
    EXPECT_TRUE(plain.ends_with(R"("program_status":[]})"));

    s.error = "gone \"now\"";
    s.exited = true;
    s.exit_code = -1;  // the status 0xFFFFFFFF as the model keeps it
    s.chrome = json::Value::object();
    s.partial = true;
    // Row 2 lies outside the one-row screen; the writer prints the list as given.
    s.dirty = std::vector<std::uint64_t>{0, 2};
    s.shift = 1;
    std::string full;
    wire::write_head(full, s);
    EXPECT_NE(
        full.find(
            R"("error":"gone \"now\"","exited":true,"exit_code":4294967295,"chrome":{},"shell")"),
        std::string::npos);
    EXPECT_TRUE(full.ends_with(R"("program_status":[],"partial":true,"dirty":[0,2],"shift":1})"));
}

TEST(Wire, EnvelopesAreWrittenInTheirOwnKeyOrders) {
    json::Value data;
    // Set in reverse alphabetical order, so that the expected text shows the sorting.
    data.set("zeta", 1);
    data.set("alpha", json::Value::object());
    EXPECT_EQ(wire::data_envelope(data).view(),
              R"({"data":{"alpha":{},"zeta":1},"ok":true,"version":1})");
    EXPECT_EQ(wire::error_envelope("bad \"id\"").view(),
              R"({"error":"bad \"id\"","ok":false,"version":1})");
    EXPECT_EQ(wire::envelope_json(wire::unchanged_body, std::nullopt).view(),
              R"({"version":1,"ok":true,"data":{"changed":false}})");
    // The JSON takes 33 bytes, the separating zero 1 and the tail 2, hence 36; the tail itself may
    // hold any bytes.
    EXPECT_EQ(wire::envelope_json("{}", std::string("\1\2", 2)).view(),
              std::string_view(R"({"version":1,"ok":true,"data":{}})"
                               "\0\1\2",
                               36));
}

}  // namespace
