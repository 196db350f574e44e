/*
 * Draws one tab and turns mouse input into callbacks. Setters, hover, resizing and palette changes
 * all end in `refresh`, which lays out the parts and then derives visibility, colours and the
 * spoken name from the current fields; code that writes `isSelected`, `isSole` or the mark must
 * call it too. A left press goes through `press`, becomes a drag in `mouseMoveEvent` once the
 * pointer has gone far enough, and ends in a drop or in `cancelDrag`. Each of these endings passes
 * through `endDrag`, which is the one place that clears the drag state.
 */
#include "app/windows/TabChip.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

#include <limits>

#include "app/windows/TabDrag.h"
#include "app/windows/TabStripAccessible.h"
#include "app/windows/WindowIcons.h"

namespace ombrix::app {

namespace {

constexpr int markSize = 14;
/// From the chip's edges to the close button and to the rightmost part shown.
constexpr int inset = 6;
/// Where the title starts: the inset, the close button and a gap of 4.
constexpr int leadingWidth = inset + 16 + 4;
/// Between the mark and the shortcut label, and between the title and the mark.
constexpr int labelGap = 2;
constexpr int markGap = 4;
constexpr double dotSize = 7;

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(alpha);
    return color;
}

// Kinds without a symbol give null; `paintEvent` handles those and returns before it asks for one.
const char* symbolOf(TabActivity::Kind kind) {
    switch (kind) {
    case TabActivity::Kind::Blocked: return "pause-circle";
    case TabActivity::Kind::ReportedError: return "exclamation-circle";
    case TabActivity::Kind::ReportedDone: return "checkmark-circle";
    case TabActivity::Kind::Bell: return "bell";
    default: return nullptr;
    }
}

}  // namespace

TabActivityMark::TabActivityMark(QWidget* parent) : QWidget(parent) {
    installTabStripAccessibility();
    setObjectName(QStringLiteral("tab-activity"));
    setFixedSize(markSize, markSize);
    // Presses on the mark fall through to the chip, so a click or drag can start there as well.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

QImage TabActivityMark::bitmap(const std::vector<std::uint8_t>& pixels, std::int64_t width,
                               std::int64_t height) {
    if (width < 1 || height < 1) return {};
    // Dividing instead of multiplying avoids overflow in the check itself. Past it, width × height
    // × 4 fits an int, which makes the product below and the casts to int valid. A height above a
    // quarter of the int range makes the quotient 0, so every width is refused.
    if (width > std::numeric_limits<int>::max() / 4 / height) return {};
    if (static_cast<std::uint64_t>(width * height * 4) != pixels.size()) return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
    if (image.isNull()) return {};
    // Copying row by row into the image's own memory leaves it independent of `pixels`, which may
    // go away after the call.
    for (int row = 0; row < image.height(); ++row)
        std::copy_n(pixels.data() + row * width * 4, width * 4, image.scanLine(row));
    return image;
}

void TabActivityMark::setActivity(const TabActivity& activity) {
    // Compares the sprite's bytes too, so a new frame of the same program does get through.
    if (activity == activity_) return;
    activity_ = activity;
    // Stays null for other kinds and for a frame that `bitmap` refuses; `paintEvent` then draws a
    // working tab as the accent dot.
    image_ = activity.kind == TabActivity::Kind::Working && !activity.pixels.empty()
                 ? bitmap(activity.pixels, activity.width, activity.height)
                 : QImage();
    setVisible(activity.kind != TabActivity::Kind::None);
    setAccessibleName(
        QString::fromUtf8(activity.accessibilityName().data(),
                          static_cast<qsizetype>(activity.accessibilityName().size())));
    update();
}

void TabActivityMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    const QPointF centre = bounds.center();
    auto dot = [&](const QColor& color) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(centre, dotSize / 2, dotSize / 2);
    };
    // The dots and the sprite return from inside the switch; only the kinds drawn as a symbol go
    // on below it.
    switch (activity_.kind) {
    case TabActivity::Kind::None: return;
    case TabActivity::Kind::Finished: dot(WindowIcons::green); return;
    case TabActivity::Kind::Working: {
        if (image_.isNull()) {
            dot(palette().color(QPalette::Highlight));
            return;
        }
        // Scaled to fit, crisp when the scale is a whole number of device pixels a sprite pixel.
        const double side = std::min(bounds.width(), bounds.height());
        // The longer side fills the mark and the other keeps its proportion: a 7 × 5 sprite is
        // drawn 14 × 10.
        const double m = std::max(image_.width(), image_.height());
        const QSizeF drawn(side / m * image_.width(), side / m * image_.height());
        const double scale = devicePixelRatioF();
        // Device pixels per sprite pixel. A 7-pixel sprite gives 2 on a display of scale 1 and 3
        // at scale 1.5, both crisp; a 16-pixel one at scale 1 gives 0.875 and is smoothed.
        const double ratio = side * scale / std::max(m, 1.0);
        const bool crisp = ratio >= 1 && ratio == static_cast<int>(ratio);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, !crisp);
        painter.drawImage(QRectF(centre - QPointF(drawn.width() / 2, drawn.height() / 2), drawn),
                          image_);
        return;
    }
    default: break;
    }
    const QColor color = activity_.kind == TabActivity::Kind::Bell
                             ? WindowIcons::orange
                             : palette().color(QPalette::WindowText);
    const int size = activity_.kind == TabActivity::Kind::Bell ? 10 : markSize;
    const QPixmap symbol = WindowIcons::tinted(QString::fromLatin1(symbolOf(activity_.kind)), color,
                                               size, devicePixelRatioF());
    painter.drawPixmap(QPointF(centre.x() - size / 2.0, centre.y() - size / 2.0), symbol);
}

