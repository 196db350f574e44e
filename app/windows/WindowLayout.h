// The saved shape of terminal windows (named layouts and the autosaved workspace): windows with
// their frames and tabs, tabs with their side-by-side panes and shares, panes with their folder,
// profile, text, conversation and task; the JSON form, the limits that bring any stored value
// back into bounds, and the fitting of a saved frame onto the screens. Values only.
#pragma once

#include <QRectF>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/view/AgentTaskPane.h"
#include "app/windows/AgentConversation.h"

namespace ombrix::app {

struct WindowLayout {
    /// The most windows a layout keeps (the first ones).
    static constexpr std::size_t maxWindows = 8;
    /// The most frame values a window keeps.
    static constexpr std::size_t maxFrameValues = 4;
    /// The most tabs a window keeps.
    static constexpr std::size_t maxTabs = 16;
    /// The most panes a tab keeps.
    static constexpr std::size_t maxPanes = 8;
    /// The most restored text of one pane, in UTF-8 bytes.
    static constexpr std::int64_t maxPaneTextBytes = 16384;
    /// The restored text of a whole layout, divided among its panes.
    static constexpr std::int64_t maxLayoutTextBytes = 131072;

    struct Pane {
        /// The starting folder as an absolute path; "" (or a folder that has gone) starts the
        /// pane in the default folder.
        std::string directory;
        std::optional<UUID> profile;
        /// Recent text shown again at the top of the rebuilt pane.
        std::optional<std::string> scrollback;
        /// A conversation that can be resumed in the pane.
        std::optional<AgentConversation> agent;
        std::optional<AgentTaskPane> task;

        /// "directory", and "profile" (upper case), "scrollback", "agent", "task" when present.
        [[nodiscard]] app_json::Value json() const;
        /// A missing or null "directory" reads as "", another type fails. "profile",
        /// "scrollback", "agent" and "task" read as absent when missing, null or undecodable;
        /// a conversation without a resume command or a finite time, and a task that is not
        /// valid, are dropped too, and a non-null "task" that gave no task drops the conversation.
        [[nodiscard]] static Pane decode(const app_json::Value& value);

        friend bool operator==(const Pane&, const Pane&) = default;
    };

    struct Tab {
        /// Left to right.
        std::vector<Pane> panes;
        /// Each pane's share of the tab's width; after clamping positive (or 0) and summing to 1.
        std::vector<double> fractions;

        /// At most 8 panes (one empty pane when none is left) and fractions that fit them: the
        /// valid ones normalised when there is one per pane, else equal shares.
        [[nodiscard]] Tab clamped() const;
        [[nodiscard]] app_json::Value json() const;
        /// Missing or null keys read as empty; a wrong type fails.
        [[nodiscard]] static Tab decode(const app_json::Value& value);

        friend bool operator==(const Tab&, const Tab&) = default;
    };

    struct Window {
        /// x, y, width and height of the window in screen points; fewer values are tolerated.
        std::vector<double> frame;
        std::int64_t selectedTab = 0;
        std::vector<Tab> tabs;

        /// At most 4 frame values and 16 clamped tabs (one tab without panes when none is
        /// left), and the selected tab within them.
        [[nodiscard]] Window clamped() const;
        [[nodiscard]] app_json::Value json() const;
        /// Missing or null keys take their defaults; a wrong type fails.
        [[nodiscard]] static Window decode(const app_json::Value& value);

        friend bool operator==(const Window&, const Window&) = default;
    };

    std::string name;
    std::vector<Window> windows;

    /// At most 8 clamped windows, each pane's text bounded by `textBudget` of the clamped
    /// windows (an empty result leaves none). The name is kept as it is.
    [[nodiscard]] WindowLayout clamped() const;
    /// The bytes of restored text each pane of `windows` may keep: min(16384, 131072 / panes).
    [[nodiscard]] static std::int64_t textBudget(const std::vector<Window>& windows);

    /// {"name", "windows"}, compact.
    [[nodiscard]] app_json::Value json() const;
    /// Missing or null keys take their defaults; a wrong type anywhere outside a pane's optional
    /// values throws `DecodingError`.
    [[nodiscard]] static WindowLayout decode(const app_json::Value& value);

    friend bool operator==(const WindowLayout&, const WindowLayout&) = default;
};

/// Where a saved window frame goes on the screens there are now.
namespace WindowLayoutGeometry {

/// The frame of the saved `values` on screens whose usable areas are `screens`, the main screen
/// first: missing or non-finite values become 0, 0, 1000 and 650, the width at least 400 and the
/// height at least 250; a frame that meets no screen is centred, size kept, on the main one.
[[nodiscard]] QRectF restoredFrame(const std::vector<double>& values,
                                   const std::vector<QRectF>& screens);
/// As above on the application's screens, the primary one first.
[[nodiscard]] QRectF restoredFrame(const std::vector<double>& values);

}  // namespace WindowLayoutGeometry

}  // namespace ombrix::app
