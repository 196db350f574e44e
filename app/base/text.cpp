/*
 * Cleans, bounds, splits and compares UTF-8 text, with ICU supplying the character data,
 * boundaries, case maps, normalization and collation. One decoding loop feeds the scalar rules,
 * and text bound for case mapping or UTF-16 first has its invalid sequences replaced in the same
 * way. A cleaned field passes three stages in order: controls are removed, the rest is cut to a
 * number of scalars, then to an escaped length at a character boundary. Functions that return
 * views point into the caller's text, which must outlive them. ICU failures surface as Error.
 */
#include "app/base/text.h"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/usearch.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>

#include "engine/common/utf8.h"
#include "platform/error.h"

namespace ombrix::text {

namespace {

constexpr char32_t replacement = 0xFFFD;

/// Calls `visit(scalar, bytes)` for each scalar of `text`; an invalid sequence is one U+FFFD.
template <class Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        // A bad sequence takes at least one byte even if the decoder reports a length of 0;
        // otherwise the loop would never end.
        const std::size_t length = d.valid ? d.length : std::max<std::size_t>(d.length, 1);
        // The visitor gets the source bytes beside the scalar, so it can keep offsets into the
        // original text even where U+FFFD stands in. Returning false ends the walk.
        if (!visit(d.valid ? d.code_point : replacement, text.substr(0, length))) return;
        text.remove_prefix(length);
    }
}

/// `text` itself when valid UTF-8, else a copy with each invalid sequence as U+FFFD, so that
/// ICU sees the same scalars as every other rule here.
std::string_view wellFormed(std::string_view text, std::string& storage) {
    // Valid text costs no copy. Otherwise the result points into `storage`, so a caller must keep
    // both strings alive and unchanged while it uses the view.
    if (utf8::is_valid(text)) return text;
    storage.clear();
    forEachScalar(text, [&](char32_t c, std::string_view) {
        utf8::append(storage, c);
        return true;
    });
    return storage;
}

[[noreturn]] void unicodeFailure() {
    throw Error("The text could not be processed.");
}

// These deleters let unique_ptr close the ICU handles, also when an exception leaves the function
// or a thread ends.
struct BreakIteratorClose {
    void operator()(UBreakIterator* it) const noexcept { ubrk_close(it); }
};
struct CaseMapClose {
    void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};
struct CollatorClose {
    void operator()(UCollator* collator) const noexcept { ucol_close(collator); }
};
struct SearchClose {
    void operator()(UStringSearch* search) const noexcept { usearch_close(search); }
};

/// A character break iterator per thread (ICU iterators are not shared between threads).
UBreakIterator* characterBreaks() {
    // The initializer runs at a thread's first call. If it throws, the variable stays
    // uninitialized and the next call tries again. Callers borrow the pointer and must not close
    // it.
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale name selects ICU's root rules, so the boundaries do not vary with the
        // user's language.
        UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) unicodeFailure();
        return std::unique_ptr<UBreakIterator, BreakIteratorClose>(it);
    }();
    return iterator.get();
}

// The caller owns the returned map. Its locale is the root one, so "I" lower-cases to "i" even
// where the user's language is Turkish.
UCaseMap* caseMap(std::uint32_t options) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", options, &status);
    if (U_FAILURE(status)) unicodeFailure();
    return map;
}

