// The table from evdev codes to the view's keys.
#include "app/view/Key.h"

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <set>

namespace ombrix::app {
namespace {

TEST(Key, MapsEvdevCodes) {
    EXPECT_EQ(keyFromEvdev(KEY_A), Key::A);
    EXPECT_EQ(keyFromEvdev(KEY_BACKSPACE), Key::Backspace);
    EXPECT_EQ(keyFromEvdev(KEY_DELETE), Key::Delete);
    EXPECT_EQ(keyFromEvdev(KEY_INSERT), Key::Insert);
    EXPECT_EQ(keyFromEvdev(KEY_F13), Key::F13);
    EXPECT_EQ(keyFromEvdev(KEY_F20), Key::F20);
    EXPECT_EQ(keyFromEvdev(KEY_KPENTER), Key::KeypadEnter);
    EXPECT_EQ(keyFromEvdev(KEY_RIGHTMETA), Key::SuperRight);
    EXPECT_EQ(keyFromEvdev(KEY_CAPSLOCK), std::nullopt);
    EXPECT_EQ(keyFromEvdev(KEY_MUTE), std::nullopt);
    EXPECT_EQ(keyFromEvdev(0), std::nullopt);
}

TEST(Key, EveryKeyHasExactlyOneCode) {
    // A copied row would map two codes to one key and leave another key unreachable.
    std::set<Key> seen;
    int rows = 0;
    for (std::uint32_t code = 0; code <= KEY_MAX; ++code) {
        if (std::optional<Key> key = keyFromEvdev(code)) {
            ++rows;
            EXPECT_TRUE(seen.insert(*key).second) << "evdev " << code;
        }
    }
    EXPECT_EQ(rows, static_cast<int>(Key::SuperRight) + 1);
}

}  // namespace
}  // namespace ombrix::app
