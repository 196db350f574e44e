// The quick terminal's rules without a display: its hot keys by key position, the lock-key
// variants a grab covers, its frame on the screen under the pointer, and a hot key that cannot
// be registered without an X connection.
#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"
#include "app/shell/GlobalShortcut.h"
#include "app/shell/QuickTerminalRules.h"
#include "app/shell/tests/shell_test_support.h"

namespace ombrix::app {
namespace {

using namespace modifierMask;

TEST(QuickTerminalRules, HotKeysByChoice) {
    const struct {
        std::int64_t choice;
        std::optional<HotKey> key;
    } cases[] = {
        {0, HotKey{65, control | alt}},
        {1, HotKey{49, control | alt}},
        {2, HotKey{36, control | shift | alt}},
        {-1, std::nullopt},
        {3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        EXPECT_EQ(hotKey(c.choice), c.key);
    }
    EXPECT_EQ(lockVariants(control | alt, 0x10),
              (std::array<std::uint16_t, 4>{0x0C, 0x0E, 0x1C, 0x1E}));
}

TEST(QuickTerminalRules, UpperHalfOfTheScreenUnderThePointer) {
    // A second display to the right, with a panel along its top.
    const std::vector<QRect> screens = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
    EXPECT_EQ(screenAt(screens, {10, 10}), 0u);
    EXPECT_EQ(screenAt(screens, {1280, 500}), 1u);
    EXPECT_EQ(screenAt(screens, {1279, 1023}), 0u);
    EXPECT_EQ(screenAt(screens, {100, 1050}), std::nullopt);
    EXPECT_EQ(screenAt({}, {0, 0}), std::nullopt);

    EXPECT_EQ(quickTerminalFrame({0, 0, 1280, 1024}), QRect(128, 0, 1024, 512));
    EXPECT_EQ(quickTerminalFrame({1280, 32, 1920, 1048}), QRect(1472, 32, 1536, 524));
    // Odd sizes round to the nearest pixel.
    EXPECT_EQ(quickTerminalFrame({0, 0, 1001, 701}), QRect(100, 0, 801, 351));
}

TEST(GlobalShortcut, WithoutAnXConnection) {
    testing::ensureApplication();
    GlobalShortcut shortcut(nullptr);
    for (std::int64_t choice : {-1, 3}) {
        try {
            shortcut.configure(true, choice);
            ADD_FAILURE() << choice;
        } catch (const OmbrixError& error) {
            EXPECT_STREQ(error.what(), "Invalid quick terminal shortcut.");
        }
    }
    try {
        shortcut.configure(true, 0);
        ADD_FAILURE() << "registered without X";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "Could not register the quick terminal event handler (-1).");
    }
    EXPECT_FALSE(shortcut.hasHandler());
    EXPECT_EQ(shortcut.selected(), std::nullopt);
    // Turning it off needs no X.
    EXPECT_NO_THROW(shortcut.configure(false, 1));
}

}  // namespace
}  // namespace ombrix::app
