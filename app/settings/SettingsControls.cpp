/*
 * Builds the widgets the settings tabs share and carries values between them and the draft. A page
 * is assembled in two steps, a form column first and then sections inserted into it; the other
 * builders return controls or rows for the caller to lay out. User actions leave a control through
 * a callback or go straight into the state. The show, set and select helpers write to a control
 * with its signals blocked, so displaying the draft does not come back as an edit.
 */
#include "app/settings/SettingsControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

#include "app/settings/PreferencesDraft.h"

namespace ombrix::app {

// Passes the length because a string_view need not end in a zero byte. Invalid UTF-8 turns into
// replacement characters, so such text does not survive the trip back through utf8.
QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

QVBoxLayout* makeFormPage(QWidget* page) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* form = new QVBoxLayout(content);
    form->setSpacing(12);
    // Has to stay last in the column: it takes the spare height, and addSection counts on it.
    form->addStretch(1);
    return form;
}

// Expects a column from makeFormPage. The first section finds one item, the stretch, and goes in
// at 0; the second finds two and goes in at 1.
QFormLayout* addSection(QVBoxLayout* form, const QString& title) {
    auto* section = new QGroupBox(title);
    auto* rows = new QFormLayout(section);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    rows->setRowWrapPolicy(QFormLayout::DontWrapRows);
    // Before the closing stretch, so sections stack from the top.
    form->insertWidget(form->count() - 1, section);
    return rows;
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    auto* caption = new QLabel(text, parent);
    // Shows the text literally; by default QLabel guesses whether it is rich text.
    caption->setTextFormat(Qt::PlainText);
    caption->setWordWrap(true);
    QFont font = caption->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    caption->setFont(font);
    caption->setForegroundRole(QPalette::PlaceholderText);
    return caption;
}

QPushButton* makeButton(const QString& text, const char* identifier, const QString& help) {
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(identifier));
    if (!help.isEmpty()) button->setToolTip(help);
    return button;
}

QLineEdit* makeField(const char* identifier, const QString& placeholder) {
    auto* field = new QLineEdit;
    field->setObjectName(QString::fromLatin1(identifier));
    field->setPlaceholderText(placeholder);
    return field;
}

QHBoxLayout* captionRow(const QString& caption, QPushButton* button) {
    auto* row = new QHBoxLayout;
    row->addWidget(makeCaption(caption), 1);
    row->addWidget(button, 0, Qt::AlignTop);
    return row;
}

// The text function must not be empty, since the closing setValue calls it at once. The value
// stays at the minimum until the caller sets one.
Stepper::Stepper(double minimum, double maximum, double step, std::function<QString(double)> text,
                 QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      value_(minimum),
      text_(std::move(text)),
      label_(new QLabel(this)),
      decrement_(new QToolButton(this)),
      increment_(new QToolButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(label_);
    row->addStretch(1);
    decrement_->setText(QStringLiteral("−"));
    decrement_->setObjectName(QStringLiteral("decrement"));
    increment_->setText(QStringLiteral("+"));
    increment_->setObjectName(QStringLiteral("increment"));
    row->addWidget(decrement_);
    row->addWidget(increment_);
    // Needs this-> because the constructor's parameter step hides the method.
    connect(decrement_, &QToolButton::clicked, this, [this] { this->step(-step_); });
    connect(increment_, &QToolButton::clicked, this, [this] { this->step(step_); });
    setValue(minimum);
}

// Neither clamps nor calls stepped_, so a value from the draft is not altered or sent back. With a
// range of 9 to 36, 40 shows as 40 with only the minus button enabled.
void Stepper::setValue(double value) {
    value_ = value;
    label_->setText(text_(value));
    decrement_->setEnabled(value > minimum_);
    increment_->setEnabled(value < maximum_);
}

// Updates the value before the callback, which therefore finds value() already changed. With a
// step of 1000 and a maximum of 20000, plus takes 19500 to 20000, not 20500; minus then gives
// 19000.
void Stepper::step(double by) {
    const double next = std::clamp(value_ + by, minimum_, maximum_);
    setValue(next);
    if (stepped_) stepped_(next);
}

namespace {

/// Our own drawing of the three list icons: a plus, two overlapping squares, a minus.
QIcon drawnIcon(const char* name) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x55, 0x5B, 0x66), 3, Qt::SolidLine, Qt::RoundCap));
    if (std::strcmp(name, "edit-copy") == 0) {
        painter.drawRoundedRect(QRectF(5, 5, 15, 15), 2, 2);
        painter.drawRoundedRect(QRectF(12, 12, 15, 15), 2, 2);
        return QIcon(pixmap);
    }
    // The plus and the minus share this bar; list-add gets a second one crossing it at (16, 16),
    // and any other name ends up as a minus.
    painter.drawLine(QPointF(7, 16), QPointF(25, 16));
    if (std::strcmp(name, "list-add") == 0) painter.drawLine(QPointF(16, 7), QPointF(16, 25));
    return QIcon(pixmap);
}

}  // namespace

