/*
 * Decides whether a link target may be used, returning the text unchanged if it parses as a URI
 * with an accepted scheme and nothing otherwise.
 */
#include "app/bridge/LinkPolicy.h"

#include <uriparser/Uri.h>

#include "app/base/text.h"

namespace ombrix::app {
namespace {

std::string_view range(const UriTextRangeA& r) {
    // A component the URI lacks has null ends and becomes an empty view.
    if (r.first == nullptr || r.afterLast == nullptr) return {};
    return {r.first, static_cast<std::size_t>(r.afterLast - r.first)};
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<std::string> LinkPolicy::url(std::string_view target) {
    if (target.size() > maxTargetBytes || text::containsControl(target)) return std::nullopt;
    const std::string owned(target);
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriA(&uri, owned.c_str(), &error) != URI_SUCCESS) return std::nullopt;
    // The parsed ranges point into the text, so the scheme is copied in lower case, letting
    // "HTTPS" match.
    const std::string scheme = lowerASCII(range(uri.scheme));
    const bool hasHost = !range(uri.hostText).empty();
    uriFreeUriMembersA(&uri);
    if (scheme == "mailto") return owned;
    // Web links also need a host: "http:page" parses but is refused.
    if ((scheme == "http" || scheme == "https") && hasHost) return owned;
    return std::nullopt;
}

}  // namespace ombrix::app
