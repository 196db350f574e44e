/*
 * Turns saved window layouts into JSON and back, brings them into bounds and places a saved frame
 * on the present screens. Layouts, windows and tabs each handle their own values and hand their
 * children to the level below. Decoding checks types but applies no limits, so clamped is a
 * separate step to run on a decoded value before relying on its counts, shares or selected index.
 * Clamping returns a new value and leaves the source as it was.
 */
#include "app/windows/WindowLayout.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "app/bridge/SavedLayoutText.h"

namespace ombrix::app {

namespace {

template <class T>
std::vector<T> firstOf(const std::vector<T>& values, std::size_t limit) {
    return {values.begin(), values.begin() + static_cast<long>(std::min(values.size(), limit))};
}

template <class T>
app_json::Value jsonArray(const std::vector<T>& items) {
    app_json::Value array = app_json::Value::array();
    for (const T& item : items) array.push_back(item.json());
    return array;
}

// A missing key gives an empty list, but a single item that fails to decode throws and fails the
// whole list.
template <class T>
std::vector<T> decodeArray(const app_json::Value& object, std::string_view key) {
    std::vector<T> items;
    const auto array = app_json::optionalMember<std::vector<app_json::Value>>(object, key);
    if (!array) return items;
    items.reserve(array->size());
    for (const app_json::Value& item : *array) items.push_back(T::decode(item));
    return items;
}

/// `read` of an optional pane value: anything undecodable reads as absent.
template <class T, class Decode>
std::optional<T> tolerantMember(const app_json::Value& object, std::string_view key,
                                Decode decode) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    try {
        return decode(*it);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

bool isUsableConversation(const AgentConversation& conversation) {
    return conversation.resumeCommand() && std::isfinite(conversation.reported);
}

}  // namespace

app_json::Value WindowLayout::Pane::json() const {
    app_json::Value value = app_json::Value::object();
    value["directory"] = directory;
    if (profile) value["profile"] = profile->uuidString();
    if (scrollback) value["scrollback"] = *scrollback;
    if (agent) value["agent"] = agent->json();
    if (task) value["task"] = task->json();
    return value;
}

WindowLayout::Pane WindowLayout::Pane::decode(const app_json::Value& value) {
    Pane pane;
    pane.directory = app_json::optionalMember<std::string>(value, "directory").value_or("");
    pane.profile = tolerantMember<UUID>(value, "profile", [](const app_json::Value& v) {
        const auto id = UUID::parse(app_json::read<std::string>(v));
        // Thrown for tolerantMember to catch, so a malformed identifier leaves the pane without a
        // profile instead of failing the layout.
        if (!id) throw DecodingError("The profile is not a UUID.");
        return *id;
    });
    pane.scrollback = tolerantMember<std::string>(
        value, "scrollback",
        [](const app_json::Value& v) { return app_json::read<std::string>(v); });
    pane.agent = tolerantMember<AgentConversation>(value, "agent", &AgentConversation::decode);
    if (pane.agent && !isUsableConversation(*pane.agent)) pane.agent.reset();
    pane.task = tolerantMember<AgentTaskPane>(value, "task", &AgentTaskPane::decode);
    if (pane.task && !pane.task->task.isValid()) pane.task.reset();
    // A task that was stored but no longer reads makes its conversation untrustworthy too.
    const auto task = value.find("task");
    if (!pane.task && task != value.end() && !task->is_null()) pane.agent.reset();
    return pane;
}

// Keeps one share per pane and a sum of 1. Three panes with 2, 1, 1 are divided by the largest to
// 1, 0.5, 0.5, which add up to 2, and end as 0.5, 0.25, 0.25. The count is compared after the
// panes are cut, so nine panes with nine shares become eight panes of 0.125 each.
WindowLayout::Tab WindowLayout::Tab::clamped() const {
    Tab tab;
    tab.panes = firstOf(panes, maxPanes);
    if (tab.panes.empty()) tab.panes.emplace_back();
    const std::size_t count = tab.panes.size();
    std::vector<double> valid;
    valid.reserve(fractions.size());
    // An unusable share becomes 0 and keeps its position, so the others still match their panes:
    // NaN and 3 for two panes end as 0 and 1.
    for (const double f : fractions) valid.push_back(std::isfinite(f) && f > 0 ? f : 0.0);
    const double largest = valid.empty() ? 0.0 : *std::ranges::max_element(valid);
    // The test on the largest share also catches a list of zeros, which would divide by zero
    // below.
    if (valid.size() != count || !(largest > 0)) {
        tab.fractions.assign(count, 1.0 / static_cast<double>(count));
        return tab;
    }
    // Dividing by the largest first keeps the sum finite for values near the top of the range.
    double sum = 0;
    for (double& f : valid) sum += (f /= largest);
    for (double& f : valid) f /= sum;
    tab.fractions = std::move(valid);
    return tab;
}

app_json::Value WindowLayout::Tab::json() const {
    app_json::Value value = app_json::Value::object();
    value["panes"] = jsonArray(panes);
    value["fractions"] = fractions;
    return value;
}

WindowLayout::Tab WindowLayout::Tab::decode(const app_json::Value& value) {
    Tab tab;
    tab.panes = decodeArray<Pane>(value, "panes");
    tab.fractions = app_json::optionalMember<std::vector<double>>(value, "fractions")
                        .value_or(std::vector<double>{});
    return tab;
}

WindowLayout::Window WindowLayout::Window::clamped() const {
    Window window;
    window.frame = firstOf(frame, maxFrameValues);
    for (const Tab& tab : firstOf(tabs, maxTabs)) window.tabs.push_back(tab.clamped());
    // The window code opens one fresh pane for a tab without panes.
    if (window.tabs.empty()) window.tabs.emplace_back();
    // The list holds a tab by now, so the upper bound is never below 0, as std::clamp requires;
    // with 16 tabs, 20 becomes 15 and -1 becomes 0.
    window.selectedTab =
        std::clamp<std::int64_t>(selectedTab, 0, static_cast<std::int64_t>(window.tabs.size()) - 1);
    return window;
}

app_json::Value WindowLayout::Window::json() const {
    app_json::Value value = app_json::Value::object();
    value["frame"] = frame;
    value["selectedTab"] = selectedTab;
    value["tabs"] = jsonArray(tabs);
    return value;
}

WindowLayout::Window WindowLayout::Window::decode(const app_json::Value& value) {
    Window window;
    window.frame = app_json::optionalMember<std::vector<double>>(value, "frame")
                       .value_or(std::vector<double>{});
    window.selectedTab = app_json::optionalMember<std::int64_t>(value, "selectedTab").value_or(0);
    window.tabs = decodeArray<Tab>(value, "tabs");
    return window;
}

// Up to 8 panes each get the cap of 16384 bytes, as 131072 / 8 is exactly that; 20 panes get 6553
// each. Counting at least one pane avoids a division by zero for windows without panes.
std::int64_t WindowLayout::textBudget(const std::vector<Window>& windows) {
    std::int64_t panes = 0;
    for (const Window& window : windows)
        for (const Tab& tab : window.tabs) panes += static_cast<std::int64_t>(tab.panes.size());
    return std::min(maxPaneTextBytes, maxLayoutTextBytes / std::max<std::int64_t>(panes, 1));
}

WindowLayout WindowLayout::clamped() const {
    WindowLayout layout;
    layout.name = name;
    for (const Window& window : firstOf(windows, maxWindows))
        layout.windows.push_back(window.clamped());
    // Counted on the clamped windows, so panes that were cut off take no share from those that
    // stay.
    const std::int64_t budget = textBudget(layout.windows);
    for (Window& window : layout.windows)
        for (Tab& tab : window.tabs)
            for (Pane& pane : tab.panes) {
                std::string text = SavedLayoutText::bounded(pane.scrollback.value_or(""), budget);
                pane.scrollback =
                    text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
            }
    return layout;
}

app_json::Value WindowLayout::json() const {
    app_json::Value value = app_json::Value::object();
    value["name"] = name;
    value["windows"] = jsonArray(windows);
    return value;
}

WindowLayout WindowLayout::decode(const app_json::Value& value) {
    WindowLayout layout;
    layout.name = app_json::optionalMember<std::string>(value, "name").value_or("");
    layout.windows = decodeArray<Window>(value, "windows");
    return layout;
}

QRectF WindowLayoutGeometry::restoredFrame(const std::vector<double>& values,
                                           const std::vector<QRectF>& screens) {
    // The fallback covers a value that is absent, NaN or infinite, so a short list still gives a
    // full rectangle.
    auto value = [&](std::size_t i, double fallback) {
        return i < values.size() && std::isfinite(values[i]) ? values[i] : fallback;
    };
    QRectF frame(value(0, 0), value(1, 0), std::max(value(2, 1000), 400.0),
                 std::max(value(3, 650), 250.0));
    // Any overlap keeps the frame where it was, even mostly off screen. A frame saved as 5000,
    // 5000, 300, 200 first grows to 400 by 250; on a lone screen of 1440 by 900 at the origin it
    // is then moved to 520, 325. Without screens there is nothing to fit to and it returns
    // unmoved.
    if (screens.empty() ||
        std::ranges::any_of(screens, [&](const QRectF& s) { return s.intersects(frame); }))
        return frame;
    frame.moveCenter(screens.front().center());
    return frame;
}

QRectF WindowLayoutGeometry::restoredFrame(const std::vector<double>& values) {
    std::vector<QRectF> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    // The primary screen goes first because a frame that meets no screen is centred on the first
    // entry; the loop then skips it to avoid listing it twice.
    if (primary) screens.push_back(primary->availableGeometry());
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen != primary) screens.push_back(screen->availableGeometry());
    return restoredFrame(values, screens);
}

}  // namespace ombrix::app
