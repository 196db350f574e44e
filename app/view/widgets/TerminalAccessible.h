// The terminal view as assistive technology sees it: a read-only terminal whose text is the
// snapshot's lines joined with line feeds, with UTF-16 offsets, its cursor, its selection and
// line navigation. The view installs the factory; announcements stay behind the view's hook.
#pragma once

#include <QAccessibleWidget>

#include <optional>

#include "app/view/widgets/TerminalAccessibility.h"

namespace ombrix::app {

class TerminalView;

/// Made by Qt's accessibility layer for a `TerminalView`; GUI thread only.
class TerminalAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TerminalAccessible(TerminalView& view);

    /// Registers the factory with Qt once per process.
    static void install();

    void* interface_cast(QAccessible::InterfaceType type) override;
    QString text(QAccessible::Text type) const override;
    QAccessible::State state() const override;

    // Text.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override;
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    /// The line holding UTF-16 `index` of the text; nothing for a negative index, an index
    /// past the text or no snapshot.
    [[nodiscard]] std::optional<int> lineForIndex(int index) const;
    /// Where line `line` starts and how long it is; nothing for a line that does not exist.
    [[nodiscard]] std::optional<std::pair<int, int>> rangeForLine(int line) const;
    /// The text of a range, clipped to the text's end; nothing for a range that starts outside
    /// it or has a negative length.
    [[nodiscard]] std::optional<QString> substring(int location, int length) const;

private:
    [[nodiscard]] TerminalView& view() const;
    /// The pointer side's selection as a text range.
    [[nodiscard]] std::optional<TextRange> selected() const;
    [[nodiscard]] QStringList lines() const;
};

}  // namespace ombrix::app
