// The bound on restored text: controls out (line feeds kept), the last 200 lines, the newest
// whole scalars within the byte budget.
#include "app/bridge/SavedLayoutText.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::app {
namespace {

TEST(SavedLayoutText, Bounded) {
    std::string lines250;
    for (int i = 1; i <= 250; ++i) lines250 += "line" + std::to_string(i) + (i < 250 ? "\n" : "");
    std::string last200;
    for (int i = 51; i <= 250; ++i) last200 += "line" + std::to_string(i) + (i < 250 ? "\n" : "");

    struct Case {
        std::string text;
        std::int64_t budget;
        std::string bounded;
    };
    const Case cases[] = {
        {"a\tb\r\nc", 100, "ab\nc"},
        {"esc\x1b[0m\u200Dz\u0085", 100, "esc[0mz"},
        {"h\u00e9llo w\u00f6rld", 5, "\u00f6rld"},
        {"h\u00e9llo w\u00f6rld", 4, "rld"},
        {"\U0001F600", 3, ""},
        {"abc", 0, ""},
        {"abc", -5, ""},
        {lines250, 1'000'000, last200},
        {"\n\n\n", 10, "\n\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(SavedLayoutText::bounded(c.text, c.budget), c.bounded);
    }
}

}  // namespace
}  // namespace ombrix::app
