/*
 * Lays out a fixed-height row and turns presses on its empty part into window actions. The tab
 * strip and the new-tab button keep their own widths, a stretch and a spacer fill the rest, and an
 * accessory is appended after them. A left press there hands the move to the window system, while
 * a left double click goes to the callback the owner sets, if there is one.
 */
#include "app/windows/TitlebarStrip.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <QWindow>

#include "app/windows/TabStripAccessible.h"
#include "app/windows/WindowIcons.h"

namespace ombrix::app {

TitlebarStrip::TitlebarStrip(QWidget* parent)
    : QWidget(parent),
      tabStrip_(new TabGroup(this)),
      chips_(new QHBoxLayout(tabStrip_)),
      newTab_(new QToolButton(this)) {
    setFixedHeight(height);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(inset, 0, inset, 0);
    row->setSpacing(6);
    chips_->setContentsMargins(0, 0, 0, 0);
    chips_->setSpacing(0);
    tabStrip_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    tabStrip_->setFixedHeight(height);
    newTab_->setObjectName(QStringLiteral("new-terminal-tab"));
    tintNewTabButton();
    newTab_->setAccessibleName(QStringLiteral("New terminal tab"));
    newTab_->setToolTip(QStringLiteral("New tab (Ctrl+Shift+T)"));
    newTab_->setAutoRaise(true);
    newTab_->setFocusPolicy(Qt::NoFocus);
    newTab_->setFixedSize(28, height);
    row->addWidget(tabStrip_, 0);
    row->addWidget(newTab_, 0);
    // The rest of the row is the drag area, at least 40 points wide.
    row->addStretch(1);
    row->addSpacing(40);
}

// The icon is drawn in a fixed tint, the window text colour at 55% opacity, so it has to be made
// again whenever the palette changes.
void TitlebarStrip::tintNewTabButton() {
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.55);
    newTab_->setIcon(WindowIcons::icon(QStringLiteral("plus"), tint, 16));
}

void TitlebarStrip::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The row takes the chrome's colours when the window's theme changes.
    if (event->type() == QEvent::PaletteChange) tintNewTabButton();
}

void TitlebarStrip::setAccessory(QWidget* accessory) {
    // Later: the old one may be the button whose click asked for this.
    if (accessory_) {
        // Deletion waits for the event loop, so the old accessory is hidden now and does not show
        // beside its successor.
        accessory_->hide();
        accessory_->deleteLater();
    }
    accessory_ = accessory;
    if (!accessory_) return;
    accessory_->setParent(this);
    // The cast holds because the constructor installs a QHBoxLayout on this widget.
    static_cast<QHBoxLayout*>(layout())->addWidget(accessory_, 0, Qt::AlignVCenter);
    accessory_->show();
}

void TitlebarStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // There is no window handle until the native window exists.
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
}

void TitlebarStrip::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick();
}

}  // namespace ombrix::app
