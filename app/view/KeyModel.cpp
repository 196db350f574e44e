#include "app/view/KeyModel.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

namespace ombrix::app {

namespace {

[[gnu::format(printf, 3, 0)]] void logFromXkb(xkb_context*, xkb_log_level, const char* format,
                                              va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    log::debug("keyboard", line);
}

/// The character `keycode` gives in `state`, as the key tables expect it: Backspace gives DEL,
/// and DEL from any other key (forward Delete) is no character.
std::u32string characterOf(xkb_state* state, xkb_keycode_t keycode) {
    if (xkb_state_key_get_one_sym(state, keycode) == XKB_KEY_BackSpace) return U"\x7f";
    const char32_t c = xkb_state_key_get_utf32(state, keycode);
    if (c == 0 || c == 0x7F) return {};
    return std::u32string(1, c);
}

}  // namespace

void KeyModel::KeymapDeleter::operator()(xkb_keymap* keymap) const noexcept {
    xkb_keymap_unref(keymap);
}

void KeyModel::StateDeleter::operator()(xkb_state* state) const noexcept {
    xkb_state_unref(state);
}

KeyModel::KeyModel(xkb_keymap* keymap)
    : keymap(keymap), full(xkb_state_new(keymap)), shiftOnly(xkb_state_new(keymap)) {}

std::expected<KeyModel, std::string> KeyModel::fromNames(const KeymapNames& names) {
    const std::string failure =
        "The keyboard layout \"" + names.layout + "\" could not be compiled.";
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
    if (!context) return std::unexpected(failure);
    xkb_context_set_log_fn(context.get(), logFromXkb);
    const xkb_rule_names rmlvo{names.rules.c_str(), names.model.c_str(), names.layout.c_str(),
                               names.variant.c_str(), names.options.c_str()};
    xkb_keymap* keymap =
        xkb_keymap_new_from_names(context.get(), &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return std::unexpected(failure);
    KeyModel model(keymap);
    if (!model.full || !model.shiftOnly) return std::unexpected(failure);
    return model;
}

KeyEvent KeyModel::event(std::uint32_t keycode, std::uint32_t state) {
    const std::uint32_t mods = state & x11::coreModifierMask;
    const std::uint32_t group = x11::groupOf(state);
    xkb_state_update_mask(full.get(), mods, 0, 0, 0, 0, group);
    xkb_state_update_mask(shiftOnly.get(), mods & x11::shiftMask, 0, 0, 0, 0, group);

    KeyEvent event;
    if (keycode >= 8) event.key = keyFromEvdev(keycode - 8);
    if (mods & x11::shiftMask) event.modifiers |= KittyModifiers::shift;
    if (mods & x11::controlMask) event.modifiers |= KittyModifiers::ctrl;
    if (mods & x11::mod1Mask) event.modifiers |= KittyModifiers::alt;
    if (mods & x11::mod4Mask) event.modifiers |= KittyModifiers::super;
    if (mods & x11::lockMask) event.modifiers |= KittyModifiers::capsLock;
    event.characters = characterOf(full.get(), keycode);
    event.charactersIgnoringModifiers = characterOf(shiftOnly.get(), keycode);
    return event;
}

}  // namespace ombrix::app
