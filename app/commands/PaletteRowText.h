// What one command palette row says: the key people press on this system in place of the
// engine's catalogue text, and the row's accessible label.
#pragma once

#include <string>

#include "app/commands/CommandProvider.h"

namespace ombrix::app {

/// The command's Linux key ("Ctrl+Shift+H" for the engine's "⌘⇧G") when the engine gave the
/// entry a shortcut; empty when it gave none (the fallback list) or the command has no key.
[[nodiscard]] std::string paletteShortcutText(const CommandDescriptor& descriptor);

/// The title, followed by ", " and the shortcut text when there is one.
[[nodiscard]] std::string paletteAccessibleLabel(const CommandDescriptor& descriptor);

}  // namespace ombrix::app
