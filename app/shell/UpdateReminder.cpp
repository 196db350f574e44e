#include "app/shell/UpdateReminder.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "app/shell/UpdateController.h"

namespace ombrix::app::updates {

namespace {

/// A filled circle with a downward arrow cut out of it, in `color`, `size` points square.
QIcon arrowDownCircleFill(const QColor& color, int size) {
    const qreal ratio = QGuiApplication::primaryScreen()
                            ? QGuiApplication::primaryScreen()->devicePixelRatio()
                            : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    const qreal c = size / 2.0;
    const qreal unit = size / 12.0;
    QPainterPath arrow;
    arrow.addRect(QRectF(c - unit, c - 3.5 * unit, 2 * unit, 4 * unit));
    QPolygonF head;
    head << QPointF(c - 3 * unit, c) << QPointF(c + 3 * unit, c) << QPointF(c, c + 3.5 * unit);
    arrow.addPolygon(head);
    arrow.setFillRule(Qt::WindingFill);
    painter.fillPath(circle.subtracted(arrow.simplified()), color);
    return QIcon(pixmap);
}

}  // namespace

UpdateReminder::UpdateReminder(const std::string& version, UpdateController& updater,
                               QWidget* parent)
    : QPushButton(QStringLiteral("Update Available: ") + QString::fromStdString(version), parent) {
    setObjectName(QStringLiteral("update-reminder"));
    setToolTip(QStringLiteral("Review the update and choose when to install"));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // The image leads the title, with no name of its own: the title says it all.
    setIcon(arrowDownCircleFill(Qt::white, 12));
    setIconSize(QSize(12, 12));
    QFont font = this->font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    setFont(font);
    // A rounded push button in the system green, its title and image white.
    setStyleSheet(QStringLiteral(
        "QPushButton { background-color: rgb(52, 199, 89); color: white; border: none;"
        " border-radius: 6px; padding: 0 8px; }"
        "QPushButton:pressed { background-color: rgb(40, 167, 69); }"));
    adjustSize();
    setFixedSize(width(), height);
    connect(this, &QPushButton::clicked, this, [&updater] { updater.checkForUpdates(); });
}

}  // namespace ombrix::app::updates
