// The ring of rows must behave as the double-ended queue it replaces, across wrap-around,
// growth and moves of either side.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/vt/row_ring.h"

namespace ombrix::screen {
namespace {

// A value that owns memory, so that a slot left holding a value shows under the sanitizers and
// a lost or duplicated move shows in the comparison.
using Value = std::unique_ptr<std::string>;

// The same, moved as its bytes, as rows are.
struct Relocated : Value {
    // Implicit and by value, so the test can build either type from a unique_ptr with the same
    // expression.
    Relocated(Value v) : Value(std::move(v)) {}
};

}  // namespace

// A specialisation has to be in the namespace of its template and come before the first use that
// instantiates it, so the unnamed namespace is closed around it.
template <>
struct Relocatable<Relocated> : std::true_type {};

namespace {

// Copies the strings out, as the elements cannot be copied. An empty pointer becomes a visible
// marker, so an element left behind by a move fails the comparison instead of being dereferenced.
template <class Container>
std::vector<std::string> contents(const Container& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v ? *v : "<moved>");
    return out;
}

template <class V>
class RowRingOf : public ::testing::Test {};
using Values = ::testing::Types<Value, Relocated>;
// Runs the typed test once for each element type; the fixture is empty and only carries the type.
TYPED_TEST_SUITE(RowRingOf, Values);

TYPED_TEST(RowRingOf, RandomOperationsMatchADeque) {
    using V = TypeParam;
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        RowRing<V> ring;
        std::deque<V> expected;
        // The ring a front element moves to, as the top row to the scrollback.
        RowRing<V> other;
        std::deque<V> other_expected;
        int next = 0;
        for (int step = 0; step < 400; ++step) {
            const auto value = [&] {
                return V(std::make_unique<std::string>(std::to_string(next++)));
            };
            switch (rng() % 7) {
            case 0:
            case 1:
                // Each container needs its own object, so value() runs twice and --next returns
                // the spare number. With next at 7, the ring gets "7" and the deque "8", next ends
                // at 8, and the deque's text is then overwritten with "7".
                ring.push_back(value());
                expected.push_back(value());
                --next;
                *expected.back() = *ring.back();
                break;
            case 2:
                // The deque decides whether there is anything to remove, since popping an empty
                // deque is undefined.
                if (!expected.empty()) {
                    ring.pop_front();
                    expected.pop_front();
                }
                break;
            case 3: {
                // The + 1 lets the insertion point be the end as well; the erase below has no such
                // choice, as the end holds no element.
                const std::size_t at = rng() % (expected.size() + 1);
                auto v = value();
                // The text must be copied before v is moved into the ring, which leaves v empty.
                auto copy = V(std::make_unique<std::string>(*v));
                const auto it =
                    ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(at), std::move(v));
                expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                std::move(copy));
                // Compared as an offset from a fresh begin(), because the insertion may have moved
                // the elements.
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
                // Clearing is rare, 1 in 20 of this case, so the ring has time to grow; otherwise
                // the last element is popped.
                if (rng() % 20 == 0) {
                    ring.clear();
                    expected.clear();
                } else if (!expected.empty()) {
                    ring.pop_back();
                    expected.pop_back();
                }
                break;
            case 6:
                if (!expected.empty()) {
                    ring.move_front_to_back(other);
                    // Moving out of the deque leaves an empty element at its front, so the pop
                    // must follow. About one time in three an element then goes back, so both
                    // rings give and receive.
                    other_expected.push_back(std::move(expected.front()));
                    expected.pop_front();
                }
                if (rng() % 3 == 0 && !other_expected.empty()) {
                    other.move_front_to_back(ring);
                    expected.push_back(std::move(other_expected.front()));
                    other_expected.pop_front();
                }
                break;
            }
            ASSERT_EQ(contents(ring), contents(expected)) << "round " << round << " step " << step;
            ASSERT_EQ(contents(other), contents(other_expected))
                << "round " << round << " step " << step;
        }
        RowRing<V> moved(std::move(ring));
        EXPECT_EQ(contents(moved), contents(expected));
        // A ring that has been moved from must report itself empty, not keep its old count.
        EXPECT_TRUE(ring.empty());
    }
}

TEST(RowRing, CopiesAreIndependent) {
    RowRing<std::string> ring;
    for (int i = 0; i < 20; ++i) {
        // Each pass adds two and removes one from the front, so 40 pushes and 20 pops leave "10"
        // to "19x". The copy is thus made from a ring whose front has moved on, not from a freshly
        // filled one.
        ring.push_back(std::to_string(i));
        ring.pop_front();
        ring.push_back(std::to_string(i) + "x");
    }
    // A copy of the text, not a reference, so the last check compares with the value from before
    // the change.
    const std::string front = ring.front();
    RowRing<std::string> copy = ring;
    ASSERT_EQ(copy.size(), ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(copy[i], ring[i]);
    copy.front() = "changed";
    EXPECT_EQ(ring.front(), front);
}

}  // namespace
}  // namespace ombrix::screen
