#include "app/bridge/SavedLayoutText.h"

#include "app/base/text.h"

namespace ombrix::app {

std::string SavedLayoutText::bounded(std::string_view text, std::int64_t maxBytes) {
    if (maxBytes < 1) return "";
    const std::string cleaned = text::removingControls(text, U"\n");
    std::string_view kept = cleaned;

    // The last 200 lines start after the 200th line feed from the end.
    std::size_t feeds = 0;
    for (std::size_t i = kept.size(); i-- > 0;) {
        if (kept[i] == '\n' && ++feeds == maxLines) {
            kept.remove_prefix(i + 1);
            break;
        }
    }

    // The cleaned text is valid UTF-8, so a tail that starts on a lead byte holds whole scalars.
    const auto budget = static_cast<std::uint64_t>(maxBytes);
    if (kept.size() <= budget) return std::string(kept);
    std::size_t start = kept.size() - static_cast<std::size_t>(budget);
    while (start < kept.size() && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) ++start;
    return std::string(kept.substr(start));
}

}  // namespace ombrix::app
