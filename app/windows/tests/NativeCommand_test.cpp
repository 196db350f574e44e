/*
 * Walks the whole NativeCommand list to check the tables keyed by it: raw names, titles, symbols
 * and Linux keys. Sets collect the names and keys, so that two commands sharing one are caught,
 * and fixed counts catch a command that drops out of a table. Lookup by name and lookup from JSON
 * are held to the same exact spelling but fail differently, the first with std::nullopt and the
 * second with DecodingError.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/windows/NativeCommand.h"

namespace {

using ombrix::DecodingError;
using ombrix::app::NativeCommand;
namespace app = ombrix::app;
namespace app_json = ombrix::app_json;

TEST(NativeCommand, EveryRawValueRoundTripsInDeclarationOrder) {
    const auto all = app::allNativeCommands();
    // A new command changes this count and the one after the loop, and the first and last entries
    // if it is added at an end.
    ASSERT_EQ(all.size(), 29u);
    EXPECT_EQ(all.front(), NativeCommand::NewWindow);
    EXPECT_EQ(all.back(), NativeCommand::ToggleFullScreen);
    EXPECT_EQ(app::rawValue(all.front()), "new-window");
    EXPECT_EQ(app::rawValue(all.back()), "toggle-full-screen");
    std::set<std::string_view> raws;
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(app::rawValue(all[i]));
        // Enumerators must run from 0 without gaps in list order, so a command's value is also its
        // index.
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        EXPECT_EQ(app::nativeCommand(app::rawValue(all[i])), all[i]);
        EXPECT_EQ(app::nativeCommandFromJSON(app::toJSON(all[i])), all[i]);
        EXPECT_FALSE(app::title(all[i]).empty());
        EXPECT_FALSE(app::symbolName(all[i]).empty());
        raws.insert(app::rawValue(all[i]));
    }
    // A set drops duplicates, so a size below 29 means two commands share a raw name.
    EXPECT_EQ(raws.size(), 29u);
    EXPECT_EQ(app::title(NativeCommand::Settings), "Settings\u2026");
    EXPECT_EQ(app::title(NativeCommand::SaveLayout), "Save Windows as Layout\u2026");
    EXPECT_EQ(app::symbolName(NativeCommand::FindPrevious), "magnifyingglass");
}

TEST(NativeCommand, NamesOtherThanTheExactRawValueAreRefused) {
    for (const char* raw : {"", "Copy", "COPY", " copy", "copy ", "copy\n", "quick_terminal",
                            "new window", "find-"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(app::nativeCommand(raw), std::nullopt);
    }
    EXPECT_EQ(app::nativeCommandFromJSON(app_json::parse(R"("quick-terminal")")),
              NativeCommand::QuickTerminal);
    // The number 29 is refused for its type: JSON carries the name, not the enumerator.
    for (const char* json : {R"("quick_terminal")", "29", "null", R"(["copy"])"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW((void)app::nativeCommandFromJSON(app_json::parse(json)), DecodingError);
    }
}

// The converted Command keys of Find Previous and Toggle Full Screen would be Find Next's and
// Find's; every key must be distinct so that each one reaches one command.
TEST(NativeCommand, LinuxKeysAreDistinctAndKeepTheThreeExceptions) {
    std::set<std::string_view> keys;
    std::size_t withKey = 0;
    for (NativeCommand command : app::allNativeCommands()) {
        const auto key = app::linuxKey(command);
        // Commands without a key are legal and must not collide on the empty string. With 21 keys
        // among 29 commands, 8 are skipped here.
        if (key.empty()) continue;
        ++withKey;
        EXPECT_TRUE(keys.insert(key).second) << key;
    }
    EXPECT_EQ(withKey, 21u);
    EXPECT_EQ(app::linuxKey(NativeCommand::FindNext), "Ctrl+Shift+G");
    EXPECT_EQ(app::linuxKey(NativeCommand::FindPrevious), "Ctrl+Shift+H");
    EXPECT_EQ(app::linuxKey(NativeCommand::ToggleFullScreen), "F11");
    EXPECT_EQ(app::linuxKey(NativeCommand::FindAll), "Ctrl+Shift+Alt+F");
    EXPECT_EQ(app::linuxKey(NativeCommand::NextTab), "Ctrl+Shift+]");
    EXPECT_EQ(app::linuxKey(NativeCommand::QuickTerminal), "");
}

}  // namespace
