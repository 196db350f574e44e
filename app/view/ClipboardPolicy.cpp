/*
 * Judges clipboard text and words the messages about it, keeping no state. The two paste checks
 * scan bytes, while the preview and the counts go by whole characters, so a limit never splits
 * one. A write request states the count of the full text, even when its preview is shortened.
 */
#include "app/view/ClipboardPolicy.h"

#include "app/base/text.h"
#include "engine/common/utf8.h"

namespace ombrix::app::ClipboardPolicy {

namespace {

/// White space or a control, where the preview breaks words. Controls always form a character of
/// their own (carriage return and line feed one together), so its first scalar decides.
bool isSeparator(std::string_view character) {
    const utf8::Decoded first = utf8::decode(character);
    // Bytes that do not decode count as U+FFFD, which is no separator, so the preview keeps them.
    const char32_t c = first.valid ? first.code_point : U'\uFFFD';
    return utf8::is_control(c) || text::isWhiteSpaceOrLineBreak(c);
}

}  // namespace

bool acceptsText(std::string_view text) noexcept {
    return text.size() <= maximumBytes && text.find('\0') == std::string_view::npos;
}

bool needsPasteConfirmation(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
        // C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
        if (byte == 0xC2 && i + 1 < text.size()) {
            // In valid UTF-8, 0xC2 is always a lead byte, so this pair is one scalar. A no-break
            // space, 0xC2 0xA0, does not ask.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string writePreview(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    bool afterSeparator = false;
    for (const std::string_view character : text::characters(text)) {
        if (isSeparator(character)) {
            afterSeparator = true;
            continue;
        }
        // Tested only at a character to be kept, so trailing separators add no ellipsis. With a
        // limit of 3, "ab cd" gives "ab c…": the space and the "c" are added together and take the
        // count from 2 to 4.
        if (count >= limit) {
            out += "\u2026";
            break;
        }
        if (afterSeparator && !out.empty()) {
            out += ' ';
            ++count;
        }
        afterSeparator = false;
        out += character;
        ++count;
    }
    return out;
}

std::string characterCount(std::string_view text) {
    const std::size_t count = text::characterCount(text);
    return std::to_string(count) + (count == 1 ? " character" : " characters");
}

std::string writeRequestText(std::string_view text) {
    std::string out = "A program in this terminal wants to copy ";
    out += characterCount(text);
    const std::string preview = writePreview(text, previewLimit);
    if (preview.empty()) {
        out += '.';
        return out;
    }
    out += ":\n\n\u201C";
    out += preview;
    out += "\u201D";
    return out;
}

std::string copiedStatus(std::string_view text) {
    std::string out = "Copied ";
    out += characterCount(text);
    out += " to the clipboard";
    return out;
}

}  // namespace ombrix::app::ClipboardPolicy
