/*
 * Turns window layouts into JSON in the user defaults and back, keeping no copy in memory, so the
 * stored value is the only state. Changes to named layouts are read-modify-write: load builds the
 * list, the caller edits it, and save checks and writes it whole. Both stores read through
 * storedJSON, which turns an unusable value into an absent one. The workspace is a single layout
 * that is replaced outright and loses its pane text on the way in.
 */
#include "app/shell/WindowLayoutStore.h"

#include <algorithm>

#include "app/base/text.h"
#include "app/support/UserDefaults.h"
#include "platform/log.h"

namespace ombrix::app {

namespace {

/// The stored JSON under `key` when it is within `limit` bytes; larger values are never parsed.
std::optional<app_json::Value> storedJSON(const UserDefaults& defaults, const char* key,
                                          std::size_t limit) {
    const std::optional<std::string> bytes = defaults.data(key);
    // The size is tested before parsing, so an oversized value costs no parse; one of exactly
    // limit bytes is still read.
    if (!bytes || bytes->size() > limit) return std::nullopt;
    try {
        return app_json::parse(*bytes, app_json::TopLevel::Container);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

void clearScrollback(WindowLayout& layout) {
    for (WindowLayout::Window& window : layout.windows)
        for (WindowLayout::Tab& tab : window.tabs)
            for (WindowLayout::Pane& pane : tab.panes) pane.scrollback.reset();
}

}  // namespace

std::optional<std::string> WindowLayoutStore::validatedName(std::string_view name) {
    const std::string_view trimmed = text::trimmingWhiteSpaceAndLineBreaks(name);
    const std::size_t count = text::characterCount(trimmed);
    if (count < 1 || count > maxNameCharacters) return std::nullopt;
    return std::string(trimmed);
}

std::vector<WindowLayout> WindowLayoutStore::load(const UserDefaults& defaults) {
    const std::optional<app_json::Value> json = storedJSON(defaults, key, maxBytes);
    if (!json || !json->is_array()) return {};
    std::vector<WindowLayout> decoded;
    try {
        for (const app_json::Value& item : *json) {
            // The limit is tested before decoding, so a malformed 21st entry is never reached and
            // cannot hide the 20 before it.
            if (decoded.size() == maxLayouts) break;
            decoded.push_back(WindowLayout::decode(item));
        }
    } catch (const DecodingError&) {
        // One malformed layout hides the list rather than showing a part of it.
        return {};
    }
    std::vector<WindowLayout> layouts;
    for (const WindowLayout& layout : decoded) {
        const auto name = validatedName(layout.name);
        // A bad name drops just this layout, unlike a decoding failure. It has already counted
        // toward the limit: 20 decoded entries with one blank name give 19.
        if (!name) continue;
        WindowLayout kept = layout.clamped();
        kept.name = *name;
        layouts.push_back(std::move(kept));
    }
    return layouts;
}

// Names are checked and layouts clamped again here because callers can pass lists that did not
// come from load. The one write is the last step, so a throw before it leaves the old value in
// place.
void WindowLayoutStore::save(const std::vector<WindowLayout>& layouts, UserDefaults& defaults) {
    if (layouts.size() > maxLayouts) throw WindowLayoutError(WindowLayoutError::tooManyLayouts);
    app_json::Value array = app_json::Value::array();
    for (const WindowLayout& layout : layouts) {
        const auto name = validatedName(layout.name);
        if (!name) throw WindowLayoutError(WindowLayoutError::invalidName);
        WindowLayout stored = layout.clamped();
        stored.name = *name;
        array.push_back(stored.json());
    }
    const std::string bytes = app_json::write(array);
    if (bytes.size() > maxBytes) throw WindowLayoutError(WindowLayoutError::tooLarge);
    defaults.setData(key, bytes);
}

bool WindowLayoutStore::upsert(const WindowLayout& layout, UserDefaults& defaults) {
    const auto name = validatedName(layout.name);
    if (!name) return false;
    std::vector<WindowLayout> layouts = load(defaults);
    WindowLayout entry{*name, layout.clamped().windows};
    // A match keeps its place in the list but takes the new spelling: saving "Work" over a stored
    // "work" leaves one entry, named "Work".
    const auto same = std::ranges::find_if(
        layouts, [&](const WindowLayout& l) { return text::equalsIgnoringCase(l.name, *name); });
    if (same != layouts.end()) {
        *same = std::move(entry);
    } else {
        // Making room first keeps save within its count limit: 20 entries become 19, then 20
        // again. The front entry is the one added longest ago, since replacing a layout does not
        // move it.
        if (layouts.size() >= maxLayouts) layouts.erase(layouts.begin());
        layouts.push_back(std::move(entry));
    }
    try {
        save(layouts, defaults);
        return true;
    } catch (const Error& error) {
        log::error("layouts", std::string("Saving window layouts failed: ") + error.what());
        return false;
    }
}

// Errors from save pass through to the caller here, whereas upsert and remove log them. The list
// is written back even when no name matches.
void WindowLayoutStore::removeScrollback(std::string_view name, UserDefaults& defaults) {
    std::vector<WindowLayout> layouts = load(defaults);
    for (WindowLayout& layout : layouts)
        if (text::equalsIgnoringCase(layout.name, name)) clearScrollback(layout);
    save(layouts, defaults);
}

void WindowLayoutStore::remove(std::string_view name, UserDefaults& defaults) {
    std::vector<WindowLayout> layouts = load(defaults);
    std::erase_if(layouts,
                  [&](const WindowLayout& l) { return text::equalsIgnoringCase(l.name, name); });
    try {
        save(layouts, defaults);
    } catch (const Error& error) {
        log::error("layouts", std::string("Deleting a window layout failed: ") + error.what());
    }
}

std::optional<WindowLayout> WorkspaceStore::load(const UserDefaults& defaults) {
    const std::optional<app_json::Value> json = storedJSON(defaults, key, maxBytes);
    if (!json || !json->is_object()) return std::nullopt;
    try {
        WindowLayout layout = WindowLayout::decode(*json);
        // A workspace without windows counts as absent, so a caller that gets a value has at least
        // one stored window to rebuild.
        if (layout.windows.empty()) return std::nullopt;
        return layout.clamped();
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

void WorkspaceStore::save(const WindowLayout& layout, UserDefaults& defaults) {
    if (layout.windows.empty()) return;
    WindowLayout stored = layout;
    // The pane text is cleared on a copy, before the size is measured, so long scrollback cannot
    // push the workspace over its limit.
    clearScrollback(stored);
    const std::string bytes = app_json::write(stored.clamped().json());
    if (bytes.size() > maxBytes) return;
    try {
        defaults.setData(key, bytes);
    } catch (const Error& error) {
        log::error("layouts", std::string("Saving the workspace failed: ") + error.what());
    }
}

}  // namespace ombrix::app
