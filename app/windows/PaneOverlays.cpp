/*
 * Draws the two widgets that lie over a pane's terminal. For the capsule, show() turns a status
 * into icon, colours, tooltip, mouse handling and background, and stores what paintEvent reads
 * later. preferredWidth and heightForWidth measure the text and the parts that show() left
 * visible, so they are to be asked again after each new status. The veil keeps a state and a
 * colour, and paints a border, a wash or nothing from them.
 */
#include "app/windows/PaneOverlays.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>

#include <algorithm>
#include <cmath>

#include "app/windows/WindowIcons.h"

namespace ombrix::app {

namespace {

using Kind = PaneStatus::Kind;

constexpr double cornerRadius = 12;
constexpr double hoverOpacity = 0.08;
constexpr int fadeMs = 150;

// A look with an icon must also have a tint, because show() dereferences the tint whenever the
// icon is set. The prefix is put before the text for screen readers only, so that they hear who is
// speaking; the visible label goes without it.
struct KindLook {
    const char* icon;  ///< none for kinds without a symbol
    std::optional<QColor> tint;
    const char* spokenPrefix;
};

// The return after the switch only serves a value outside the enumeration; a new kind needs its
// own case, or it would silently look like a plain status.
KindLook look(Kind kind) {
    switch (kind) {
    case Kind::Geometry: return {nullptr, std::nullopt, ""};
    case Kind::Program: return {nullptr, std::nullopt, "Program reports, unverified: "};
    case Kind::Agent: return {"hand", WindowIcons::orange, "Ombrix: "};
    case Kind::Problem: return {"warning", WindowIcons::red, "Ombrix: "};
    case Kind::Notice: return {nullptr, std::nullopt, ""};
    case Kind::Failure: return {"warning", WindowIcons::red, ""};
    }
    return {nullptr, std::nullopt, ""};
}

bool takesClicks(const std::optional<PaneStatus>& status) {
    return status && (status->kind == Kind::Agent || status->kind == Kind::Problem);
}

bool fadesOnHover(const std::optional<PaneStatus>& status) {
    return status && (status->kind == Kind::Geometry || status->kind == Kind::Program ||
                      status->kind == Kind::Notice);
}

}  // namespace

// Members are initialised in the order the class declares them, so opacity_ already exists when
// fade_ receives it as its target.
PaneStatusCapsule::PaneStatusCapsule(QWidget* parent)
    : QWidget(parent),
      icon_(new QLabel(this)),
      label_(new QLabel(this)),
      reclaim_(new QPushButton(QStringLiteral("Reclaim Input"), this)),
      opacity_(new QGraphicsOpacityEffect(this)),
      fade_(new QPropertyAnimation(opacity_, "opacity", this)) {
    auto* stack = new QHBoxLayout(this);
    stack->setContentsMargins(9, 0, 9, 0);
    stack->setSpacing(5);
    icon_->setFixedSize(13, 13);
    icon_->setAccessibleName(QString());
    QFont font = label_->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    label_->setObjectName(QStringLiteral("pane-status"));
    // Tags inside a status are shown as typed and not rendered as rich text.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    // Ignoring the label's own width hint lets the layout make it narrower than its text, so a
    // long status wraps instead of forcing the capsule wider.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    reclaim_->setObjectName(QStringLiteral("pane-status-reclaim"));
    reclaim_->setToolTip(
        QStringLiteral("Return keyboard input to you. The running process keeps running."));
    reclaim_->setAccessibleName(QStringLiteral("Reclaim terminal control"));
    reclaim_->hide();
    // The callback is read at the moment of the press, so the owner may set or replace it after
    // construction; an unset one makes the press do nothing.
    connect(reclaim_, &QPushButton::clicked, this, [this] {
        if (onReclaim) onReclaim();
    });
    stack->addWidget(icon_);
    stack->addWidget(label_, 1);
    stack->addWidget(reclaim_);
    setGraphicsEffect(opacity_);
    fade_->setDuration(fadeMs);
    // Until the first status arrives the capsule is hidden and lets the mouse through; show()
    // decides both again each time.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QWidget::hide();
}

// This overload hides QWidget::show() inside the class, which is why the base version is called by
// its qualified name below.
void PaneStatusCapsule::show(const std::optional<PaneStatus>& status, const QString& label) {
    label_->setText(label);
    shown_ = status;
    if (!status || status->display.empty()) {
        QWidget::hide();
        if (hovering_) {
            hovering_ = false;
            updateOpacity(true);
        }
        return;
    }
    const KindLook kind = look(status->kind);
    tint_ = kind.tint;
    icon_->setVisible(kind.icon != nullptr);
    if (kind.icon)
        icon_->setPixmap(WindowIcons::tinted(QString::fromLatin1(kind.icon), *kind.tint, 13,
                                             devicePixelRatioF()));
    // An agent holding the pane always gets the solid background, so its notice reads clearly.
    glassBacked_ = status->kind != Kind::Agent && !increaseContrast_;
    QPalette palette = label_->palette();
    QColor text = this->palette().color(QPalette::WindowText);
    // Only untinted text on the translucent background is softened; tinted statuses and the solid
    // background keep it at full strength.
    if (!tint_ && glassBacked_) text.setAlphaF(0.6);
    palette.setColor(QPalette::WindowText, text);
    label_->setPalette(palette);
    const QString display = QString::fromStdString(status->display);
    label_->setAccessibleName(QString::fromLatin1(kind.spokenPrefix) + display);
    // An agent's full text is always offered as the tooltip, a problem's only when the short
    // display differs from it. For other kinds the empty string clears what the previous status
    // left behind.
    QString tooltip;
    if (status->kind == Kind::Agent ||
        (status->kind == Kind::Problem && status->text != status->display))
        tooltip = QString::fromStdString(status->text);
    label_->setToolTip(tooltip);
    label_->setAccessibleDescription(tooltip);
    QFont font = label_->font();
    // The font is read back from the label and still carries the previous status's weight and
    // hint, so both are set for every kind.
    font.setWeight(status->kind == Kind::Agent ? QFont::DemiBold : QFont::Medium);
    font.setStyleHint(status->kind == Kind::Geometry ? QFont::Monospace : QFont::AnyStyle);
    label_->setFont(font);
    reclaim_->setVisible(status->kind == Kind::Agent);
    // While this attribute is on, the mouse passes by the children as well, so an agent's reclaim
    // button could not be pressed without turning it off.
    setAttribute(Qt::WA_TransparentForMouseEvents, !takesClicks(status));
    QWidget::show();
    update();
    // Qt's opacity effect starts at 0.7, so the first status needs this step to become fully
    // opaque.
    updateOpacity(false);
}

// Asks isHidden() because isVisible() is also false for a child whose parent is not shown, which
// would drop the parts from a measurement made before the capsule appears. With the icon alone the
// result is 18 + 13 + 5 = 36.
int PaneStatusCapsule::partsWidth() const {
    // Insets 9 on either side, 5 between the parts shown.
    int width = 18;
    if (!icon_->isHidden()) width += icon_->width() + 5;
    if (!reclaim_->isHidden()) width += reclaim_->sizeHint().width() + 5;
    return width;
}

// With the icon shown, a text 100.2 wide gives 36 + 101 + 1 = 138. Beyond maxWidth the width stays
// at 440 and heightForWidth makes room for further lines.
int PaneStatusCapsule::preferredWidth() const {
    // The text's exact width rounded up: a line cut short by a fraction of a point would wrap.
    const double text = QFontMetricsF(label_->font()).horizontalAdvance(label_->text());
    return std::min(partsWidth() + static_cast<int>(std::ceil(text)) + 1, maxWidth);
}

int PaneStatusCapsule::heightForWidth(int width) const {
    // A text longer than the line wraps: a failure's sentence that tells what to do next comes
    // last, and a cut line would lose it.
    const int textWidth = std::max(1, width - partsWidth());
    // The zero height of the rectangle sets no limit: the result is as tall as the wrapped text
    // needs.
    const QRect lines = label_->fontMetrics().boundingRect(QRect(0, 0, textWidth, 0),
                                                           Qt::TextWordWrap, label_->text());
    return std::max(height, lines.height() + 10);
}

void PaneStatusCapsule::setIncreaseContrast(bool on) {
    increaseContrast_ = on;
}

double PaneStatusCapsule::targetOpacity() const {
    return hovering_ && fadesOnHover(shown_) ? hoverOpacity : 1.0;
}

// The running fade is stopped first, or its next step would overwrite the value set here. An
// animated change starts from the current opacity, so turning back halfway causes no jump.
void PaneStatusCapsule::updateOpacity(bool animated) {
    const double target = targetOpacity();
    fade_->stop();
    if (opacity_->opacity() == target) return;
    if (!animated) {
        opacity_->setOpacity(target);
        return;
    }
    fade_->setStartValue(opacity_->opacity());
    fade_->setEndValue(target);
    fade_->start();
}

void PaneStatusCapsule::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (hovering_) return;
    hovering_ = true;
    updateOpacity(true);
}

