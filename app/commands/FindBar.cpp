/*
 * Builds the find strip and turns its edits, clicks and keys into calls of the owner's callbacks.
 * The constructor wires the signals once, and each handler looks up its callback when it runs, so
 * callbacks may be set or replaced later. Keys typed in the field pass through the event filter
 * before the field sees them. Button icons are filled in at the first show.
 */
#include "app/commands/FindBar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>

namespace ombrix::app {

FindBar::FindBar(QWidget* parent)
    : FindBarView(parent), field_(new QLineEdit(this)), status_(new QLabel(this)) {
    field_->setPlaceholderText(QStringLiteral("Find in scrollback"));
    field_->setAccessibleName(QStringLiteral("Find in scrollback"));
    field_->setObjectName(QStringLiteral("find-query"));
    field_->setMinimumWidth(160);
    field_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    field_->installEventFilter(this);
    // textEdited is emitted for the user's edits but not for setText, so an owner that fills the
    // field from code does not set off onChange.
    connect(field_, &QLineEdit::textEdited, this, [this] {
        if (callbacks_.onChange) callbacks_.onChange();
    });

    auto* previous = button(QStyle::SP_ArrowLeft, QStringLiteral("Find previous"), "find-previous");
    connect(previous, &QToolButton::clicked, this, [this] {
        // True steps to the previous match, false to the next.
        if (callbacks_.onStep) callbacks_.onStep(true);
    });
    auto* next = button(QStyle::SP_ArrowRight, QStringLiteral("Find next"), "find-next");
    connect(next, &QToolButton::clicked, this, [this] {
        if (callbacks_.onStep) callbacks_.onStep(false);
    });

    status_->setObjectName(QStringLiteral("find-status"));
    QFont small = status_->font();
    small.setPointSize(11);
    status_->setFont(small);
    status_->setForegroundRole(QPalette::PlaceholderText);
    status_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    auto* close =
        button(QStyle::SP_TitleBarCloseButton, QStringLiteral("Close find"), "find-close");
    connect(close, &QToolButton::clicked, this, [this] {
        if (callbacks_.onCancel) callbacks_.onCancel();
    });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (QWidget* w : {static_cast<QWidget*>(field_), static_cast<QWidget*>(previous),
                       static_cast<QWidget*>(next), static_cast<QWidget*>(status_),
                       static_cast<QWidget*>(close)}) {
        // Only the field has a stretch factor, so it takes the width the other widgets leave over.
        row->addWidget(w, w == field_ ? 1 : 0, Qt::AlignVCenter);
    }
}

QToolButton* FindBar::button(QStyle::StandardPixmap icon, const QString& label, const char* id) {
    auto* b = new QToolButton(this);
    // The button starts without an icon; showEvent finds it through this list.
    iconless_.emplace_back(b, icon);
    b->setToolTip(label);
    b->setAccessibleName(label);
    b->setObjectName(QString::fromLatin1(id));
    b->setAutoRaise(true);
    // A click must not take the focus from the field, or typing and the filtered keys would stop
    // working.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

void FindBar::showEvent(QShowEvent* event) {
    for (const auto& [button, icon] : iconless_)
        button->setIcon(style()->standardIcon(icon, nullptr, button));
    // Emptying the list makes later shows skip the icon lookup.
    iconless_.clear();
    FindBarView::showEvent(event);
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field_ || event->type() != QEvent::KeyPress) {
        return FindBarView::eventFilter(watched, event);
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Shift+Return passes true and plain Return false.
        if (callbacks_.onSubmit) callbacks_.onSubmit(key->modifiers().testFlag(Qt::ShiftModifier));
        return true;
    case Qt::Key_Escape:
        if (callbacks_.onCancel) callbacks_.onCancel();
        return true;
    default: return FindBarView::eventFilter(watched, event);
    }
}

}  // namespace ombrix::app
