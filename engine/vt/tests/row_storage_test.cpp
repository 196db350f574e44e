// Row storage hands out blocks that never overlap, takes them back from any thread and gives
// emptied slabs back to the system, so a scrollback that shrinks or changes width leaves no
// mappings behind. The leak checker sees what live rows' cells hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/vt/row_storage.h"
#include "engine/vt/screen.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBRIX_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_TEST_LEAK_CHECK 1
#endif
#if defined(OMBRIX_TEST_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace ombrix::screen {
namespace {

constexpr std::size_t slab = std::size_t{2} << 20;

TEST(RowStorage, BlocksAreDistinctAndEmptiedSlabsAreUnmapped) {
    // Two widths at once, each over several slabs.
    for (const std::size_t bytes : {std::size_t{3200}, std::size_t{1000}}) {
        const std::size_t before = row_storage::mapped_bytes();
        std::vector<unsigned char*> blocks;
        for (std::size_t i = 0; i < 3 * slab / bytes; ++i) {
            auto* p = static_cast<unsigned char*>(row_storage::take(bytes));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
            std::memset(p, static_cast<int>(i % 251), bytes);
            blocks.push_back(p);
        }
        EXPECT_GE(row_storage::mapped_bytes(), before + 3 * slab);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i][0], i % 251) << i;
            ASSERT_EQ(blocks[i][bytes - 1], i % 251) << i;
        }
        // Returned blocks are taken again before any new slab is mapped.
        const std::size_t full = row_storage::mapped_bytes();
        for (std::size_t i = 0; i < blocks.size(); i += 2) row_storage::give_back(blocks[i], bytes);
        for (std::size_t i = 0; i < blocks.size(); i += 2)
            blocks[i] = static_cast<unsigned char*>(row_storage::take(bytes));
        EXPECT_EQ(row_storage::mapped_bytes(), full);
        // Given back from another thread, as when a session is closed elsewhere.
        std::thread([&] {
            for (unsigned char* p : blocks) row_storage::give_back(p, bytes);
        }).join();
        EXPECT_LE(row_storage::mapped_bytes(), before + 2 * slab);
    }
}

TEST(RowStorage, SizesOutsideTheSlabsUseTheHeap) {
    const std::size_t before = row_storage::mapped_bytes();
    for (const std::size_t bytes :
         {std::size_t{16}, row_storage::smallest_block - 1, row_storage::largest_block + 1}) {
        void* p = row_storage::take(bytes);
        std::memset(p, 1, bytes);
        row_storage::give_back(p, bytes);
    }
    EXPECT_EQ(row_storage::mapped_bytes(), before);
}

// A session keeps its rows for its whole life, and a check for leaks may run meanwhile (the
// fuzzers run one after every input): the records the rows' cells hold are reachable, and
// only the records of cells destroyed are gone.
TEST(RowStorage, RecordsOfLiveRowsAreReachable) {
#if !defined(OMBRIX_TEST_LEAK_CHECK)
    GTEST_SKIP() << "needs the leak checker of a sanitizer build";
#else
    auto link = common::Ref<cell::Link>::make("http://example.com/x", 1u);
    std::vector<RowCells> rows;
    for (int i = 0; i < 64; ++i) {
        RowCells& cells = rows.emplace_back(120);
        auto record = common::Ref<CellExtras>::make();
        record->link = link;
        record->combining.push(0x301);
        cells[static_cast<std::size_t>(i)].extras = std::move(record);
    }
    link.reset();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    // Half the rows gone: their blocks go back to the slabs, the others' records stay reachable.
    rows.resize(32);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    EXPECT_EQ(rows.back()[31].link()->uri, "http://example.com/x");
#endif
}

}  // namespace
}  // namespace ombrix::screen
