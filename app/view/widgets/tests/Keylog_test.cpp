/*
 * Checks the helper itself through a bare session: the modes it is given show in the pane's
 * snapshot, the bytes sent come back in its log, and a bad mode ends it with an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/view/widgets/tests/KeylogPane.h"

namespace ombrix::app::testing {
namespace {

TEST(Keylog, AppliesItsModesThenLogsEveryByteItReads) {
    const KeylogPane pane({"decckm", "kitty=9", "focus", "paste", "mouse=button", "sgr"});
    ASSERT_TRUE(pane.ready());
    const Snapshot modes = pane.snapshot();
    EXPECT_TRUE(modes.app_cursor);
    EXPECT_EQ(modes.kitty_flags, std::optional<std::uint8_t>(9));
    EXPECT_TRUE(modes.focus_reporting);
    EXPECT_TRUE(modes.bracketed_paste);
    EXPECT_TRUE(modes.mouse_mode);
    EXPECT_TRUE(modes.mouse_sgr);

    // Raw mode: Ctrl+C, Ctrl+D, NUL and CR reach the program as bytes, untranslated.
    const std::string bytes =
        std::string("\x03\x04\x1bOA\r", 6) + std::string(1, '\0') + "\xc3\xa9";
    // Six bytes, a NUL and the two bytes of é make nine, so the log must reach 18 digits.
    pane.session()->input(bytes, false);
    EXPECT_EQ(pane.log().waitFor(bytes), hex(bytes));
}

TEST(Keylog, RefusesAnUnknownMode) {
    const std::string command = "'" + keylogPath() + "' /dev/null decckm kitty=32 2>/dev/null";
    // `std::system` answers a wait status, from which the exit code has to be extracted.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 2);
}

}  // namespace
}  // namespace ombrix::app::testing
