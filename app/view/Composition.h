// The open input-method composition of a view: the text the input method is composing, shown at
// the cursor until it commits. Empty text is no composition.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::app {

struct Composition {
    /// The most characters (grapheme clusters) a composition keeps.
    static constexpr std::size_t characterLimit = 4096;

    /// The composed text, UTF-8.
    std::string text;

    /// Replaces the text with the first `characterLimit` characters of `marked`.
    void mark(std::string_view marked);
    /// The text, leaving the composition empty.
    [[nodiscard]] std::string commit();
    void cancel() { text.clear(); }
    [[nodiscard]] bool empty() const { return text.empty(); }

    friend bool operator==(const Composition&, const Composition&) = default;
};

}  // namespace ombrix::app
