/*
 * Composes a window title from a tab's label, and trims animated glyphs from both ends of a
 * program's title. For the trimming the whole text is decoded into scalars with their byte
 * offsets; the cuts are chosen on scalars and made in the original bytes, so no character is
 * split.
 */
#include "app/windows/TabTitle.h"

#include <vector>

#include "app/base/text.h"
#include "engine/common/utf8.h"

namespace ombrix::app::TabTitle {

namespace {

bool isSpinnerGlyph(char32_t c) {
    auto in = [c](char32_t first, char32_t last) { return c >= first && c <= last; };
    switch (c) {
    case 0x00B7:
    case 0x2022:
    case 0x2219:
    case 0x2722:
    case 0x2733:
    case 0x2736:
    case 0x273B:
    case 0x273D:
    case 0x231B:
    case 0x23F3: return true;
    default: break;
    }
    return in(0x2800, 0x28FF) || in(0x25D0, 0x25D3) || in(0x25DC, 0x25E1) || in(0x25F4, 0x25F7) ||
           in(0x1F311, 0x1F318) || in(0x1F550, 0x1F567);
}

bool isStrippable(char32_t c) {
    return isSpinnerGlyph(c) || c == 0xFE0F || text::isWhiteSpaceOrLineBreak(c);
}

/// One scalar with where its bytes start.
struct Scalar {
    char32_t value;
    std::size_t offset;
};

}  // namespace

std::string window(std::string_view title, bool bell) {
    std::string result = bell ? std::string(bellMark) : std::string();
    result += title;
    // The test looks at the label and not at `result`, so a ringing untitled tab reads as the mark
    // and the bare name.
    if (title != appName) result += " \xE2\x80\x94 Ombrix";
    return result;
}

std::string stable(std::string_view title) {
    std::vector<Scalar> scalars;
    for (std::size_t i = 0; i < title.size();) {
        const utf8::Decoded decoded = utf8::decode(title.substr(i));
        if (!decoded.valid) return std::string(title);
        scalars.push_back({decoded.code_point, i});
        i += decoded.length;
    }
    std::size_t first = 0;
    std::size_t last = scalars.size();
    // A run at an end is removed only when a spinner is in it: plain blanks stay as they were.
    auto runHasSpinner = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (isSpinnerGlyph(scalars[i].value)) return true;
        return false;
    };
    std::size_t lead = 0;
    while (lead < last && isStrippable(scalars[lead].value)) ++lead;
    // For "⠋ make" `lead` stops at 2 and the run holds a spinner, so `first` becomes 2; for two
    // plain blanks `lead` is 2 as well, but `first` stays 0.
    if (runHasSpinner(0, lead)) first = lead;
    // The walk back stops at `first`: a title of spinners alone is used up by the leading cut and
    // ends as an empty string.
    std::size_t trail = last;
    while (trail > first && isStrippable(scalars[trail - 1].value)) --trail;
    if (runHasSpinner(trail, last)) last = trail;
    if (first == 0 && last == scalars.size()) return std::string(title);
    // An index equal to the number of scalars has no offset of its own and stands for the end of
    // the text.
    const std::size_t begin = first < scalars.size() ? scalars[first].offset : title.size();
    const std::size_t end = last < scalars.size() ? scalars[last].offset : title.size();
    return std::string(title.substr(begin, end > begin ? end - begin : 0));
}

}  // namespace ombrix::app::TabTitle
