// Row storage hands out blocks that never overlap, takes them back from any thread and gives
// emptied slabs back to the system, so a scrollback that shrinks or changes width leaves no
// mappings behind. The leak checker sees what live rows' cells hold, and the address
// checker sees neither a slab given back nor a block still in use as poisoned.

#include <gtest/gtest.h>

#include <algorithm>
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
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

#include <sys/mman.h>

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

// Sessions' workers take and give back blocks on many threads at once: each block keeps what
// its own thread wrote until it is given back.
TEST(RowStorage, ThreadsTakingAndGivingBackKeepTheirBlocks) {
    const std::size_t before = row_storage::mapped_bytes();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            // One width per thread, two in all; enough blocks that slabs fill, empty and go back.
            const std::size_t bytes = t % 2 ? 2400 : 6000;
            std::vector<unsigned char*> held;
            for (int round = 0; round < 40; ++round) {
                for (int i = 0; i < 200; ++i) {
                    auto* p = static_cast<unsigned char*>(row_storage::take(bytes));
                    std::memset(p, t + 1, bytes);
                    held.push_back(p);
                }
                const std::size_t keep = round % 5 == 4 ? 0 : held.size() / 3;
                while (held.size() > keep) {
                    unsigned char* p = held.back();
                    held.pop_back();
                    ASSERT_EQ(p[0], t + 1);
                    ASSERT_EQ(p[bytes - 1], t + 1);
                    row_storage::give_back(p, bytes);
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_LE(row_storage::mapped_bytes(), before + 2 * slab);
}

// The address checker keeps a region's poisoning after it is unmapped; an emptied slab must
// not leave its free blocks poisoned for whatever the system maps there next.
TEST(RowStorage, UnmappedSlabsLeaveNoPoisonBehind) {
#if !defined(OMBRIX_TEST_LEAK_CHECK)
    GTEST_SKIP() << "needs the address checker of a sanitizer build";
#else
    // A width no other test uses, over three slabs: at most two emptied slabs stay mapped.
    constexpr std::size_t bytes = 4032;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 3 * slab / bytes; ++i) blocks.push_back(row_storage::take(bytes));
    std::vector<std::uintptr_t> slabs;
    for (void* p : blocks) {
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(p) & ~(slab - 1);
        if (std::find(slabs.begin(), slabs.end(), base) == slabs.end()) slabs.push_back(base);
        EXPECT_EQ(__asan_region_is_poisoned(p, bytes), nullptr);
    }
    for (void* p : blocks) row_storage::give_back(p, bytes);
    int remapped = 0;
    for (const std::uintptr_t base : slabs) {
        void* at = ::mmap(reinterpret_cast<void*>(base), slab, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at == MAP_FAILED) continue;  // still a kept slab, or mapped again by now
        if (at == reinterpret_cast<void*>(base)) {
            ++remapped;
            EXPECT_EQ(__asan_region_is_poisoned(at, slab), nullptr);
        }
        ::munmap(at, slab);
    }
    EXPECT_GE(remapped, 1);
#endif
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
