#include "app/commands/PaletteController.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/commands/PaletteIcons.h"
#include "app/commands/PaletteRowText.h"

namespace ombrix::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// A symbol's icon in the secondary text colour of `widget`, at its screen's scale.
QPixmap symbol(std::string_view name, const QWidget* widget) {
    const QColor colour = widget->palette().color(QPalette::PlaceholderText);
    return paletteIcon(name, colour).pixmap(QSize(16, 16), widget->devicePixelRatioF());
}

QFont sized(QFont font, int pixels) {
    font.setPixelSize(pixels);
    return font;
}

/// One row: the command's icon, its title and the key that runs it.
QWidget* paletteRow(const CommandDescriptor& d, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("palette-row"));
    auto* icon = new QLabel(row);
    icon->setFixedSize(16, 16);
    icon->setPixmap(symbol(symbolName(d.id), parent));
    auto* title = new QLabel(qs(d.title), row);
    title->setFont(sized(title->font(), 14));
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* shortcut = new QLabel(qs(paletteShortcutText(d)), row);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    shortcut->setFont(sized(mono, 12));
    shortcut->setForegroundRole(QPalette::PlaceholderText);
    shortcut->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    shortcut->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    shortcut->setObjectName(QStringLiteral("palette-shortcut"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 10, 0);
    layout->setSpacing(0);
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addSpacing(10);
    layout->addWidget(title, 1, Qt::AlignVCenter);
    layout->addSpacing(12);
    layout->addWidget(shortcut, 0, Qt::AlignVCenter);
    row->setAccessibleName(qs(paletteAccessibleLabel(d)));
    return row;
}

}  // namespace

/// The query field's keys and the panel losing activation.
class PaletteController::Filter : public QObject {
public:
    explicit Filter(PaletteController& palette) : palette_(palette) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == palette_.panel_ && event->type() == QEvent::WindowDeactivate) {
            // A click elsewhere or another window coming forward: gone, without refocusing.
            palette_.dismiss(false);
            return false;
        }
        if (watched != palette_.searchField_ || event->type() != QEvent::KeyPress) return false;
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Down: palette_.step(1); return true;
        case Qt::Key_Up: palette_.step(-1); return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: palette_.runSelected(); return true;
        case Qt::Key_Escape: palette_.dismiss(true); return true;
        default: return false;
        }
    }

private:
    PaletteController& palette_;
};

PaletteController::PaletteController(std::unique_ptr<CommandProvider> commands, Execute execute)
    : commands_(commands ? std::move(commands) : std::make_unique<CommandProvider>()),
      execute_(std::move(execute)),
      filter_(std::make_unique<Filter>(*this)) {
    panel_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    panel_->setWindowTitle(QStringLiteral("Command Palette"));
    panel_->setObjectName(QStringLiteral("command-palette"));
    panel_->setAutoFillBackground(true);
    panel_->installEventFilter(filter_.get());

    auto* searchRow = new QWidget(panel_);
    searchRow->setFixedHeight(48);
    searchIcon_ = new QLabel(searchRow);
    searchIcon_->setFixedSize(16, 16);
    searchField_ = new QLineEdit(searchRow);
    searchField_->setPlaceholderText(QStringLiteral("Search commands"));
    searchField_->setAccessibleName(QStringLiteral("Search commands"));
    searchField_->setObjectName(QStringLiteral("palette-query"));
    searchField_->setFont(sized(searchField_->font(), 19));
    searchField_->setFrame(false);
    searchField_->installEventFilter(filter_.get());
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(16, 0, 16, 0);
    searchLayout->setSpacing(10);
    searchLayout->addWidget(searchIcon_);
    searchLayout->addWidget(searchField_, 1);

    auto* separator = new QFrame(panel_);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);

    table_ = new QListWidget(panel_);
    table_->setAccessibleName(QStringLiteral("Commands"));
    table_->setObjectName(QStringLiteral("palette-commands"));
    // The focus stays in the query field.
    table_->setFocusPolicy(Qt::NoFocus);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setUniformItemSizes(true);
    // The rows are laid out again whenever the list's viewport changes width, as it does when
    // the scroll bar comes or goes: laid out once, they kept the width the list had without
    // it, and the bar covered the end of every shortcut.
    table_->setResizeMode(QListView::Adjust);
    QObject::connect(table_, &QListWidget::itemClicked, filter_.get(),
                     [this](QListWidgetItem* item) {
                         select(table_->row(item));
                         runSelected();
                     });

    emptyState_ = new QLabel(QStringLiteral("No matching commands"), panel_);
    emptyState_->setAlignment(Qt::AlignCenter);
    emptyState_->setForegroundRole(QPalette::PlaceholderText);
    emptyState_->setFixedHeight(40);
    emptyState_->hide();

    warning_ = new QLabel(panel_);
    warning_->setObjectName(QStringLiteral("palette-warning"));
    warning_->setFont(sized(warning_->font(), 11));
    warning_->setForegroundRole(QPalette::PlaceholderText);
    warning_->setFixedHeight(18);
    warning_->setContentsMargins(18, 0, 0, 0);
    warning_->hide();

    auto* stack = new QVBoxLayout(panel_);
    stack->setContentsMargins(0, 6, 0, 8);
    stack->setSpacing(0);
    stack->setSizeConstraint(QLayout::SetNoConstraint);
    stack->addWidget(searchRow);
    stack->addWidget(separator);
    stack->addSpacing(4);
    stack->addWidget(table_);
    stack->addWidget(emptyState_);
    stack->addWidget(warning_);
    stack->addStretch(0);
    panel_->setFocusProxy(searchField_);

    QObject::connect(searchField_, &QLineEdit::textChanged, filter_.get(), [this] { refresh(); });
    refresh();
}

