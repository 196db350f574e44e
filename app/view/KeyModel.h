// What a key types in the active keyboard layout, on xkbcommon: an X11 key code and the event's
// state (modifiers and layout group) become the view's key event, with the key's character under
// Shift alone beside the text it typed. The keymap is compiled from names or read from the X
// server; following the server's changes is the widgets' part.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/view/Key.h"

struct xcb_connection_t;
struct xkb_keymap;
struct xkb_state;

namespace ombrix::app {

/// The bits of an X11 key event's state: the core modifiers (numbered as xkbcommon numbers the
/// real modifiers) and the XKB group.
namespace x11 {
inline constexpr std::uint32_t shiftMask = 1u << 0;
inline constexpr std::uint32_t lockMask = 1u << 1;
inline constexpr std::uint32_t controlMask = 1u << 2;
/// Alt on common keymaps.
inline constexpr std::uint32_t mod1Mask = 1u << 3;
/// Super on common keymaps.
inline constexpr std::uint32_t mod4Mask = 1u << 6;
/// AltGr (the third level) on common keymaps.
inline constexpr std::uint32_t mod5Mask = 1u << 7;
inline constexpr std::uint32_t coreModifierMask = 0xFF;
/// The state bits of XKB group `group` (0 to 3), in bits 13 and 14.
constexpr std::uint32_t groupMask(std::uint32_t group) {
    return (group & 0x3) << 13;
}
/// The XKB group of `state`.
constexpr std::uint32_t groupOf(std::uint32_t state) {
    return (state >> 13) & 0x3;
}
}  // namespace x11

/// The names xkb compiles a keymap from (rules, model, layout, variant, options); empty names
/// take xkb's defaults, never the environment's.
struct KeymapNames {
    std::string rules = "evdev";
    std::string model = "pc105";
    std::string layout = "us";
    std::string variant = {};
    std::string options = {};
};

/// One keymap and the two states that read it. Not thread-safe: the view's thread owns it.
class KeyModel {
public:
    /// Adopts `keymap` (one reference, released with the model), such as the X server's.
    explicit KeyModel(xkb_keymap* keymap);

    /// The model of the keymap compiled from `names`, or the sentence saying it could not be.
    [[nodiscard]] static std::expected<KeyModel, std::string> fromNames(const KeymapNames& names);
    /// The model of the X server's core keyboard on `connection` (xkbcommon-x11; sets the XKB
    /// extension up on the connection), or the sentence saying it could not be read.
    [[nodiscard]] static std::expected<KeyModel, std::string> fromX11(xcb_connection_t* connection);

    /// The event of X11 key code `keycode` (evdev + 8) with X11 event state `state`: the core
    /// modifier bits and the XKB group in bits 13–14. `characters` holds what the key typed with
    /// every modifier (Ctrl+a gives 0x01; dead keys give nothing), `charactersIgnoringModifiers`
    /// the character of the same layout with Shift alone. Backspace gives DEL in both, forward
    /// Delete nothing. Alt is Mod1 and Super Mod4; AltGr (Mod5 on common layouts) is the layout's.
    [[nodiscard]] KeyEvent event(std::uint32_t keycode, std::uint32_t state);

    /// Whether both states could be made from the keymap.
    [[nodiscard]] bool valid() const noexcept { return full && shiftOnly; }

private:
    struct KeymapDeleter {
        void operator()(xkb_keymap* keymap) const noexcept;
    };
    struct StateDeleter {
        void operator()(xkb_state* state) const noexcept;
    };

    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap;
    /// The event's full state, and the same layout with only its Shift.
    std::unique_ptr<xkb_state, StateDeleter> full;
    std::unique_ptr<xkb_state, StateDeleter> shiftOnly;
};

}  // namespace ombrix::app