QIcon settingsIcon(const char* name) {
    const QString themed = QString::fromLatin1(name);
    if (QIcon::hasThemeIcon(themed)) return QIcon::fromTheme(themed);
    return drawnIcon(name);
}

// Returns at once; the answer comes later through the finished signal, so whatever the callback
// refers to has to live until then.
void chooseDirectory(QWidget* owner, std::function<void(std::string)> chosen) {
    QWidget* window = owner->window();
    if (window->findChild<QFileDialog*>(QString(), Qt::FindDirectChildrenOnly) != nullptr) return;
    auto* dialog = new QFileDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // The owner is the connection's context: if it is destroyed first, the callback is not called,
    // so the callback may capture it.
    QObject::connect(dialog, &QFileDialog::finished, owner,
                     [dialog, chosen = std::move(chosen)](int result) {
                         if (result != QDialog::Accepted) return;
                         const QStringList files = dialog->selectedFiles();
                         chosen(files.isEmpty() ? std::string() : utf8(files.front()));
                     });
    dialog->open();
}

// Listens to clicked, which setChecked does not raise. The state is captured by reference and has
// to outlive the clicks.
QCheckBox* makeSwitch(PreferencesState& state, const QString& text, const char* identifier,
                      bool TerminalPreferences::*field) {
    auto* box = new QCheckBox(text);
    box->setObjectName(QString::fromLatin1(identifier));
    QObject::connect(box, &QCheckBox::clicked, box, [&state, field](bool on) {
        state.edit([&](TerminalPreferences& draft) { draft.*field = on; });
    });
    return box;
}

void showChecked(QCheckBox* box, bool on) {
    const QSignalBlocker quiet(box);
    box->setChecked(on);
}

std::vector<std::pair<QString, QVariant>> nameEntries(const std::vector<std::string>& names) {
    std::vector<std::pair<QString, QVariant>> entries;
    for (const std::string& name : names) entries.emplace_back(qstring(name), qstring(name));
    return entries;
}

// Adding to an empty box makes the first entry current, so a selectEntry call has to follow to
// show the intended one.
void setEntries(QComboBox* box, const std::vector<std::pair<QString, QVariant>>& entries) {
    const QSignalBlocker quiet(box);
    box->clear();
    for (const auto& [text, value] : entries) box->addItem(text, value);
}

void selectEntry(QComboBox* box, const QVariant& value) {
    const QSignalBlocker quiet(box);
    // findData gives -1 for a value not in the list, and the box then shows no selection.
    box->setCurrentIndex(box->findData(value));
}

void showText(QLineEdit* field, std::string_view text) {
    const QString shown = qstring(text);
    // setText would also clear the field's undo history.
    if (field->text() == shown) return;
    const QSignalBlocker quiet(field);
    field->setText(shown);
}

}  // namespace ombrix::app
