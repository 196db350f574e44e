// The update feed's reading, the order of versions and the cleaning of a version for display.
#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"
#include "app/shell/UpdateFeed.h"

namespace ombrix::app::updates {
namespace {

std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
           "xmlns:o=\"https://vantor.com/xml/ombrix-updates\"><channel><title>Ombrix</title>" +
           items + "</channel></rss>";
}

std::string item(const std::string& version, const std::string& link,
                 const std::string& extra = "") {
    return "<item><title>Ombrix " + version + "</title><link>" + link + "</link><o:version>" +
           version + "</o:version>" + extra + "</item>";
}

TEST(UpdateFeed, ReadsItemsWithASafeReleasePageInFeedOrder) {
    const auto items = parseFeed(feed(
        item("2.0\n", "https://vantor.com/ombrix/2.0") +
        item(
            "1.5", " https://vantor.com/ombrix/1.5 ",
            "<o:displayVersion>1.5 (beta)</o:displayVersion><description>x<b>y</b></description>") +
        // Left out: no version, a page that is not https, one that names a login, none at all,
        // and a version element of another namespace.
        "<item><title>no version</title><link>https://vantor.com/x</link></item>" +
        item("3.0", "http://vantor.com/ombrix/3.0") + item("3.1", "javascript:alert(1)") +
        item("3.2", "https://user:secret@vantor.com/3.2") + item("3.3", "") +
        "<item><link>https://vantor.com/4</link><version>4.0</version></item>"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0],
              (UpdateItem{"Ombrix 2.0\n", "2.0", "2.0\n", "https://vantor.com/ombrix/2.0"}));
    EXPECT_EQ(items[1],
              (UpdateItem{"Ombrix 1.5", "1.5", "1.5 (beta)", "https://vantor.com/ombrix/1.5"}));
}

TEST(UpdateFeed, RefusesWhatIsNoWellFormedChannel) {
    const char* feeds[] = {
        "",
        "2.0\n",
        "<rss version=\"2.0\"><channel><item><title>cut short",
        "<rss><channel></item></channel></rss>",
        "<rss version=\"2.0\"/>",
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><channel/></feed>",
        // Entities that would grow without bound.
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
        "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><rss><channel><item><title>&b;</title></item>"
        "</channel></rss>",
    };
    for (const char* text : feeds) {
        SCOPED_TRACE(text);
        try {
            (void)parseFeed(text);
            ADD_FAILURE() << "read";
        } catch (const OmbrixError& error) {
            EXPECT_STREQ(error.what(), "The update feed could not be read.");
        }
    }
    EXPECT_TRUE(parseFeed(feed("")).empty());
}

TEST(UpdateFeed, ComparesVersionsPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering order;
    };
    const Case cases[] = {
        {"2.0", "0.1.0", std::strong_ordering::greater},
        {"0.10", "0.9", std::strong_ordering::greater},
        {"2.0", "2.0.0", std::strong_ordering::equal},
        {"2.0", "2.0.1", std::strong_ordering::less},
        {"2.0b1", "2.0", std::strong_ordering::less},
        {"2.0b2", "2.0b10", std::strong_ordering::less},
        {"2.0b1", "2.0rc1", std::strong_ordering::less},
        {"2.0 (123)", "2.0 (124)", std::strong_ordering::less},
        {"007", "7", std::strong_ordering::equal},
        {"123456789012345678901234567890", "9", std::strong_ordering::greater},
        {"2.0\n", "2.0", std::strong_ordering::equal},
        {"", "0.1", std::strong_ordering::less},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareVersions(c.a, c.b), c.order);
        EXPECT_EQ(compareVersions(c.b, c.a), 0 <=> c.order);
    }
}

TEST(UpdateFeed, OffersTheHighestVersionAboveTheRunningOne) {
    const std::vector<UpdateItem> items = {{"a", "1.9", "1.9", "https://v/a"},
                                           {"b", "2.1", "2.1", "https://v/b"},
                                           {"c", "2.1.0", "2.1.0", "https://v/c"},
                                           {"d", "2.0", "2.0", "https://v/d"}};
    EXPECT_EQ(newestUpdate(items, "1.0")->title, "b");
    EXPECT_EQ(newestUpdate(items, "2.0.5")->title, "b");
    EXPECT_FALSE(newestUpdate(items, "2.1"));
    EXPECT_FALSE(newestUpdate({}, "0.1"));
}

TEST(UpdateFeed, CleansAVersionForTheTitleBar) {
    const std::string longest = "1234567890123456789012345678901";
    struct Case {
        std::string version;
        std::optional<std::string> cleaned;
    };
    const Case cases[] = {
        {"2.0\n", "2.0"},
        {" \t2.0\r\n", "2.0"},
        // Bidirectional overrides, isolates and other format characters go, wherever they sit.
        {"\u202E2.0\u202C", "2.0"},
        {"2.\u20660\u2069", "2.0"},
        {"2.0\u2028beta\u0085", "2.0beta"},
        // A character made with a format scalar goes whole: the family, not just its joiners.
        {"2.0 \U0001F468\u200D\U0001F469\u200D\U0001F467", "2.0"},
        {longest + "23", longest + "2"},
        {longest + "\u00E9\u00E9", longest + "\u00E9"},
        {longest + "e\u0301e\u0301", longest + "e\u0301"},
        {"\u200B\n\u2029 \u00AD", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(cleanedVersion(c.version), c.cleaned);
    }
}

}  // namespace
}  // namespace ombrix::app::updates
