/*
 * Draws a small rounded plate with an elided title that can be centred on a moving point. The
 * constructor fixes the size, cuts the window's mask and fills the label once; after that only the
 * position changes, and painting takes its colours from the palette. Mask and painted plate are
 * built from the same path, so their corners agree.
 */
#include "app/windows/TabDragPreview.h"

#include <QBitmap>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace ombrix::app {

namespace {

constexpr double cornerRadius = 7;

QPainterPath plate() {
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(TabDragPreview::panelSize)), cornerRadius,
                        cornerRadius);
    return path;
}

}  // namespace

TabDragPreview::TabDragPreview(const QString& title)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint),
      label_(new QLabel(this)),
      title_(title) {
    setObjectName(QStringLiteral("tab-drag-preview"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(panelSize);
    // The rounded corners as the window's shape: without a compositor there is no alpha.
    QBitmap shape(panelSize);
    shape.fill(Qt::color0);
    {
        // The painter has to be gone before the bitmap serves as the mask, hence the block of its
        // own.
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(plate(), Qt::color1);
    }
    setMask(shape);
    label_->setGeometry(10, 8, 220, 18);
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    // The geometry comes first because its width, 220, is the limit for the elision; `title_`
    // keeps the full text.
    label_->setText(label_->fontMetrics().elidedText(title, Qt::ElideMiddle, label_->width()));
}

QString TabDragPreview::title() const {
    return title_;
}

void TabDragPreview::follow(QPoint point) {
    // Half the panel is (120, 16), so the point (500, 300) puts its top-left corner at (380, 284).
    move(point - QPoint(panelSize.width() / 2, panelSize.height() / 2));
}

void TabDragPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.25);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    // Shifted by half a point so that the one-point outline falls on whole pixels instead of
    // straddling two.
    painter.drawPath(plate().translated(0.5, 0.5));
}

}  // namespace ombrix::app
