// Any bytes as a dragged URI list: the first byte picks the pane's shell, the rest is the list.
// A refusal is an `OmbrixError`, never a crash or another exception; a file drop that is taken
// types only quoted words, each followed by one space, within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/bridge/OmbrixError.h"
#include "app/view/DefaultTerminal.h"
#include "app/view/DropPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix::app;
    if (size == 0) return 0;
    const std::optional<DefaultTerminal::LaunchShell> shells[] = {
        DefaultTerminal::LaunchShell::posix, DefaultTerminal::LaunchShell::fish, std::nullopt};
    const auto shell = shells[data[0] % 3];
    const std::string_view list(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto items = DropPolicy::items(list, std::nullopt);
    std::optional<std::string> text;
    try {
        text = DropPolicy::text(items, shell);
    } catch (const OmbrixError&) {
        return 0;
    }
    const bool files = !items.empty() && items.front().fileURL;
    if (text && files) {
        if (text->size() > DropPolicy::maximumPathBytes || text->front() != '\'' ||
            !text->ends_with("' ") || DefaultTerminal::containsUnsafePathCharacters(*text)) {
            std::abort();
        }
    }
    return 0;
}
