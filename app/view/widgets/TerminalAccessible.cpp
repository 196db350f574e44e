/*
 * Answers assistive technology's questions about a terminal view from the view's current snapshot.
 * The text methods build the line list afresh on each call and measure in the joined text, so that
 * lines, ranges and substrings agree on offsets. Cursor, selection and point lookups go through
 * the snapshot's own textOffset instead. No text is cached here, so an offset taken before a
 * snapshot change may point elsewhere after it.
 */
#include "app/view/widgets/TerminalAccessible.h"

#include <QFontMetrics>

#include "app/view/widgets/TerminalAccessibility.h"
#include "app/view/widgets/TerminalPointerInput.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

// Qt offers objects of other classes here too; the null answer leaves them to other factories.
QAccessibleInterface* factory(const QString&, QObject* object) {
    if (auto* view = dynamic_cast<TerminalView*>(object)) return new TerminalAccessible(*view);
    return nullptr;
}

}  // namespace

TerminalAccessible::TerminalAccessible(TerminalView& view)
    : QAccessibleWidget(&view, QAccessible::Terminal, "Ombrix terminal") {}

void TerminalAccessible::install() {
    // The initializer of a static local runs once, so later calls register nothing.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

TerminalView& TerminalAccessible::view() const {
    // The cast holds because the constructor takes nothing but a TerminalView. The widget must
    // still be alive.
    return *static_cast<TerminalView*>(widget());
}

// Empty without a snapshot, which makes the text empty and the character count 0.
QStringList TerminalAccessible::lines() const {
    QStringList lines;
    if (const auto& snapshot = view().snapshot()) {
        for (const std::string& line : snapshot->lines) lines << QString::fromStdString(line);
    }
    return lines;
}

void* TerminalAccessible::interface_cast(QAccessible::InterfaceType type) {
    // Qt finds the text methods through this answer. The cast is needed because the text interface
    // is a second base class, whose address differs from that of the object's first base.
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString TerminalAccessible::text(QAccessible::Text type) const {
    if (type == QAccessible::Value) return lines().join('\n');
    if (type == QAccessible::Name) return "Ombrix terminal";
    return QAccessibleWidget::text(type);
}

QAccessible::State TerminalAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.multiLine = true;
    return state;
}

std::optional<TextRange> TerminalAccessible::selected() const {
    const auto point = [](const std::optional<TerminalPointerInput::GridCell>& cell) {
        return cell ? std::optional<SelectionPoint>({cell->row, cell->col}) : std::nullopt;
    };
    const auto& snapshot = view().snapshot();
    TerminalPointerInput& pointer = view().pointerInput();
    return selectedRange(snapshot ? &*snapshot : nullptr, point(pointer.selectionStart()),
                         point(pointer.selectionEnd()));
}

void TerminalAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = 0;
    // There is at most one selection, at index 0; for any other index both offsets stay 0.
    if (selectionIndex != 0) return;
    const auto range = selected();
    if (!range) return;
    *startOffset = int(range->location);
    *endOffset = int(range->location + range->length);
}

int TerminalAccessible::selectionCount() const {
    return selected() ? 1 : 0;
}

int TerminalAccessible::cursorPosition() const {
    const auto& snapshot = view().snapshot();
    if (!snapshot) return 0;
    return int(snapshot->textOffset(snapshot->cursor.row, snapshot->cursor.col));
}

QString TerminalAccessible::text(int startOffset, int endOffset) const {
    // A negative end stands for the end of the text: from 3 to -1 in a text of 10 units asks for 7
    // units at 3. An end before the start gives a negative length, which substring refuses and
    // this method turns into an empty string.
    if (endOffset < 0) endOffset = characterCount();
    return substring(startOffset, endOffset - startOffset).value_or(QString());
}

int TerminalAccessible::characterCount() const {
    return int(lines().join('\n').size());
}

QRect TerminalAccessible::characterRect(int offset) const {
    const auto& snapshot = view().snapshot();
    const Size cell = view().cellSize();
    int row = 0;
    int col = 0;
    // An offset outside the text, or a missing snapshot, leaves row and column at 0 and so yields
    // the first cell's rectangle.
    if (const auto line = lineForIndex(offset); line && snapshot) {
        row = *line;
        // Offsets count UTF-16 units; columns of wide or combined text are close enough for a
        // reading aid's highlight.
        col = offset - rangeForLine(*line)->first;
    }
    // The rectangle is computed in the view's coordinates, inset included, and then moved to
    // screen coordinates, which accessibility clients expect.
    const QRect local(int(TerminalGeometry::inset + col * cell.width),
                      int(TerminalGeometry::inset + row * cell.height), int(cell.width),
                      int(cell.height));
    return QRect(view().mapToGlobal(local.topLeft()), local.size());
}

int TerminalAccessible::offsetAtPoint(const QPoint& point) const {
    const auto& snapshot = view().snapshot();
    if (!snapshot) return -1;
    const QPoint local = view().mapFromGlobal(point);
    const auto cell =
        TerminalGeometry::cellAt({double(local.x()), double(local.y())}, view().cellSize(),
                                 int(snapshot->rows), int(snapshot->cols));
    return int(snapshot->textOffset(cell.row, cell.col));
}

QString TerminalAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = offset;
    // No attributes are reported, and the range they cover is empty at the offset asked about.
    return {};
}

std::optional<int> TerminalAccessible::lineForIndex(int index) const {
    const QStringList all = lines();
    // An index equal to the text's length is allowed, because a cursor can stand behind the last
    // character.
    if (index < 0 || all.isEmpty() || index > all.join('\n').size()) return std::nullopt;
    int begin = 0;
    for (int i = 0; i < all.size(); ++i) {
        const int end = begin + int(all[i].size());
        if (end >= index) return i;
        begin = end + 1;
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> TerminalAccessible::rangeForLine(int line) const {
    const QStringList all = lines();
    if (line < 0 || line >= all.size()) return std::nullopt;
    int location = 0;
    for (int i = 0; i < line; ++i) location += int(all[i].size()) + 1;
    return std::pair(location, int(all[line].size()));
}

std::optional<QString> TerminalAccessible::substring(int location, int length) const {
    const QString all = lines().join('\n');
    if (location < 0 || location > all.size() || length < 0) return std::nullopt;
    // Subtracting from the size first avoids adding location and length, which could overflow. A
    // location right at the end gives an empty string, not nothing.
    return all.mid(location, std::min<qsizetype>(length, all.size() - location));
}

}  // namespace ombrix::app