TabChip::TabChip(QWidget* parent)
    : QWidget(parent),
      close_(new QToolButton(this)),
      title_(new QLabel(this)),
      mark_(new TabActivityMark(this)),
      shortcut_(new QLabel(this)) {
    installTabStripAccessibility();
    close_->setObjectName(QStringLiteral("close-terminal-tab"));
    close_->setIconSize(QSize(12, 12));
    close_->setAutoRaise(true);
    close_->setToolTip(QStringLiteral("Close tab"));
    close_->setAccessibleName(QStringLiteral("Close tab"));
    // Neither the button nor the chip takes the keyboard focus, so clicking a tab does not by
    // itself move it.
    close_->setFocusPolicy(Qt::NoFocus);
    close_->setFixedSize(16, 16);
    connect(close_, &QToolButton::clicked, this, [this] {
        if (onClose) onClose();
    });
    QFont titleFont = title_->font();
    titleFont.setPixelSize(12);
    title_->setFont(titleFont);
    title_->setAlignment(Qt::AlignCenter);
    // Titles come from outside the chip; as plain text, any markup in them is shown literally
    // instead of being interpreted.
    title_->setTextFormat(Qt::PlainText);
    // Lets presses on the title reach the chip, which handles selecting and dragging.
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont shortcutFont = shortcut_->font();
    shortcutFont.setPixelSize(11);
    shortcut_->setFont(shortcutFont);
    shortcut_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    shortcut_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    applyPalette();
}

// Sets palettes on child widgets only, so calling it from the chip's own palette change does not
// start another one. The title is coloured by the `refresh` at the end, because its colour also
// depends on the selection.
void TabChip::applyPalette() {
    const QColor text = palette().color(QPalette::WindowText);
    close_->setIcon(WindowIcons::icon(QStringLiteral("xmark"), withAlpha(text, 0.55), 16));
    QPalette faint = shortcut_->palette();
    faint.setColor(QPalette::WindowText, withAlpha(text, 0.3));
    shortcut_->setPalette(faint);
    refresh();
}

void TabChip::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The window's chrome follows its theme; the chip's tinted parts follow the chrome.
    if (event->type() == QEvent::PaletteChange) applyPalette();
}

QString TabChip::label() const {
    return fullTitle_;
}

