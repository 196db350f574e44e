// Which of the application's terminal windows an action goes to, chosen from what each window
// is (quick terminal, workspace) and how it stands on the desktop (key, main, visible).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace ombrix::app {

/// One entry of the window list, in creation order.
struct WindowFacts {
    bool quick = false;
    bool workspace = false;
    bool key = false;
    bool main = false;
    bool visible = false;
};

/// The window App Intents and agent actions act on: the key regular window, else the key
/// ordinary one (the quick terminal's included), else the main or first regular window, else the
/// first visible ordinary one; none with only workspace windows.
[[nodiscard]] std::optional<std::size_t> intentWindow(const std::vector<WindowFacts>& windows);

/// The window that hosts the quit sheet and other alerts: the key one, else the first.
[[nodiscard]] std::optional<std::size_t> hostWindow(const std::vector<WindowFacts>& windows);

}  // namespace ombrix::app
