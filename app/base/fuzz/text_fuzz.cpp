// Runs the text rules over any bytes (invalid UTF-8 included) and checks their bounds: the
// display text keeps at most 512 scalars and no control, a bounded field stays within its limit
// and is a prefix of the cleaned text, the characters tile the text, and a search answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/base/text.h"
#include "engine/common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = data[0] * 4u;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string shown = ombrix::text::displayText(text);
    if (!ombrix::utf8::is_valid(shown) || ombrix::utf8::char_count(shown) > 512 ||
        ombrix::text::containsControl(shown)) {
        std::abort();
    }
    const std::string field = ombrix::text::cleanedField(text, limit);
    std::size_t escaped = 0;
    for (std::string_view rest = field; !rest.empty();) {
        const auto d = ombrix::utf8::decode(rest);
        if (!d.valid) std::abort();
        escaped += ombrix::text::escapedLength(d.code_point);
        rest.remove_prefix(d.length);
    }
    if (escaped > limit || shown.compare(0, field.size(), field) != 0) std::abort();

    std::size_t covered = 0;
    for (const std::string_view character : ombrix::text::characters(text)) {
        if (character.data() != text.data() + covered || character.empty()) std::abort();
        covered += character.size();
    }
    if (covered != text.size()) std::abort();

    (void)ombrix::text::trimmingWhiteSpaceAndLineBreaks(text);
    (void)ombrix::text::equalsIgnoringCase(ombrix::text::lowercased(text), ombrix::text::nfc(text));
    // A search of any bytes in any text answers, whatever ICU makes of ignorable characters.
    const std::size_t half = limit % (text.size() + 1);
    (void)ombrix::text::containsIgnoringCaseAndDiacritics(text.substr(half), text.substr(0, half));
    return 0;
}