/// Runs a UTF-8 case mapping of ICU with room found by preflight.
template <class Map>
std::string mapCase(std::string_view text, UCaseMap* map, Map&& function) {
    std::string storage;
    const std::string_view source = wellFormed(text, storage);
    // The 16 spare bytes let short texts grow in the first pass: U+0130 alone is 2 bytes and
    // lower-cases to 3.
    std::string out(source.size() + 16, '\0');
    for (;;) {
        // The status starts afresh in each pass, because ICU functions do nothing when handed one
        // that already holds a failure, and an overflow counts as a failure.
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            function(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                     static_cast<int32_t>(source.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU still returns the full length it needs, so the next pass has enough
            // room.
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) unicodeFailure();
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

std::u16string toUTF16(std::string_view text) {
    std::string storage;
    const std::string_view source = wellFormed(text, storage);
    std::u16string out(source.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                  source.data(), static_cast<int32_t>(source.size()), &status);
    if (U_FAILURE(status)) unicodeFailure();
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string toUTF8(std::u16string_view text) {
    // A UTF-16 unit becomes at most 3 bytes. A surrogate pair becomes 4 bytes, within the 6 set
    // aside for its two units.
    std::string out(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length,
                reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                &status);
    if (U_FAILURE(status)) unicodeFailure();
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Finds the first and the last scalar to keep and returns everything between them, inner white
// space included. For " a b ", `start` ends at 1 and `end` at 4, which gives "a b".
std::string_view trimming(std::string_view text, bool (*drop)(char32_t) noexcept) {
    std::size_t start = text.size();
    std::size_t end = 0;
    std::size_t offset = 0;
    forEachScalar(text, [&](char32_t c, std::string_view bytes) {
        if (!drop(c)) {
            start = std::min(start, offset);
            end = offset + bytes.size();
        }
        offset += bytes.size();
        return true;
    });
    // When nothing is kept, `start` is still the text's size and `end` still 0, so the result is
    // empty.
    if (start >= end) return {};
    return text.substr(start, end - start);
}

}  // namespace

bool isControlOrFormat(char32_t c) noexcept {
    // These marks, embeddings, isolates and the byte-order mark are settled without asking ICU.
    // The category test below adds the others, such as the soft hyphen and the zero-width joiner.
    if (c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF) {
        return true;
    }
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

std::string removingControls(std::string_view text, std::u32string_view kept) {
    std::string out;
    // A starting size, not a bound: a single bad byte grows to the 3 bytes of U+FFFD.
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::string_view) {
        if (!isControlOrFormat(c) || kept.find(c) != std::u32string_view::npos) {
            utf8::append(out, c);
        }
        return true;
    });
    return out;
}

bool containsControl(std::string_view text, std::u32string_view kept) {
    bool found = false;
    forEachScalar(text, [&](char32_t c, std::string_view) {
        // Holds the answer for the latest scalar only, which is enough because the walk stops at
        // the first hit.
        found = isControlOrFormat(c) && kept.find(c) == std::u32string_view::npos;
        return !found;
    });
    return found;
}

std::string displayText(std::string_view text) {
    std::string cleaned = removingControls(text);
    // Only the length of the truncated view is used, to shrink the string in place.
    cleaned.resize(utf8::truncate_chars(cleaned, displayScalarLimit).size());
    return cleaned;
}

// Gives the bytes one scalar takes once escaped: 2 for a backslash pair, 6 for another control
// below 0x20 (backslash, "u" and four digits), else its UTF-8 length.
std::size_t escapedLength(char32_t c) noexcept {
    switch (c) {
    case '"':
    case '\\':
    case '\t':
    case '\n':
    case '\r': return 2;
    default: break;
    }
    // Tab, line feed and carriage return are below 0x20 too, but the switch has already returned 2
    // for them.
    if (c < 0x20) return 6;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return 4;
}

std::string boundedField(std::string_view text, std::size_t escapedLimit) {
    std::size_t total = 0;
    std::size_t end = 0;
    for (const std::string_view character : characters(text)) {
        forEachScalar(character, [&](char32_t c, std::string_view) {
            total += escapedLength(c);
            return true;
        });
        // The whole character is counted before `end` moves, so one that crosses the limit is left
        // out entirely. Everything after it goes too, even a shorter character that would fit,
        // which keeps the result a prefix.
        if (total > escapedLimit) break;
        end += character.size();
    }
    std::string out;
    // A bad sequence was counted above as 3, the size of the U+FFFD that replaces it here. The
    // view may point into `out`, so it is copied before `out` is destroyed.
    return std::string(wellFormed(text.substr(0, end), out));
}

std::string cleanedField(std::string_view text, std::size_t escapedLimit) {
    // The scalar limit of the display text holds here as well, however large `escapedLimit` is.
    return boundedField(displayText(text), escapedLimit);
}

bool isLineBreak(char32_t c) noexcept {
    // The first range is line feed, vertical tab, form feed and carriage return.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpaceOrLineBreak(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool isWhiteSpace(char32_t c) noexcept {
    // Unicode's white space property covers the line breaks too, so they have to be taken out
    // again.
    return isWhiteSpaceOrLineBreak(c) && !isLineBreak(c);
}

bool isLetterMarkOrNumber(char32_t c) noexcept {
    // The mask has one bit for each general category, so a single AND tests all letter, mark and
    // number categories.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) !=
           0;
}

std::string_view trimmingWhiteSpace(std::string_view text) {
    return trimming(text, &isWhiteSpace);
}

std::string_view trimmingWhiteSpaceAndLineBreaks(std::string_view text) {
    return trimming(text, &isWhiteSpaceOrLineBreak);
}

bool isBlank(std::string_view text) {
    // Remains true for empty text, since the visitor is then never called.
    bool blank = true;
    forEachScalar(text, [&](char32_t c, std::string_view) {
        blank = isWhiteSpaceOrLineBreak(c);
        return blank;
    });
    return blank;
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    // An empty view may carry a null pointer, and it has no characters to find.
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) unicodeFailure();
    UBreakIterator* breaks = characterBreaks();
    // The thread's iterator is reused, so it must be pointed at this text before any boundary is
    // asked for.
    ubrk_setUText(breaks, utext, &status);
    if (U_FAILURE(status)) {
        // unicodeFailure throws and no owner object holds the UText, so it has to be closed first.
        utext_close(utext);
        unicodeFailure();
    }
    // Offsets of a UTF-8 UText are byte offsets into `text`.
    int32_t start = ubrk_first(breaks);
    // Each boundary ends one character and starts the next. An "e" with U+0301 followed by "x" has
    // boundaries at 0, 3 and 4, which gives views of 3 bytes and 1 byte.
    for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
        out.push_back(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    utext_close(utext);
    return out;
}

std::size_t characterCount(std::string_view text) {
    return characters(text).size();
}

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (const std::string_view character : characters(text)) {
        // The count is tested before it is lowered, so 0 takes no character. The text has been
        // split in full by then, so the cost follows its length and not `count`.
        if (count-- == 0) break;
        end += character.size();
    }
    return text.substr(0, end);
}

std::string lowercased(std::string_view text) {
    // Kept for the life of the thread, so later calls do not open a map again.
    thread_local std::unique_ptr<UCaseMap, CaseMapClose> map(caseMap(0));
    return mapCase(text, map.get(), &ucasemap_utf8ToLower);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    thread_local std::unique_ptr<UCaseMap, CaseMapClose> map(caseMap(U_FOLD_CASE_DEFAULT));
    // Both sides are folded in full and compared as bytes. Nothing is normalized, so a composed
    // and a decomposed accented letter differ here. Invalid sequences all become U+FFFD and can
    // therefore match each other.
    return mapCase(a, map.get(), &ucasemap_utf8FoldCase) ==
           mapCase(b, map.get(), &ucasemap_utf8FoldCase);
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is not closed here.
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) unicodeFailure();
    const std::u16string source = toUTF16(text);
    const auto* chars = reinterpret_cast<const UChar*>(source.data());
    const auto length = static_cast<int32_t>(source.size());
    // Only a definite yes skips the work; an uncertain answer goes on to full normalization.
    if (unorm2_quickCheck(normalizer, chars, length, &status) == UNORM_YES && U_SUCCESS(status)) {
        // Converts back rather than returning the input, so invalid sequences come out as U+FFFD
        // on this path too.
        return toUTF8(source);
    }
    std::u16string out(source.size() + 16, u'\0');
    for (;;) {
        status = U_ZERO_ERROR;
        const int32_t written =
            unorm2_normalize(normalizer, chars, length, reinterpret_cast<UChar*>(out.data()),
                             static_cast<int32_t>(out.size()), &status);
        // Serves both outcomes: after an overflow `written` is the length needed, so the buffer
        // grows for the next pass; after success the unused tail is cut off.
        out.resize(static_cast<std::size_t>(written));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) unicodeFailure();
        return toUTF8(out);
    }
}

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view search) {
    // ICU reports an error for an empty pattern or text, so both are answered here.
    if (search.empty() || text.empty()) return false;
    // Primary strength compares base letters only, so case and accents make no difference;
    // the collator per thread, since ICU collators are not shared between threads.
    thread_local std::unique_ptr<UCollator, CollatorClose> collator = [] {
        // A C or POSIX environment maps to ICU's en_US_POSIX, whose collation tells case apart
        // even at primary strength: the root collation stands in for it.
        const std::string_view locale = uloc_getDefault();
        UErrorCode status = U_ZERO_ERROR;
        // The locale is read at the thread's first search, so a later change of the default does
        // not reach this collator. Its name comes from a null-terminated string, which is why
        // data() can be passed on.
        UCollator* c =
            ucol_open(locale.find("POSIX") == std::string_view::npos ? locale.data() : "", &status);
        if (U_FAILURE(status)) unicodeFailure();
        ucol_setStrength(c, UCOL_PRIMARY);
        return std::unique_ptr<UCollator, CollatorClose>(c);
    }();
    const std::u16string haystack = toUTF16(text);
    const std::u16string needle = toUTF16(search);
    UErrorCode status = U_ZERO_ERROR;
    // The searcher refers to both UTF-16 strings without copying them. They are declared before it
    // and so are destroyed after it. The collator stays with its own thread-local owner.
    std::unique_ptr<UStringSearch, SearchClose> searcher(usearch_openFromCollator(
        reinterpret_cast<const UChar*>(needle.data()), static_cast<int32_t>(needle.size()),
        reinterpret_cast<const UChar*>(haystack.data()), static_cast<int32_t>(haystack.size()),
        collator.get(), nullptr, &status));
    if (U_FAILURE(status)) unicodeFailure();
    const int32_t at = usearch_first(searcher.get(), &status);
    if (U_FAILURE(status)) unicodeFailure();
    // One match is enough, so the search is not continued; USEARCH_DONE means that there was none.
    return at != USEARCH_DONE;
}

}  // namespace ombrix::text
