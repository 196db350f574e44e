// What a drop types: the items of a drag's URI list, the local file URLs the policy takes, and
// the refusals with their sentences. The drag-and-drop table over real drags is the widgets'.
#include "app/view/DropPolicy.h"

#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {
namespace {

using DefaultTerminal::LaunchShell;
using DropPolicy::DropItem;

/// The text of a drop of one file URL onto a zsh pane, or the refusal's sentence.
std::string dropFile(std::string url) {
    const DropItem item{std::move(url), std::nullopt};
    try {
        return DropPolicy::text({&item, 1}, LaunchShell::posix).value_or("(nothing)");
    } catch (const OmbrixError& error) {
        return error.what();
    }
}

TEST(DropPolicy, ItemsAreTheEntriesOfTheURIList) {
    EXPECT_EQ(DropPolicy::items("# dragged\r\nfile:///a\r\nFILE:/b\r\n\r\nhttps://x.test/\n",
                                std::nullopt),
              (std::vector<DropItem>{{"file:///a", std::nullopt},
                                     {"FILE:/b", std::nullopt},
                                     {std::nullopt, "https://x.test/"}}));
    // A link's text item carries the drag's plain text when it offers one.
    EXPECT_EQ(DropPolicy::items("https://x.test/", "Example"),
              (std::vector<DropItem>{{std::nullopt, "Example"}}));
    EXPECT_EQ(DropPolicy::items(std::nullopt, "text"),
              (std::vector<DropItem>{{std::nullopt, "text"}}));
    EXPECT_TRUE(DropPolicy::items(std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(DropPolicy::items("", std::nullopt).empty());
}

TEST(DropPolicy, TakesOnlyLocalAbsoluteFileURLs) {
    const std::string local = "Drop requires local file URLs.";
    const struct {
        const char* url;
        std::string expected;
    } cases[] = {
        {"file:///tmp/a%20b", "'/tmp/a b' "},
        {"file://localhost/tmp/x", "'/tmp/x' "},
        {"file:/tmp/x", "'/tmp/x' "},
        {"file:///", "'/' "},
        {"file:///tmp/caf%C3%A9", "'/tmp/caf\u00e9' "},
        {"file://other/tmp/x", local},
        {"file:///tmp/x?q", local},
        {"file:///tmp/x#f", local},
        {"file:///tmp/x?", local},
        {"file:tmp/x", local},
        {"file://localhost", local},
        {"file:///tmp/a b", local},
        {"file:///tmp/a%00b", local},
        {"file:///tmp/%FF", local},
        {"https://x.test/tmp/x", local},
        {"file:///tmp/ctrl%03c",
         "Dropped paths must not contain control or invisible "
         "formatting characters."},
        {"file:///tmp/zw%E2%80%8Bj",
         "Dropped paths must not contain control or invisible "
         "formatting characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(dropFile(c.url), c.expected);
    }
}

}  // namespace
}  // namespace ombrix::app
