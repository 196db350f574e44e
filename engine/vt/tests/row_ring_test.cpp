// The ring of rows must behave as the double-ended queue it replaces, across wrap-around,
// growth and moves of either side.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/vt/row_ring.h"

namespace ombrix::screen {
namespace {

// A value that owns memory, so that a slot left holding a value shows under the sanitizers and
// a lost or duplicated move shows in the comparison.
using Value = std::unique_ptr<std::string>;

std::vector<std::string> contents(const RowRing<Value>& ring) {
    std::vector<std::string> out;
    for (const Value& v : ring) out.push_back(v ? *v : "<moved>");
    return out;
}

std::vector<std::string> contents(const std::deque<Value>& d) {
    std::vector<std::string> out;
    for (const Value& v : d) out.push_back(v ? *v : "<moved>");
    return out;
}

TEST(RowRing, RandomOperationsMatchADeque) {
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        RowRing<Value> ring;
        std::deque<Value> expected;
        int next = 0;
        for (int step = 0; step < 400; ++step) {
            const auto value = [&] {
                return std::make_unique<std::string>(std::to_string(next++));
            };
            switch (rng() % 6) {
            case 0:
            case 1:
                ring.push_back(value());
                expected.push_back(value());
                --next;
                *expected.back() = *ring.back();
                break;
            case 2:
                if (!expected.empty()) {
                    ring.pop_front();
                    expected.pop_front();
                }
                break;
            case 3: {
                const std::size_t at = rng() % (expected.size() + 1);
                auto v = value();
                auto copy = std::make_unique<std::string>(*v);
                const auto it =
                    ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(at), std::move(v));
                expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                std::move(copy));
                EXPECT_EQ(it - ring.begin(), static_cast<std::ptrdiff_t>(at));
                break;
            }
            case 4:
                if (!expected.empty()) {
                    const std::size_t at = rng() % expected.size();
                    ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(at));
                    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            case 5:
                if (rng() % 20 == 0) {
                    ring.clear();
                    expected.clear();
                } else if (!expected.empty()) {
                    ring.pop_back();
                    expected.pop_back();
                }
                break;
            }
            ASSERT_EQ(contents(ring), contents(expected)) << "round " << round << " step " << step;
        }
        RowRing<Value> moved(std::move(ring));
        EXPECT_EQ(contents(moved), contents(expected));
        EXPECT_TRUE(ring.empty());
    }
}

TEST(RowRing, CopiesAreIndependent) {
    RowRing<std::string> ring;
    for (int i = 0; i < 20; ++i) {
        ring.push_back(std::to_string(i));
        ring.pop_front();
        ring.push_back(std::to_string(i) + "x");
    }
    const std::string front = ring.front();
    RowRing<std::string> copy = ring;
    ASSERT_EQ(copy.size(), ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(copy[i], ring[i]);
    copy.front() = "changed";
    EXPECT_EQ(ring.front(), front);
}

}  // namespace
}  // namespace ombrix::screen
