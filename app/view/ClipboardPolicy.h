// The rules for text that moves between the clipboard and a pane: what may be pasted or copied,
// which pastes ask first, the one-line preview of a program's clipboard write, and the sentences
// the pane shows about them. Values only; the view's clipboard side talks to the clipboard.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::app::ClipboardPolicy {

/// The most UTF-8 bytes a pasted, dropped or copied text may have (64 KiB).
inline constexpr std::size_t maximumBytes = 65536;
/// The longest preview of a program's clipboard write, in characters.
inline constexpr std::size_t previewLimit = 120;

/// Status texts.
inline constexpr std::string_view pasteRefused = "Paste requires plain text up to 64 KiB";
inline constexpr std::string_view sheetOpen = "Finish the current dialog before pasting.";
inline constexpr std::string_view noWindow =
    "Paste requires confirmation, but the terminal is not in a window";

/// The paste confirmation.
inline constexpr std::string_view pasteQuestion = "Paste text containing control characters?";
inline constexpr std::string_view pasteWarning = "This text may execute commands in the terminal.";
inline constexpr std::string_view pasteCancel = "Cancel";
inline constexpr std::string_view pasteConfirm = "Paste";
inline constexpr std::string_view pasteSuppression = "Don't ask again";

/// The prompt for a program's clipboard write.
inline constexpr std::string_view writeQuestion = "Allow a program to copy to the clipboard?";
inline constexpr std::string_view writeAllow = "Allow";
inline constexpr std::string_view writeDeny = "Deny";
inline constexpr std::string_view writeSuppression = "Always allow (change in Settings)";

/// True when `text` has at most `maximumBytes` bytes and no NUL.
[[nodiscard]] bool acceptsText(std::string_view text) noexcept;

/// True when valid UTF-8 `text` holds a C0 control other than tab (line feeds and carriage
/// returns included), DEL or a C1 control.
[[nodiscard]] bool needsPasteConfirmation(std::string_view text) noexcept;

/// A one-line preview of at most about `limit` characters: leading and trailing separators
/// (white space, controls) dropped, each inner run of them one space, and U+2026 after the
/// last character kept when the text goes on. Empty when the text holds no other character.
[[nodiscard]] std::string writePreview(std::string_view text, std::size_t limit);

/// "1 character", "N characters": the length of `text` in characters.
[[nodiscard]] std::string characterCount(std::string_view text);

/// The informative text of the prompt for a program's write of `text`: "A program in this
/// terminal wants to copy N characters", then a colon, two line feeds and the preview in
/// quotation marks, or a full stop when the preview is empty.
[[nodiscard]] std::string writeRequestText(std::string_view text);

/// "Copied N characters to the clipboard".
[[nodiscard]] std::string copiedStatus(std::string_view text);

}  // namespace ombrix::app::ClipboardPolicy
