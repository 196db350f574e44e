// The command palette: a frameless panel over a terminal window with a query field over the
// ranked commands; Return or a click runs the chosen one after the panel has closed.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/commands/CommandProvider.h"
#include "app/windows/CommandPalette.h"

class QLabel;
class QLineEdit;
class QListWidget;

namespace ombrix::app {

/// Main thread only; the provider's engine search runs on every change of the query.
class PaletteController : public CommandPalette {
public:
    static constexpr int width = 560;
    static constexpr int rowHeight = 34;
    /// The list shows at most this many rows and scrolls beyond.
    static constexpr int visibleRows = 8;
    /// Distance kept from the edges of the screen's available area.
    static constexpr int screenMargin = 8;
    /// From the top of the window to the top of the panel.
    static constexpr int topOffset = 76;

    /// A default provider (the linked engine's) when none is given. Builds the panel and runs
    /// one search with the empty query; shows nothing.
    PaletteController(std::unique_ptr<CommandProvider> commands, Execute execute);
    ~PaletteController() override;
    PaletteController(const PaletteController&) = delete;
    PaletteController& operator=(const PaletteController&) = delete;

    void present(QWidget* window) override;
    void dismiss(bool restoreFocus) override;
    void sheetWillBegin() override { dismiss(false); }
    [[nodiscard]] bool dismissed() const override { return dismissed_; }
    [[nodiscard]] bool isVisible() const override;

    /// Runs the selected entry when the panel shows, is not dismissed and a row is selected.
    void runSelected();

    /// The panel, for placement and tests; it lives until this controller goes.
    [[nodiscard]] QWidget* panel() const { return panel_; }
    [[nodiscard]] QLineEdit* searchField() const { return searchField_; }
    [[nodiscard]] QListWidget* table() const { return table_; }
    [[nodiscard]] QLabel* warning() const { return warning_; }
    [[nodiscard]] QLabel* emptyState() const { return emptyState_; }
    [[nodiscard]] const std::vector<CommandDescriptor>& entries() const { return entries_; }

private:
    class Filter;

    void refresh();
    void resize();
    void step(int offset);
    void select(int row);

    std::unique_ptr<CommandProvider> commands_;
    Execute execute_;
    QPointer<QWidget> panel_;
    QLabel* searchIcon_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QListWidget* table_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* emptyState_ = nullptr;
    std::unique_ptr<Filter> filter_;
    std::vector<CommandDescriptor> entries_;
    QPointer<QWidget> parentWindow_;
    bool dismissed_ = false;
};

}  // namespace ombrix::app
