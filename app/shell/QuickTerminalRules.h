// The quick terminal's rules that need no display: its three hot keys by X key code and modifier
// mask, the lock-key variants a grab must cover, the screen it shows on and the frame it takes.
#pragma once

#include <QPoint>
#include <QRect>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ombrix::app {

/// The X core protocol's modifier bits.
namespace modifierMask {
inline constexpr std::uint16_t shift = 0x0001;
inline constexpr std::uint16_t lock = 0x0002;
inline constexpr std::uint16_t control = 0x0004;
inline constexpr std::uint16_t alt = 0x0008;  // Mod1
/// Where Num Lock sits on nearly every X server, for a server whose map does not say.
inline constexpr std::uint16_t usualNumLock = 0x0010;  // Mod2
}  // namespace modifierMask

/// One hot key: an X key code (a key position; 65 Space, 49 the key left of 1, 36 Return on a
/// PC keyboard) and the modifiers held with it.
struct HotKey {
    std::uint8_t keycode;
    std::uint16_t modifiers;

    friend bool operator==(const HotKey&, const HotKey&) = default;
};

/// The hot key of `choice`: 0 Ctrl+Alt+Space, 1 Ctrl+Alt+grave, 2 Ctrl+Shift+Alt+Return; nothing
/// for any other value.
[[nodiscard]] std::optional<HotKey> hotKey(std::int64_t choice);

/// The modifier sets a grab of `modifiers` covers so that Caps Lock and Num Lock change nothing:
/// none, Caps, Num, both (`numLock` is the mask Num Lock sets; 0 leaves two distinct sets).
[[nodiscard]] std::array<std::uint16_t, 4> lockVariants(std::uint16_t modifiers,
                                                        std::uint16_t numLock);

/// The first of the screens' `frames` holding `pointer`; nothing when none does.
[[nodiscard]] std::optional<std::size_t> screenAt(const std::vector<QRect>& frames, QPoint pointer);

/// The quick terminal's frame in a screen's `available` area: the upper half, 80 % of the width,
/// 10 % in from each side.
[[nodiscard]] QRect quickTerminalFrame(const QRect& available);

}  // namespace ombrix::app