PaletteController::~PaletteController() {
    // The panel may be parented to its window by now; it goes with the controller either way,
    // on a later turn, since this may run inside one of the panel's own event handlers.
    if (!panel_) return;
    panel_->removeEventFilter(filter_.get());
    searchField_->removeEventFilter(filter_.get());
    panel_->hide();
    panel_->deleteLater();
}

bool PaletteController::isVisible() const {
    return panel_ && panel_->isVisible();
}

void PaletteController::refresh() {
    entries_ = commands_->search(searchField_->text().toStdString());
    const auto& warning = commands_->warning();
    warning_->setText(warning ? qs(*warning) : QString());
    warning_->setVisible(warning.has_value());
    emptyState_->setVisible(entries_.empty());
    // The scroller shows exactly when the rows do not fit, set before the rows are laid out so
    // that they are as wide as the list shows.
    table_->setVerticalScrollBarPolicy(static_cast<int>(entries_.size()) > visibleRows
                                           ? Qt::ScrollBarAlwaysOn
                                           : Qt::ScrollBarAlwaysOff);
    table_->clear();
    for (const CommandDescriptor& d : entries_) {
        auto* item = new QListWidgetItem(table_);
        // As wide as the list shows, so that the key text stays inside.
        item->setSizeHint(QSize(1, rowHeight));
        item->setData(Qt::AccessibleTextRole, qs(paletteAccessibleLabel(d)));
        table_->setItemWidget(item, paletteRow(d, table_));
    }
    if (!entries_.empty()) select(0);
    resize();
}

void PaletteController::resize() {
    if (!panel_) return;
    const int rows = static_cast<int>(entries_.size());
    table_->setFixedHeight(rowHeight * std::min(rows, visibleRows));
    table_->setVisible(rows > 0);
    panel_->layout()->activate();
    const int height = panel_->layout()->sizeHint().height();
    const QPoint topLeft = panel_->pos();
    panel_->setFixedSize(width, height);
    panel_->move(topLeft);
}

void PaletteController::present(QWidget* window) {
    QWidget* top = window->window();
    parentWindow_ = top;
    // A tool window of the terminal window: it stays above it and goes with it.
    panel_->setParent(top, Qt::Tool | Qt::FramelessWindowHint);
    panel_->setPalette(top->palette());
    // The icons take the colours of the window's palette.
    searchIcon_->setPixmap(symbol("magnifyingglass", searchIcon_));
    refresh();
    const QRect frame = top->frameGeometry();
    int x = frame.center().x() + 1 - width / 2;
    int y = top->geometry().top() + topOffset;
    if (const QScreen* screen = top->screen()) {
        const QRect area = screen->availableGeometry();
        const int h = panel_->height();
        x = std::min(std::max(x, area.left() + screenMargin),
                     area.right() + 1 - width - screenMargin);
        y = std::min(std::max(y, area.top() + screenMargin), area.bottom() + 1 - h - screenMargin);
    }
    panel_->move(x, y);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    searchField_->setFocus(Qt::OtherFocusReason);
}

void PaletteController::dismiss(bool restoreFocus) {
    if (dismissed_) return;
    dismissed_ = true;
    if (!panel_) return;
    panel_->removeEventFilter(filter_.get());
    panel_->hide();
    QWidget* parent = parentWindow_ ? parentWindow_.data() : panel_->parentWidget();
    if (restoreFocus && parent && parent->isVisible()) {
        parent->raise();
        parent->activateWindow();
    }
}

void PaletteController::runSelected() {
    const int row = table_->currentRow();
    if (!isVisible() || dismissed_ || row < 0 || row >= static_cast<int>(entries_.size())) return;
    const NativeCommand command = entries_[static_cast<std::size_t>(row)].id;
    // The window is active again before the command runs, so it acts on the pane focused
    // when the palette opened.
    dismiss(true);
    if (execute_) execute_(command);
}

void PaletteController::step(int offset) {
    const int count = static_cast<int>(entries_.size());
    if (count == 0) return;
    const int current = std::max(table_->currentRow(), 0);
    select(((current + offset) % count + count) % count);
}

void PaletteController::select(int row) {
    table_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    table_->scrollToItem(table_->item(row));
}

}  // namespace ombrix::app
