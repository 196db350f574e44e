/*
 * Turns an X11 key code and event state into a KeyEvent by looking the code up twice in one
 * keymap, once with the core modifiers and once with Shift alone. Both factories create a context,
 * obtain a keymap and pass it to adopt, which lets a model out only when both of its states exist.
 * Each event call rewrites both states before reading them, so nothing carries over from the event
 * before.
 */
#include "app/view/KeyModel.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

namespace ombrix::app {

namespace {

[[gnu::format(printf, 3, 0)]] void logFromXkb(xkb_context*, xkb_log_level, const char* format,
                                              va_list args) {
    char line[512];
    // Messages of 512 bytes or more are cut; the line stays null-terminated.
    std::vsnprintf(line, sizeof line, format, args);
    log::debug("keyboard", line);
}

/// The character `keycode` gives in `state`, as the key tables expect it: Backspace gives DEL,
/// and DEL from any other key (forward Delete) is no character.
std::u32string characterOf(xkb_state* state, xkb_keycode_t keycode) {
    // This test comes first because the generic lookup gives U+0008 for Backspace and U+007F for
    // forward Delete.
    if (xkb_state_key_get_one_sym(state, keycode) == XKB_KEY_BackSpace) return U"\x7f";
    const char32_t c = xkb_state_key_get_utf32(state, keycode);
    if (c == 0 || c == 0x7F) return {};
    return std::u32string(1, c);
}

using Context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>;

Context newContext() {
    Context context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
    if (context) xkb_context_set_log_fn(context.get(), logFromXkb);
    return context;
}

/// A model of `keymap` (adopted), or `failure` when there is none or its states cannot be made.
std::expected<KeyModel, std::string> adopt(xkb_keymap* keymap, const std::string& failure) {
    if (!keymap) return std::unexpected(failure);
    // From here the model owns the keymap, so the failure return below also releases it.
    KeyModel model(keymap);
    if (!model.valid()) return std::unexpected(failure);
    return model;
}

}  // namespace

void KeyModel::KeymapDeleter::operator()(xkb_keymap* keymap) const noexcept {
    xkb_keymap_unref(keymap);
}

void KeyModel::StateDeleter::operator()(xkb_state* state) const noexcept {
    xkb_state_unref(state);
}

// In the initialisers `keymap` is the raw parameter, not the member. It must not be null, which
// adopt checks beforehand.
KeyModel::KeyModel(xkb_keymap* keymap)
    : keymap(keymap), full(xkb_state_new(keymap)), shiftOnly(xkb_state_new(keymap)) {}

std::expected<KeyModel, std::string> KeyModel::fromNames(const KeymapNames& names) {
    const std::string failure =
        "The keyboard layout \"" + names.layout + "\" could not be compiled.";
    const Context context = newContext();
    if (!context) return std::unexpected(failure);
    const xkb_rule_names rmlvo{names.rules.c_str(), names.model.c_str(), names.layout.c_str(),
                               names.variant.c_str(), names.options.c_str()};
    // The keymap holds its own reference to the context, so it outlives the local one.
    return adopt(xkb_keymap_new_from_names(context.get(), &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS),
                 failure);
}

std::expected<KeyModel, std::string> KeyModel::fromX11(xcb_connection_t* connection) {
    const std::string failure = "The X server's keyboard layout could not be read.";
    if (!connection) return std::unexpected(failure);
    // The extension must be set up before the device can be queried; zero means failure and leaves
    // the device at -1.
    const int ready = xkb_x11_setup_xkb_extension(
        connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
    const std::int32_t device = ready ? xkb_x11_get_core_keyboard_device_id(connection) : -1;
    const Context context = newContext();
    if (device < 0 || !context) return std::unexpected(failure);
    return adopt(xkb_x11_keymap_new_from_device(context.get(), connection, device,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS),
                 failure);
}

KeyEvent KeyModel::event(std::uint32_t keycode, std::uint32_t state) {
    const std::uint32_t mods = state & x11::coreModifierMask;
    const std::uint32_t group = x11::groupOf(state);
    // Modifiers go in as depressed and the group as the locked layout. State 0x2005 gives mods
    // 0x05 (Shift and Ctrl) and group 1; shiftOnly then gets 0x01.
    xkb_state_update_mask(full.get(), mods, 0, 0, 0, 0, group);
    xkb_state_update_mask(shiftOnly.get(), mods & x11::shiftMask, 0, 0, 0, 0, group);

    KeyEvent event;
    // Codes below 8 have no evdev number, and the unsigned subtraction would wrap.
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
