// The ASCII cell writer: every length, alignment and way of storing writes exactly the run's
// cells. Its vector blocks overlap at a run's end and streamed ones keep to pairs of cells, so
// an off-by-one there would rewrite or skip a cell next to the run.

#include <gtest/gtest.h>

#include <string>

#include "engine/vt/screen.h"
#include "engine/vt/terminal.h"
#include "engine/vt/tests/terminal_support.h"

namespace ombrix::terminal {
namespace {

using Writer = void (*)(Cell*, std::string_view, std::uint32_t, CellStores);

void best(Cell* cells, std::string_view text, std::uint32_t word, CellStores stores) {
    write_ascii_cells(cells, text, word, stores);
}

TEST(AsciiCells, EveryLengthAndAlignmentWritesExactlyTheRun) {
    constexpr std::uint32_t word =
        (cell::word::DefaultBlank & cell::word::PenMask) | cell::word::PrintedNarrow | 0x5000;
    const Cell untouched{nullptr, 0x77, 'Z'};
    std::string text;
    for (int i = 0; i < 200; ++i) text += static_cast<char>('!' + (i * 7) % 94);

    const struct {
        const char* name;
        Writer write;
    } writers[] = {{"best", best}, {"sse2", detail::write_ascii_cells_sse2}};
    for (const auto& writer : writers) {
        for (const CellStores stores : {CellStores::Cached, CellStores::Streamed}) {
            // Slab storage is 64-byte aligned: offset 0 streams, offset 1 falls back.
            for (const std::size_t offset : {0, 1, 2}) {
                for (std::size_t n = 0; n <= 150; ++n) {
                    SCOPED_TRACE(std::string(writer.name) + " stores " +
                                 std::to_string(static_cast<int>(stores)) + " offset " +
                                 std::to_string(offset) + " length " + std::to_string(n));
                    screen::RowCells cells(offset + n + 2, untouched);
                    writer.write(cells.data() + offset, std::string_view(text).substr(3, n), word,
                                 stores);
                    for (std::size_t i = 0; i < cells.size(); ++i) {
                        const bool in_run = i >= offset && i < offset + n;
                        const Cell want =
                            in_run ? Cell{nullptr, word,
                                          static_cast<std::uint8_t>(text[3 + i - offset])}
                                   : untouched;
                        ASSERT_EQ(cells[i].extras.get(), nullptr) << "cell " << i;
                        ASSERT_EQ(cells[i].style, want.style) << "cell " << i;
                        ASSERT_EQ(cells[i].codepoint, want.codepoint) << "cell " << i;
                    }
                }
            }
        }
    }
}

TEST(AsciiCells, ErasingKeepsTheNarrowPrefixThatSparesTheOverwriteScan) {
    // Erasing leaves only narrow cells behind, so the narrow prefix a run recorded stays
    // current and the next run over the line is not scanned for wide cells; the repairs next
    // to wide cells and the results are the byte-at-a-time path's.
    const struct {
        const char* name;
        // Written twice (the second run records the prefix), then erased in part.
        const char* text;
        const char* erase;
        const char* rewrite;
    } cases[] = {
        {"to the end", "hello world", "\x1b[1;6H\x1b[K", "\x1b[1;1HHELLO WORLD, AGAIN"},
        {"whole line", "hello world", "\x1b[2K", "\x1b[1;1Hbye"},
        {"to the cursor", "hello world", "\x1b[1;4H\x1b[1K", "\x1b[1;1Habcdefghijklmnop"},
        {"characters", "hello world", "\x1b[1;3H\x1b[4X", "\x1b[1;1Habcdefghijklmnop"},
        {"at a spacer",
         "ab\xe4\xb8\xad"
         "cd",
         "\x1b[1;4H\x1b[K", "\x1b[1;1Hxyzwvu"},
        {"at a wide cell",
         "ab\xe4\xb8\xad"
         "cd",
         "\x1b[1;3H\x1b[K", "\x1b[1;1Hxyzwvu"},
        {"before a wide cell",
         "ab\xe4\xb8\xad"
         "cd",
         "\x1b[1;1H\x1b[2X", "\x1b[1;1Hxyzwvu"},
        {"over a wide cell",
         "ab\xe4\xb8\xad"
         "cd",
         "\x1b[1;4H\x1b[X", "\x1b[1;1Hxyzwvu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fast = testing::make(20, 3);
        auto slow = testing::make(20, 3);
        slow.use_slow_paths();
        const std::string text(c.text);
        const std::string erase = text + "\r" + text + c.erase;
        for (Terminal* t : {&fast, &slow}) (void)testing::feed(*t, erase);
        const bool narrow = text.find('\xe4') == std::string::npos;
        if (narrow) {
            EXPECT_TRUE(fast.active().rows[0].narrow_prefix_current());
        }
        for (Terminal* t : {&fast, &slow}) (void)testing::feed(*t, c.rewrite);
        EXPECT_EQ(fast.primary().check_invariants(), "");
        EXPECT_EQ(testing::state_dump(fast), testing::state_dump(slow));
    }
}

}  // namespace
}  // namespace ombrix::terminal
