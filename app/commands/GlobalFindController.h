// The "Find in All Terminals" panel: the scope control, the query field with its keys, the result
// list grouped under window and tab headers, the status line, and opening a match in its pane
// with only that match left highlighted. The search itself is `GlobalFindSearch`'s.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/commands/GlobalFind.h"
#include "app/commands/GlobalFindSearch.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QTableWidget;

namespace ombrix::app {

class GlobalFindApplication;
class TerminalView;
class TerminalWindow;

/// Main thread only. The application keeps one, made on first use, for its whole life; closing
/// the panel only hides it.
class GlobalFindController final : public QWidget {
public:
    static constexpr int hitRowHeight = 36;
    static constexpr int headerRowHeight = 18;

    /// Builds the panel (not shown). `queue` runs the search's turns and its pause; Qt's event
    /// loop when not given.
    explicit GlobalFindController(GlobalFindApplication& app,
                                  std::optional<GlobalFindSearch::Queue> queue = std::nullopt);
    ~GlobalFindController() override;

    using QWidget::show;
    /// Shows the panel in front with the field focused and searches the field's text at once;
    /// `anchor` comes first and is the window of the "This Window" scope.
    void show(TerminalWindow* anchor);
    /// The scope control chose `segment` (0 "This Window", otherwise "All Terminals"); searches
    /// again at once.
    void scopeChanged(int segment);
    /// Takes a search's result unless a newer search started since.
    void apply(GlobalFindSearch::Result result);
    /// Moves the selection over the match rows by +1 or -1, wrapping.
    void moveSelection(int delta);
    /// Opens the selected match, when the list shows the newest search's result.
    void openSelected();
    /// Reveals `hit` in its pane; returns the sentence shown when that failed, else empty.
    std::string activate(const GlobalFindHit& hit);

    [[nodiscard]] GlobalFindScope scope() const { return scope_; }
    [[nodiscard]] const std::vector<GlobalFindHit>& hits() const { return hits_; }
    [[nodiscard]] const std::vector<globalFind::DisplayRow>& rows() const { return rows_; }
    [[nodiscard]] const std::string& statusText() const { return statusText_; }
    [[nodiscard]] const std::string& listStatus() const { return listStatus_; }
    [[nodiscard]] const std::string& actionStatus() const { return actionStatus_; }
    [[nodiscard]] int generation() const { return search_.generation(); }
    [[nodiscard]] int shownToken() const { return shownToken_; }
    /// The selected row; none when nothing is selected.
    [[nodiscard]] std::optional<std::size_t> selectedRow() const;
    [[nodiscard]] QLineEdit* field() const { return field_; }
    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] QLabel* status() const { return status_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    [[nodiscard]] bool anchorOpen() const;
    [[nodiscard]] std::vector<GlobalFindTarget> targets() const;
    /// The live, not stopped pane of session `sessionID`.
    [[nodiscard]] TerminalView* locate(std::uint64_t sessionID) const;
    /// Clears the find highlight of every local pane but `kept`.
    void clearOtherHighlights(const TerminalView& kept);
    void select(std::size_t row);
    void publish();
    void fillTable();

    GlobalFindApplication& app_;
    QPointer<TerminalWindow> anchor_;
    GlobalFindScope scope_ = GlobalFindScope::All;
    std::vector<GlobalFindHit> hits_;
    std::string statusText_;
    std::string listStatus_;
    std::string actionStatus_;
    int shownToken_ = 0;
    std::vector<globalFind::DisplayRow> rows_;
    QButtonGroup* scopeControl_;
    QLineEdit* field_;
    QTableWidget* table_;
    QLabel* status_;
    GlobalFindSearch search_;
};

}  // namespace ombrix::app
