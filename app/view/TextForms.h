// Two-way text forms of the view's small enumerations, from one table per enumeration.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace ombrix::app {

/// One enumerator with its text form.
template <class E>
using TextForm = std::pair<E, std::string_view>;

/// The text of `value`; empty when the table lacks it.
template <class E>
[[nodiscard]] constexpr std::string_view textForm(std::span<const TextForm<E>> table, E value) {
    for (const auto& [entry, form] : table) {
        if (entry == value) return form;
    }
    return {};
}

/// The enumerator whose text is exactly `text`; nothing for any other text.
template <class E>
[[nodiscard]] constexpr std::optional<E> fromTextForm(std::span<const TextForm<E>> table,
                                                      std::string_view text) {
    for (const auto& [entry, form] : table) {
        if (form == text) return entry;
    }
    return std::nullopt;
}

}  // namespace ombrix::app
