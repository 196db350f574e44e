// The legacy keyboard encoding: xterm's sequences for cursor, editing and function keys with
// their modifier parameter and application cursor mode, Ctrl and Alt keys, and the basic keys.
// Pure tables; the view asks here when the kitty path answers legacy.
#pragma once

#include <optional>
#include <string>

#include "app/view/Key.h"
#include "app/view/KittyModifiers.h"

namespace ombrix::app {

/// What a key press needs besides the event.
struct LegacyKeyContext {
    /// The program set application cursor mode (DECCKM).
    bool appCursor = false;
    /// "Use Alt as Meta": Alt puts ESC in front of what the key sends.
    bool optionAsAlt = true;
    /// An input-method composition is open; keys then go to the input method.
    bool composing = false;
};

/// Ctrl with the character `scalar`: DEL gives 0x08, the at sign through the tilde give the
/// character AND 0x1F, space gives NUL, anything else nothing. With both `optionAsAlt` and
/// `optionPressed` ESC goes in front.
[[nodiscard]] std::optional<std::string> legacyControlKey(char32_t scalar, bool optionAsAlt,
                                                          bool optionPressed);

/// The sequence of an editing or function key: CSI n~ (Insert, Delete, Page Up and Down,
/// F5–F20) or a letter (Home, End, F1–F4), with the parameter m+1 when Shift (1), Alt (2) or
/// Ctrl (4) is held. Without modifiers Home and End follow `appCursor` (SS3 or CSI) and F1–F4
/// are always SS3. Nothing for other keys.
[[nodiscard]] std::optional<std::string> legacyEditingKey(Key key, KittyModifiers modifiers,
                                                          bool appCursor);

/// The bytes a key press sends on the legacy path, after the caller has handled copy and paste,
/// the kitty path and Super (which sends nothing): Ctrl keys, arrows, editing keys, Return, Tab
/// (Shift+Tab is CSI Z), Backspace, Escape, then Alt as Meta. Nothing means the key goes to the
/// input method, which types its text.
[[nodiscard]] std::optional<std::string> legacyKey(const KeyEvent& event,
                                                   const LegacyKeyContext& context);

}  // namespace ombrix::app
