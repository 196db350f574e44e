/*
 * Picks an index into the window list by running ordered searches through first, which takes the
 * earliest match. Each rule is tried only when those before it found nothing.
 */
#include "app/shell/WindowChoice.h"

namespace ombrix::app {

namespace {

bool isRegular(const WindowFacts& w) {
    return !w.quick && !w.workspace;
}
bool isOrdinary(const WindowFacts& w) {
    return !w.workspace;
}

template <class Test>
std::optional<std::size_t> first(const std::vector<WindowFacts>& windows, Test test) {
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (test(windows[i])) return i;
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> intentWindow(const std::vector<WindowFacts>& windows) {
    if (auto i = first(windows, [](auto& w) { return isRegular(w) && w.key; })) return i;
    if (auto i = first(windows, [](auto& w) { return isOrdinary(w) && w.key; })) return i;
    // Without a key window, a main regular window beats an earlier one: with regular windows 0 and
    // 1 and 1 main, the answer is 1.
    if (auto i = first(windows, isRegular)) {
        if (auto main = first(windows, [](auto& w) { return isRegular(w) && w.main; })) return main;
        return i;
    }
    // No regular window exists here, so only a visible quick terminal can match.
    return first(windows, [](auto& w) { return isOrdinary(w) && w.visible; });
}

std::optional<std::size_t> hostWindow(const std::vector<WindowFacts>& windows) {
    if (auto i = first(windows, [](auto& w) { return w.key; })) return i;
    if (windows.empty()) return std::nullopt;
    return 0;
}

}  // namespace ombrix::app
