// The modifier bits of the kitty keyboard protocol, which the view also uses for the modifiers
// a key event holds.
#pragma once

#include <cstdint>

namespace ombrix::app {

/// An option set with the protocol's bit values. The view sets only shift, alt, ctrl, super and
/// capsLock; hyper, meta and numLock exist for the protocol's sake.
struct KittyModifiers {
    std::uint32_t rawValue = 0;

    static const KittyModifiers shift;
    static const KittyModifiers alt;
    static const KittyModifiers ctrl;
    static const KittyModifiers super;
    static const KittyModifiers hyper;
    static const KittyModifiers meta;
    static const KittyModifiers capsLock;
    static const KittyModifiers numLock;

    [[nodiscard]] constexpr bool contains(KittyModifiers m) const noexcept {
        return (rawValue & m.rawValue) == m.rawValue;
    }
    [[nodiscard]] constexpr bool empty() const noexcept { return rawValue == 0; }
    /// These modifiers without the lock bits (capsLock and numLock).
    [[nodiscard]] constexpr KittyModifiers withoutLocks() const noexcept {
        return {rawValue & ~std::uint32_t{64 | 128}};
    }
    constexpr KittyModifiers& operator|=(KittyModifiers m) noexcept {
        rawValue |= m.rawValue;
        return *this;
    }
    friend constexpr KittyModifiers operator|(KittyModifiers a, KittyModifiers b) noexcept {
        return {a.rawValue | b.rawValue};
    }
    friend constexpr bool operator==(KittyModifiers, KittyModifiers) = default;
};

inline constexpr KittyModifiers KittyModifiers::shift{1};
inline constexpr KittyModifiers KittyModifiers::alt{2};
inline constexpr KittyModifiers KittyModifiers::ctrl{4};
inline constexpr KittyModifiers KittyModifiers::super{8};
inline constexpr KittyModifiers KittyModifiers::hyper{16};
inline constexpr KittyModifiers KittyModifiers::meta{32};
inline constexpr KittyModifiers KittyModifiers::capsLock{64};
inline constexpr KittyModifiers KittyModifiers::numLock{128};

}  // namespace ombrix::app
