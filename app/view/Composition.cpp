/*
 * Cuts input at whole characters; commit moves the text out, so a second commit returns empty
 * text.
 */
#include "app/view/Composition.h"

#include <utility>

#include "app/base/text.h"

namespace ombrix::app {

void Composition::mark(std::string_view marked) {
    text = std::string(text::prefixCharacters(marked, characterLimit));
}

std::string Composition::commit() {
    return std::exchange(text, {});
}

}  // namespace ombrix::app
