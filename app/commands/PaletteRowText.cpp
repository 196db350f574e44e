#include "app/commands/PaletteRowText.h"

namespace ombrix::app {

std::string paletteShortcutText(const CommandDescriptor& descriptor) {
    // The catalogue's symbols name the other system's keys; only whether there is one counts.
    if (descriptor.shortcut.empty()) return {};
    return std::string(linuxKey(descriptor.id));
}

std::string paletteAccessibleLabel(const CommandDescriptor& descriptor) {
    std::string label = descriptor.title;
    const std::string shortcut = paletteShortcutText(descriptor);
    if (!shortcut.empty()) {
        label += ", ";
        label += shortcut;
    }
    return label;
}

}  // namespace ombrix::app
