/*
 * Turns feed text into update items and picks the one to offer. parseFeed() walks the XML and
 * gives each item to readItem(), which keeps it only with a version and an acceptable page;
 * newestUpdate() then ranks the survivors with compareVersions(), which works on the parts that
 * versionParts() cuts. cleanedVersion() stands apart and is applied only when a version is about
 * to be shown. Nothing here keeps state between calls.
 */
#include "app/shell/UpdateFeed.h"

#include <QUrl>
#include <QXmlStreamReader>

#include <unicode/utf8.h>

#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app::updates {

namespace {

constexpr const char* unreadable = "The update feed could not be read.";

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// The link as a release page that is safe to hand to the desktop: https with a host and no
/// user name or password in it.
std::optional<std::string> releasePage(const std::string& link) {
    // Strict mode rejects a malformed link instead of repairing it, and an empty link is invalid
    // too, so an item without a link fails here.
    const QUrl url(qs(text::trimmingWhiteSpaceAndLineBreaks(link)), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
        return std::nullopt;
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// Entered on the start of an item and left on its end, so that parseFeed() can go on with the next
// element. When an element is repeated, the last one wins.
void readItem(QXmlStreamReader& xml, std::vector<UpdateItem>& items) {
    UpdateItem item;
    std::string link;
    std::optional<std::string> version;
    std::optional<std::string> display;
    while (xml.readNextStartElement()) {
        // Compared by namespace, not by prefix, so the feed may bind any prefix to it. A link
        // element from a foreign namespace is neither own nor plain and cannot replace the release
        // page.
        const bool own = xml.namespaceUri() == qs(feedNamespace);
        const bool plain = xml.namespaceUri().isEmpty();
        const QStringView name = xml.name();
        // Reads up to the element's end tag, which the loop needs to reach the next sibling; text
        // inside child elements is left out.
        std::string value = xml.readElementText(QXmlStreamReader::SkipChildElements).toStdString();
        if (plain && name == QLatin1String("title"))
            item.title = std::move(value);
        else if (plain && name == QLatin1String("link"))
            link = std::move(value);
        else if (own && name == QLatin1String("version"))
            version = std::move(value);
        else if (own && name == QLatin1String("displayVersion"))
            display = std::move(value);
        // Any other element of the item is skipped with its text.
    }
    // A reader error is not reported here: it stays set in the reader, and parseFeed() throws for
    // it after its loop.
    if (xml.hasError() || !version) return;
    item.version = std::string(text::trimmingWhiteSpaceAndLineBreaks(*version));
    const auto page = releasePage(link);
    // An update is only offered through its release page, so one without a safe page is none.
    if (item.version.empty() || !page) return;
    item.infoURL = *page;
    // Shown as the feed wrote it: the reminder cleans what it shows.
    item.displayVersionString = display ? std::move(*display) : std::move(*version);
    items.push_back(std::move(item));
}

}  // namespace

std::vector<UpdateItem> parseFeed(std::string_view text) {
    QXmlStreamReader xml(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    std::vector<UpdateItem> items;
    bool root = false;
    bool channel = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        // A feed has no use for a document type, whose entities could expand without bound.
        if (token == QXmlStreamReader::DTD) throw OmbrixError(unreadable);
        if (token != QXmlStreamReader::StartElement) continue;
        if (!root) {
            if (xml.name() != QLatin1String("rss")) throw OmbrixError(unreadable);
            root = true;
        } else if (xml.name() == QLatin1String("channel")) {
            channel = true;
        } else if (channel && xml.name() == QLatin1String("item")) {
            readItem(xml, items);
        } else {
            // Skips the whole subtree, so that an item nested in some unrelated element is not
            // taken for a release.
            xml.skipCurrentElement();
        }
    }
    // One XML error discards the items already read, so a truncated feed counts as unreadable
    // rather than as a shorter one.
    if (xml.hasError() || !channel) throw OmbrixError(unreadable);
    return items;
}

namespace {

/// One run of a version: digits (as text without leading zeros, so that any length compares),
/// or letters.
struct VersionPart {
    bool number;
    std::string_view text;
};

// Cuts a version where digits, letters and separators meet: "2.0b1" gives 2, 0, b, 1, and so does
// "2-0.b.1". The parts are views into `version`, which must outlive them. A text of separators
// alone gives no parts.
std::vector<VersionPart> versionParts(std::string_view version) {
    std::vector<VersionPart> parts;
    std::size_t i = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (i < version.size()) {
        const char c = version[i];
        if (!digit(c) && !letter(c)) {
            ++i;
            continue;
        }
        const bool number = digit(c);
        std::size_t end = i;
        while (end < version.size() && (number ? digit(version[end]) : letter(version[end]))) ++end;
        std::string_view run = version.substr(i, end - i);
        if (number) {
            const auto first = run.find_first_not_of('0');
            // "007" becomes "7"; a run of zeros keeps its last one, so "000" becomes "0" and no
            // number is ever empty.
            run = first == std::string_view::npos ? run.substr(run.size() - 1) : run.substr(first);
        }
        parts.push_back({number, run});
        i = end;
    }
    return parts;
}

}  // namespace

std::strong_ordering compareVersions(std::string_view a, std::string_view b) {
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    // A missing part is a zero beside a number (2.0 = 2.0.0 < 2.0.1), and more than letters,
    // which mark a pre-release (2.0b1 < 2.0).
    constexpr VersionPart zero{true, "0"};
    // The first differing part decides. For 2.0b1 against 2.0 the first two parts are equal, then
    // the letters b meet a missing part and the result is less. At most one side is missing at a
    // time, since the loop ends with the longer one.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const VersionPart* l = i < left.size() ? &left[i] : nullptr;
        const VersionPart* r = i < right.size() ? &right[i] : nullptr;
        if (!l) {
            if (!r->number) return std::strong_ordering::greater;
            l = &zero;
        }
        if (!r) {
            if (!l->number) return std::strong_ordering::less;
            r = &zero;
        }
        // A number outranks letters in the same place, so 2.0.1 is above 2.0b1, and a version that
        // starts with a letter, such as v3, is below 2.
        if (l->number != r->number)
            return l->number ? std::strong_ordering::greater : std::strong_ordering::less;
        // Without leading zeros the longer number is the greater: 10 beats 9 by length, where
        // comparing text would put "1" before "9". Nothing is converted to an integer, so nothing
        // can overflow.
        if (l->number && l->text.size() != r->text.size()) return l->text.size() <=> r->text.size();
        if (const auto order = l->text <=> r->text; order != 0) return order;
    }
    return std::strong_ordering::equal;
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                       std::string_view currentVersion) {
    const UpdateItem* newest = nullptr;
    for (const UpdateItem& item : items) {
        // An equal version is no update: someone running 2.0 is not offered 2.0.0. With 1.9
        // running and 1.10, 2.0b1 and 2.0 in the feed, each in turn becomes the newest and 2.0 is
        // returned.
        if (compareVersions(item.version, currentVersion) <= 0) continue;
        if (!newest || compareVersions(item.version, newest->version) > 0) newest = &item;
    }
    if (!newest) return std::nullopt;
    return *newest;
}

std::optional<std::string> cleanedVersion(std::string_view version) {
    std::string kept;
    for (const std::string_view character : text::characters(version)) {
        UChar32 first = 0;
        std::int32_t offset = 0;
        U8_NEXT(character.data(), offset, static_cast<std::int32_t>(character.size()), first);
        if (text::isLineBreak(static_cast<char32_t>(first)) || text::containsControl(character))
            continue;
        kept += character;
    }
    // Dropping comes before trimming, so that a control character at an end cannot shield the
    // white space behind it, and trimming before the cut, so that leading blanks do not use up the
    // limit.
    const std::string_view cut =
        text::prefixCharacters(text::trimmingWhiteSpaceAndLineBreaks(kept), versionCharacterLimit);
    if (cut.empty()) return std::nullopt;
    // `cut` is a view into the local `kept`, so the result has to be a copy.
    return std::string(cut);
}

}  // namespace ombrix::app::updates
