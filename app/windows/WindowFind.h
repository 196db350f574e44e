// Find in one terminal window: which pane the find bar searches, the engine's "find" requests
// with their generation so that late replies are dropped, the outcome in the bar, highlights
// cleared across the window, and the focus handed back when the bar closes.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/Data.h"

namespace ombrix::app {

class FindBarView;

/// Owned by its window, main thread only. Terminals are the window's terminal widgets; the
/// window says which there are and how a request reaches each one's session.
class WindowFind {
public:
    /// A "find" reply's data, or the sentence the request failed with.
    using Reply = std::expected<Data, std::string>;
    using Completion = std::function<void(Reply)>;

    struct Window {
        /// The terminals of the selected tab's panes, left to right.
        std::function<std::vector<QWidget*>()> selectedTerminals;
        /// The terminals of every pane of every tab.
        std::function<std::vector<QWidget*>()> allTerminals;
        /// Sends "find" with `members` to the terminal's session; the completion runs on the main
        /// thread, at once for a local pane, later for a workspace pane.
        std::function<void(QWidget* terminal, app_json::Value members, Completion)> find;
        /// Refreshes the terminal from its session.
        std::function<void(QWidget* terminal)> poll;
        /// Gives the bar its open (height 28, gap 4) or closed (0, 0) place and lays out.
        std::function<void(bool open)> placeBar;
    };

    /// The bar's callbacks are wired here: edits search "latest", Return and the step buttons
    /// "next" or "previous", Escape and the close button close the bar.
    WindowFind(FindBarView& bar, Window window);
    ~WindowFind();
    WindowFind(const WindowFind&) = delete;
    WindowFind& operator=(const WindowFind&) = delete;

    /// True while the query field has the focus and the bar shows.
    [[nodiscard]] bool editingFind() const;
    /// The focused terminal of the selected tab, else the find target when it is there, else
    /// the tab's first terminal; none for a tab without panes.
    [[nodiscard]] QWidget* searchOwner() const;
    [[nodiscard]] QWidget* findTarget() const { return findTarget_; }

    /// Opens the bar for `view` (when it is one of the window's) or the search owner and
    /// focuses the query, selecting all of it when the bar was closed.
    void showFind(QWidget* view);
    /// Searches the owner in direction "latest", "next" or "previous".
    void runSearch(std::string_view direction);
    /// A change of target clears the window's highlights and the status.
    void setFindTarget(QWidget* view);
    /// Drops pending replies, forgets the last query and clears every terminal's highlight.
    void clearFindHighlights();
    /// Clears the highlights of `terminals`; replies are not looked at.
    void clearFindHighlights(const std::vector<QWidget*>& terminals);
    /// Closes the bar, clears the highlights and gives the focus back to the searched pane.
    void closeFind();
    /// For terminals leaving the window with their tab: their highlights cleared, the target,
    /// query and status forgotten, and the bar closed when asked, without moving the focus.
    void releaseFind(const std::vector<QWidget*>& terminals, bool hideBar);

private:
    void setStatus(const QString& text);
    void handleReply(Reply reply, QWidget* owner);

    FindBarView& bar_;
    Window window_;
    std::optional<std::string> searchedQuery_;
    QPointer<QWidget> findTarget_;
    std::uint64_t searchRequest_ = 0;
    /// Replies check it to learn whether this object still exists.
    std::shared_ptr<WindowFind*> self_;
};

}  // namespace ombrix::app
