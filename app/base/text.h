// The app's text rules on Unicode: removing control and format characters from untrusted text,
// the 512-scalar cut and the JSON-escaped length bound of fields, white space and line breaks,
// characters (extended grapheme clusters), lower case, case-insensitive equality, NFC and the
// locale's case- and accent-blind search.
// Texts are UTF-8; an invalid byte reads as U+FFFD. Width rules for the grid are the engine's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::text {

/// A control or format character: general categories Cc and Cf, and always U+200B, U+200E,
/// U+200F, U+202A to U+202E, U+2066 to U+2069 and U+FEFF (zero-width space, directional marks,
/// embeddings, overrides, isolates and the byte-order mark).
[[nodiscard]] bool isControlOrFormat(char32_t c) noexcept;

/// Line feed and tab: the controls that commands and decisions may keep.
inline constexpr std::u32string_view lineFeedAndTab = U"\n\t";

/// `text` without its control and format characters, except those in `kept`; every other
/// scalar stays, in order.
[[nodiscard]] std::string removingControls(std::string_view text, std::u32string_view kept = {});

/// True when `text` holds a control or format character that is not in `kept`.
[[nodiscard]] bool containsControl(std::string_view text, std::u32string_view kept = {});

/// The most scalars a display text keeps.
inline constexpr std::size_t displayScalarLimit = 512;

/// Text that programs, agents and shells supply, made fit to show: control and format
/// characters removed, then at most the first 512 scalars kept. Nothing else changes.
[[nodiscard]] std::string displayText(std::string_view text);

/// The bytes `c` takes in a JSON string of raw UTF-8 with short escapes: 2 for the quotation
/// mark, backslash, tab, line feed and carriage return; 6 for other scalars below U+0020; else
/// its UTF-8 length.
[[nodiscard]] std::size_t escapedLength(char32_t c) noexcept;

/// The longest prefix of whole characters of `text` whose escaped length is at most
/// `escapedLimit` (empty for an empty text or a first character longer than the limit).
[[nodiscard]] std::string boundedField(std::string_view text, std::size_t escapedLimit);

/// An untrusted text cleaned for sending: `displayText`, then `boundedField` at `escapedLimit`.
[[nodiscard]] std::string cleanedField(std::string_view text, std::size_t escapedLimit);

/// A line break: U+000A to U+000D, U+0085, U+2028, U+2029.
[[nodiscard]] bool isLineBreak(char32_t c) noexcept;

/// White space or a line break (Unicode's White_Space: space separators, tab, the line breaks).
[[nodiscard]] bool isWhiteSpaceOrLineBreak(char32_t c) noexcept;

/// White space that is not a line break: the space separators and tab.
[[nodiscard]] bool isWhiteSpace(char32_t c) noexcept;

/// A letter, mark or number: Unicode's general categories L, M and N (what a word is made of).
[[nodiscard]] bool isLetterMarkOrNumber(char32_t c) noexcept;

/// `text` without white space (spaces and tabs, not line breaks) at either end.
[[nodiscard]] std::string_view trimmingWhiteSpace(std::string_view text);

/// `text` without white space and line breaks at either end.
[[nodiscard]] std::string_view trimmingWhiteSpaceAndLineBreaks(std::string_view text);

/// True when every scalar of `text` is white space or a line break (also for empty text).
[[nodiscard]] bool isBlank(std::string_view text);

/// The characters (extended grapheme clusters) of `text`, as views into it.
[[nodiscard]] std::vector<std::string_view> characters(std::string_view text);

/// The number of characters of `text`.
[[nodiscard]] std::size_t characterCount(std::string_view text);

/// The first `count` characters of `text` (all of it when shorter).
[[nodiscard]] std::string_view prefixCharacters(std::string_view text, std::size_t count);

/// `text` in lower case by the Unicode lower-case mapping (one character may become several);
/// the same in every locale.
[[nodiscard]] std::string lowercased(std::string_view text);

/// True when `a` and `b` are the same ignoring case (full Unicode case folding).
[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// `text` in canonical composition (NFC).
[[nodiscard]] std::string nfc(std::string_view text);

/// True when `text` contains `search` under the default locale's collation at primary strength:
/// case, accents and other diacritics are ignored ("CAFE" is found in "Café"), as a person
/// searching expects. An empty `search` is contained nowhere.
[[nodiscard]] bool containsIgnoringCaseAndDiacritics(std::string_view text,
                                                     std::string_view search);

}  // namespace ombrix::text