void TabChip::setLabel(const QString& label) {
    if (label == fullTitle_) return;
    fullTitle_ = label;
    close_->setAccessibleName(QStringLiteral("Close ") + label);
    refresh();
}

void TabChip::setShortcut(const QString& shortcut) {
    if (shortcut == shortcut_->text()) return;
    shortcut_->setText(shortcut);
    refresh();
}

QString TabChip::shortcut() const {
    return shortcut_->text();
}

void TabChip::refresh() {
    layoutParts();
    // The selected chip shows its close button constantly only when there are other tabs; a sole
    // chip, like an unselected one, shows it under the pointer.
    close_->setVisible((isSelected && !isSole) || hovering_);
    shortcut_->setVisible(showsShortcut() && !shortcut_->text().isEmpty());
    QPalette palette = title_->palette();
    palette.setColor(QPalette::WindowText,
                     isSelected ? this->palette().color(QPalette::WindowText)
                                : withAlpha(this->palette().color(QPalette::WindowText), 0.6));
    title_->setPalette(palette);
    // The mark's state is appended in lower case: a finished tab titled "build" is spoken as
    // "build, finished".
    QString spoken = fullTitle_;
    const std::string_view name = mark_->activity().accessibilityName();
    if (!name.empty())
        spoken += QStringLiteral(", ") +
                  QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower();
    setAccessibleName(spoken);
    // `refresh` also runs on hover and resize, so the event is sent only when the selection really
    // changed. `changed` names the state that changed, not its new value, and is therefore true
    // for deselection as well.
    if (isSelected != announcedSelected_) {
        announcedSelected_ = isSelected;
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    update();
}

int TabChip::shortcutLabelWidth() const {
    return shortcut_->fontMetrics().horizontalAdvance(QStringLiteral("Ctrl+Shift+8"));
}

bool TabChip::showsShortcut() const {
    // The mark's room is counted even when no mark shows, so the label does not come and go with
    // the activity. With a label 70 wide the parts need 122, and at 60% of the width that takes a
    // chip of at least 204.
    const int parts = leadingWidth + shortcutLabelWidth() + labelGap + markSize + markGap + inset;
    return width() * (1 - titleShare) >= parts;
}

void TabChip::layoutParts() {
    // From the left: the close button and the title; from the right, each only while it shows:
    // the shortcut label and the activity mark. The title takes the room the others leave, so
    // that nothing overlaps and nothing reaches past the chip.
    const int h = height();
    const int w = width();
    // The right edge still free, moved left by each part. In a chip 240 wide with a label of 70 it
    // goes from 234 to 162, then with a mark to 144, which leaves the title 118 from x 26.
    int trailing = w - inset;
    const bool labelShown = showsShortcut() && !shortcut_->text().isEmpty();
    if (labelShown) {
        const int labelWidth = shortcutLabelWidth();
        shortcut_->setGeometry(trailing - labelWidth, 0, labelWidth, h);
        trailing -= labelWidth + labelGap;
    }
    // Placed even while hidden, because `setActivity` shows the mark without laying out the chip.
    // The title gives up the room only at the next `refresh`.
    mark_->move(trailing - markSize, (h - markSize) / 2);
    if (mark_->activity().kind != TabActivity::Kind::None) trailing -= markSize + markGap;
    close_->move(inset, (h - 16) / 2);
    // In a very narrow chip the trailing parts can pass the title's start; the clamp keeps its
    // width from going negative.
    const int titleWidth = std::max(0, trailing - leadingWidth);
    title_->setGeometry(leadingWidth, 0, titleWidth, h);
    // The end of a long title stays visible.
    title_->setText(title_->fontMetrics().elidedText(fullTitle_, Qt::ElideLeft, titleWidth));
}

void TabChip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refresh();
}