void PaneStatusCapsule::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!hovering_) return;
    hovering_ = false;
    updateOpacity(true);
}

// Calling show() again recomputes the text colour. It sets a palette on the label and not on the
// capsule, so this event does not trigger itself.
void PaneStatusCapsule::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The label's colour comes from the window's chrome, which follows the theme.
    if (event->type() == QEvent::PaletteChange && shown_) show(shown_, label_->text());
}

void PaneStatusCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset puts the centre of the one-pixel border on pixel centres, which keeps
    // the line sharp and inside the widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = palette().color(QPalette::Window);
    if (glassBacked_) {
        // Translucent over the terminal, tinted a little by the status's colour.
        fill.setAlphaF(0.82);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(shape, cornerRadius, cornerRadius);
        // Of the tinted kinds only problems and failures get here, since an agent is never
        // glass-backed and takes the bordered branch below.
        if (tint_) {
            QColor tint = *tint_;
            tint.setAlphaF(0.28);
            painter.setBrush(tint);
            painter.drawRoundedRect(shape, cornerRadius, cornerRadius);
        }
        return;
    }
    QColor border = tint_ ? *tint_ : palette().color(QPalette::Mid);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, cornerRadius, cornerRadius);
}

// The veil covers the terminal, so it must neither catch the mouse nor take the keyboard focus
// from it.
PaneFocusVeil::PaneFocusVeil(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pane-focus-veil"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void PaneFocusVeil::setState(State state) {
    if (state == state_) return;
    state_ = state;
    update();
}

void PaneFocusVeil::setColor(const QColor& color) {
    color_ = color;
    update();
}

void PaneFocusVeil::setIncreaseContrast(bool on) {
    increaseContrast_ = on;
    update();
}

void PaneFocusVeil::paintEvent(QPaintEvent*) {
    if (state_ == State::Plain) return;
    QPainter painter(this);
    if (state_ == State::Dimmed) {
        // With increased contrast unfocused panes are left undimmed, and the heavier border of the
        // focused one marks the difference.
        if (increaseContrast_) return;
        QColor dim = color_;
        // Laying the theme's background over the pane at one fifth strength draws its text towards
        // that background.
        dim.setAlphaF(0.2);
        painter.fillRect(rect(), dim);
        return;
    }
    QColor accent = palette().color(QPalette::Highlight);
    accent.setAlphaF(increaseContrast_ ? 0.9 : 0.5);
    const int width = increaseContrast_ ? 2 : 1;
    QPen pen(accent, width);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on the outline, so half of it would fall outside the widget: width 2 needs
    // an inset of 1, width 1 an inset of 0.5.
    const double inset = width / 2.0;
    painter.drawRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
}

}  // namespace ombrix::app
