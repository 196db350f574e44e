// What a key types in the active keyboard layout, on xkbcommon: an X11 key code and the event's
// state (modifiers and layout group) become the view's key event, with the key's character under
// Shift alone beside the text it typed. Following the X server's keymap is the view's part.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/view/Key.h"

struct xkb_keymap;
struct xkb_state;

namespace ombrix::app {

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

    /// The event of X11 key code `keycode` (evdev + 8) with X11 event state `state`: the core
    /// modifier bits and the XKB group in bits 13–14. `characters` holds what the key typed with
    /// every modifier (Ctrl+a gives 0x01; dead keys give nothing), `charactersIgnoringModifiers`
    /// the character of the same layout with Shift alone. Backspace gives DEL in both, forward
    /// Delete nothing. Alt is Mod1 and Super Mod4; AltGr (Mod5 on common layouts) is the layout's.
    [[nodiscard]] KeyEvent event(std::uint32_t keycode, std::uint32_t state);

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