void TabChip::paintEvent(QPaintEvent*) {
    // A sole tab has nothing to stand out from, so it gets a background only under the pointer.
    const bool selectedLook = isSelected && !isSole;
    if (!selectedLook && !hovering_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor text = palette().color(QPalette::WindowText);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(text, selectedLook ? 0.1 : 0.06));
    const QRectF shape(2, height() / 2.0 - 12, std::max(0, width() - 4), 24);
    painter.drawRoundedRect(shape, 6, 6);
}

void TabChip::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    hovering_ = true;
    refresh();
}

void TabChip::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovering_ = false;
    refresh();
}

// Removes the guards without calling `onCancelDrag`; an owner that needs to hear of the end must
// call `cancelDrag` before deleting the chip.
TabChip::~TabChip() {
    endDrag();
}

// Starts from a clean state, in case an earlier press never saw its release. `onSelect` comes
// last, so the press is fully recorded when the callback runs.
void TabChip::press(QMouseEvent* event) {
    endDrag();
    dragWindow_ = window();
    dragStart_ = event->globalPosition();
    if (onSelect) onSelect();
}

void TabChip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) press(event);
    event->accept();
}

void TabChip::mouseMoveEvent(QMouseEvent* event) {
    // `dragWindow_` becomes null when the window is destroyed, which stops further reports from
    // this press.
    if (!dragStart_ || !dragWindow_ || !(event->buttons() & Qt::LeftButton)) return;
    const QPointF point = event->globalPosition();
    if (!dragging_) {
        // Tested only until the drag starts; after that, moves back near the press point are
        // reported too.
        if (!isTabDrag(*dragStart_, point)) return;
        // The guards of a drag: Escape cancels it without reaching the terminal, and so does
        // the application losing the focus to another one.
        qApp->installEventFilter(this);
        dragDeactivation_ = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                    [this](Qt::ApplicationState state) {
                                        if (state != Qt::ApplicationActive) cancelDrag();
                                    });
        dragging_ = true;
    }
    if (onDrag) onDrag(point);
}

void TabChip::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // A middle click closes the tab without selecting it.
    if (event->button() == Qt::MiddleButton) {
        if (onClose) onClose();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // Read before `endDrag` clears both fields. The drag is over by the time `onDrop` runs, so the
    // callback sees `dragging()` as false.
    const bool drops = dragging_ && dragWindow_;
    endDrag();
    if (drops && onDrop) onDrop(event->globalPosition());
}

// Qt sends this event in place of the second press, so it has to record a press itself or a drag
// could not start from a quick second click.
void TabChip::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (isSole && onSoleDoubleClick) {
        endDrag();
        onSoleDoubleClick();
        return;
    }
    press(event);
}

void TabChip::contextMenuEvent(QContextMenuEvent* event) {
    if (!contextMenu) return;
    QMenu* menu = contextMenu();
    if (!menu) return;
    // `popup` returns at once while the menu is still open, so the menu has to delete itself on
    // closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

// Installed on the application, so it sees the events of every object while a drag runs. The type
// is tested first because the cast to `QKeyEvent` is valid only for key events.
bool TabChip::eventFilter(QObject* watched, QEvent* event) {
    const bool key = event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride;
    if (!dragging_ || !key || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape)
        return QWidget::eventFilter(watched, event);
    // The shortcut check comes first; the key press that follows it is taken too.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override keeps Escape from triggering a shortcut and makes Qt send it as
        // an ordinary key press. The drag must stay on until then, or that press would get past
        // this filter.
        event->accept();
        return true;
    }
    cancelDrag();
    return true;
}

void TabChip::cancelDrag() {
    // Remembered because `endDrag` clears it. A press that never became a drag is dropped without
    // a callback.
    const bool wasDragging = dragging_;
    endDrag();
    if (wasDragging && onCancelDrag) onCancelDrag();
}

// Can be called at any time, also twice: the filter is removed only if a drag installed it, and
// disconnecting an empty connection does nothing.
void TabChip::endDrag() {
    if (dragging_) qApp->removeEventFilter(this);
    disconnect(dragDeactivation_);
    dragStart_.reset();
    dragWindow_.clear();
    dragging_ = false;
}

}  // namespace ombrix::app
