/*
 * Turns the data of a drag into the text to type into a pane, or throws a refusal of one sentence.
 * items splits the offered data into file and text items, and text judges them as a whole before
 * anything is produced. File items go through filesText, which decodes each URL with localPath and
 * then uses the path check and quoting of DefaultTerminal; a single text item passes through
 * unchanged. No state is kept between calls.
 */
#include "app/view/DropPolicy.h"

#include <uriparser/Uri.h>

#include <algorithm>

#include "app/bridge/OmbrixError.h"
#include "app/view/ClipboardPolicy.h"
#include "engine/common/utf8.h"

namespace ombrix::app::DropPolicy {

namespace {

// The limits are written out in these sentences, so the wording has to change together with
// maximumItems and maximumPathBytes.
constexpr std::string_view tooManyItems = "Drop at most 64 files or text items.";
constexpr std::string_view mixedItems = "Drop files separately from text.";
constexpr std::string_view unsupportedShell =
    "File drops require sh, bash, zsh, dash, ksh or fish.";
constexpr std::string_view notLocal = "Drop requires local file URLs.";
constexpr std::string_view unsafePath =
    "Dropped paths must not contain control or invisible formatting characters.";
constexpr std::string_view pathsTooLong = "Dropped paths exceed 64 KiB.";
constexpr std::string_view oneTextItem = "Drop one text item at a time.";
constexpr std::string_view textRefused = "Drop requires plain text up to 64 KiB.";

// Callers rely on this not returning: filesText reads the decoded path right after refusing an
// empty one.
[[noreturn]] void refuse(std::string_view sentence) {
    throw OmbrixError(std::string(sentence));
}

bool startsWithFileScheme(std::string_view entry) {
    constexpr std::string_view scheme = "file:";
    // The length is tested first so that equal cannot read past a short entry. Setting bit 0x20
    // lowers an ASCII letter (F, 0x46, becomes f, 0x66) and leaves the colon as it is.
    return entry.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), entry.begin(),
                      [](char a, char b) { return a == (b | 0x20); });
}

std::string_view range(const UriTextRangeA& text) {
    // The parser marks an absent part with a null start. Absent and empty parts both come out
    // empty here, so localPath looks at the pointer itself where the difference counts.
    if (!text.first) return {};
    return {text.first, static_cast<std::size_t>(text.afterLast - text.first)};
}

/// The decoded absolute path of a local file URL, or nothing for anything else: a URL that does
/// not parse, another scheme, another host, a query or fragment, a relative or empty path, or a
/// path holding NUL or bytes that are not UTF-8.
std::optional<std::string> localPath(std::string_view url) {
    UriUriA uri;
    const char* error = nullptr;
    // The parsed ranges point into the bytes of url. A failed parse releases its own memory, so
    // the guard is set up after success.
    if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &error) != URI_SUCCESS) {
        return std::nullopt;
    }
    struct Free {
        UriUriA* uri;
        ~Free() { uriFreeUriMembersA(uri); }
    } freeUri{&uri};

    std::string scheme(range(uri.scheme));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) { return c | 0x20; });
    if (scheme != "file") return std::nullopt;
    const std::string_view host = range(uri.hostText);
    if (!host.empty() && host != "localhost") return std::nullopt;
    // A question mark or hash that belongs to a file name must arrive as %3F or %23; a bare one
    // starts a query or fragment.
    if (uri.query.first || uri.fragment.first) return std::nullopt;

    // A URL with an authority ("file://host/…") has an absolute path whenever it has one at all;
    // without one the flag tells "file:/a" from "file:a".
    const bool authority = uri.hostText.first != nullptr;
    if (!authority && uri.absolutePath != URI_TRUE) return std::nullopt;
    if (!uri.pathHead) return std::nullopt;
    std::string path;
    for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
        path += '/';
        path += range(segment->text);
    }
    // Decoding happens in place and returns the new end, from which the length follows: /a%20b/c
    // shrinks from 8 bytes to the 6 of /a b/c. URI_FALSE keeps a plus sign as a plus.
    path.resize(static_cast<std::size_t>(
        uriUnescapeInPlaceExA(path.data(), URI_FALSE, URI_BR_DONT_TOUCH) - path.data()));
    // Checked after decoding, because escapes such as %00 and %FF turn into raw bytes just above.
    if (path.find('\0') != std::string::npos || !utf8::is_valid(path)) return std::nullopt;
    return path;
}

// Expects a URL in every item, which text has checked before calling.
std::string filesText(std::span<const DropItem> items, DefaultTerminal::LaunchShell shell) {
    std::string out;
    for (const DropItem& item : items) {
        if (item.fileURL->size() > maximumURLBytes) refuse(notLocal);
        const std::optional<std::string> path = localPath(*item.fileURL);
        if (!path) refuse(notLocal);
        // Without bracketed paste a shell acts on a Ctrl-C or a carriage return in a name.
        if (DefaultTerminal::containsUnsafePathCharacters(*path)) refuse(unsafePath);
        out += DefaultTerminal::quotedPath(*path, shell);
        out += ' ';
        // The total includes quotes, escapes and the space after each path, the last one too: /a
        // and /b c give '/a' '/b c' and a final space.
        if (out.size() > maximumPathBytes) refuse(pathsTooLong);
    }
    return out;
}

}  // namespace

std::vector<DropItem> items(std::optional<std::string_view> uriList,
                            std::optional<std::string> plainText) {
    if (!uriList) {
        if (!plainText) return {};
        return {DropItem{std::nullopt, std::move(plainText)}};
    }
    std::vector<DropItem> out;
    std::string_view rest = *uriList;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Lines of a URI list end in CRLF; a bare newline is accepted as well.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        // The scheme alone decides here. A malformed entry such as file:a still becomes a file
        // item, so text refuses it instead of typing it as plain text.
        if (startsWithFileScheme(line)) {
            out.push_back({std::string(line), std::nullopt});
        } else {
            // The plain text is copied because several entries may need it. Two web links thus
            // make two text items, which text refuses.
            out.push_back({std::nullopt, plainText ? *plainText : std::string(line)});
        }
    }
    return out;
}

std::optional<std::string> text(std::span<const DropItem> items,
                                std::optional<DefaultTerminal::LaunchShell> shell) {
    if (items.size() > maximumItems) refuse(tooManyItems);
    const auto isFile = [](const DropItem& item) { return item.fileURL.has_value(); };
    // An empty drop has no file item, so it passes on to the text rules and returns nothing.
    if (std::any_of(items.begin(), items.end(), isFile)) {
        if (!std::all_of(items.begin(), items.end(), isFile)) refuse(mixedItems);
        // The shell family matters just for quoting paths, so plain text can be dropped whatever
        // the shell is.
        if (!shell) refuse(unsupportedShell);
        return filesText(items, *shell);
    }
    if (items.size() > 1) refuse(oneTextItem);
    if (items.empty() || !items.front().text) return std::nullopt;
    if (!ClipboardPolicy::acceptsText(*items.front().text)) refuse(textRefused);
    return items.front().text;
}

}  // namespace ombrix::app::DropPolicy
