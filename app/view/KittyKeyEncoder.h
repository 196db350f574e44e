// The kitty keyboard protocol (progressive enhancement, CSI u key reports): one key event and the
// flags the program pushed become the bytes to send, the legacy encoding, or nothing. Pure values
// and tables; the view's key handler decides when to ask and sends the result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/view/Key.h"
#include "app/view/KittyModifiers.h"

namespace ombrix::app {

/// The protocol's event types; the raw value is the number sent.
enum class KittyEventType : std::uint8_t { press = 1, repeat = 2, release = 3 };

/// What to do with a key: send `bytes`, take the legacy keyboard path, or send nothing.
struct KittyKeyResult {
    enum class Kind : std::uint8_t { bytes, legacy, none };
    Kind kind = Kind::legacy;
    /// The bytes to send; empty unless `kind` is bytes.
    std::string bytes;

    [[nodiscard]] static KittyKeyResult sending(std::string bytes) {
        return {Kind::bytes, std::move(bytes)};
    }
    [[nodiscard]] static KittyKeyResult legacy() { return {Kind::legacy, {}}; }
    [[nodiscard]] static KittyKeyResult none() { return {Kind::none, {}}; }

    friend bool operator==(const KittyKeyResult&, const KittyKeyResult&) = default;
    /// "legacy", "none" or the bytes with ESC written as "\e", for test failures and logs.
    friend std::ostream& operator<<(std::ostream& out, const KittyKeyResult& result);
};

/// A US ANSI key's character without and with Shift.
struct AnsiCharacters {
    char32_t base;
    char32_t shifted;
};

/// One key event in the terms the encoder needs.
struct KittyKeyInput {
    Key keyCode{};
    /// The key's unshifted character, lower-cased; nothing for keys without a character.
    std::optional<char32_t> key;
    /// The character the key produced with Shift, only when Shift is held.
    std::optional<char32_t> shiftedKey;
    /// The character of the same physical key on the US ANSI layout.
    std::optional<char32_t> baseLayoutKey;
    /// The text the key produced, without control characters; empty for a release and whenever
    /// Ctrl or Super is held.
    std::u32string text;
    KittyModifiers modifiers;
    KittyEventType event = KittyEventType::press;

    /// The input of `event`, or nothing when the event has no key in the table or when Alt does
    /// not act as Meta (`optionAsAlt` off) on a character key: the layout composes that
    /// character, and the input method must deliver it.
    [[nodiscard]] static std::optional<KittyKeyInput> make(const KeyEvent& event, bool optionAsAlt,
                                                           KittyEventType type);

    /// The fixed US ANSI layout: the 48 character keys with their unshifted and shifted
    /// characters.
    [[nodiscard]] static const std::map<Key, AnsiCharacters>& ansi();

    friend bool operator==(const KittyKeyInput&, const KittyKeyInput&) = default;
};

/// A modifier key's protocol key number and the modifier bit it holds down.
struct KittyModifierKey {
    std::uint32_t code;
    KittyModifiers modifier;
};

/// The encoder; no instances.
class KittyKeyEncoder {
public:
    KittyKeyEncoder() = delete;

    /// Flag bits; only the low five bits of a flags value are looked at.
    static constexpr int disambiguate = 1;
    static constexpr int reportEvents = 2;
    static constexpr int reportAlternates = 4;
    static constexpr int reportAllKeys = 8;
    static constexpr int reportText = 16;

    /// The bytes of `input` under `flags`, or legacy, or none.
    [[nodiscard]] static KittyKeyResult encode(const KittyKeyInput& input, int flags);

    /// The report of modifier key `keyCode` going down (`pressed`) or up, with `modifiers` those
    /// in force after the event; none unless `flags` report all keys and `keyCode` is a modifier
    /// key, and none for a release unless they report events.
    [[nodiscard]] static KittyKeyResult encodeModifier(Key keyCode, KittyModifiers modifiers,
                                                       bool pressed, int flags);

    /// The modifier bit of modifier key `keyCode`; nothing for other keys.
    [[nodiscard]] static std::optional<KittyModifiers> modifier(Key keyCode);

    /// The eight modifier keys (left and right Shift, Ctrl, Alt, Super).
    [[nodiscard]] static const std::map<Key, KittyModifierKey>& modifierKeys();
};

}  // namespace ombrix::app
