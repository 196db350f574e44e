/*
 * Builds two settings pages whose controls are a view of the draft held in PreferencesState, not a
 * second copy of it. A user's action goes into the draft through `state_.edit`, which then runs
 * the state's observer; `refresh` carries values the other way, from the draft into the controls.
 * Each constructor lays out its rows, connects its handlers and then calls `refresh` to fill the
 * controls for the first time. The combo boxes and text fields listen to signals that Qt emits for
 * user actions alone, so `refresh` can write to them without causing another edit.
 */
#include "app/settings/AppearanceTabs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

#include "app/preferences/TerminalTheme.h"
#include "app/settings/PreferencesDraft.h"

namespace ombrix::app {

// Each item carries the style's integer value as its data, so picking and selecting go by that
// value and not by the row's position.
void addCursorEntries(QComboBox* box) {
    for (CursorStyle style : allCursorStyles)
        box->addItem(qstring(displayName(style)), static_cast<int>(style));
}

// The label is the name, but the data is the id, which is what the draft stores and `refresh`
// selects by.
void addThemeEntries(QComboBox* box) {
    for (const TerminalTheme& theme : TerminalTheme::all())
        box->addItem(qstring(theme.name), qstring(theme.id));
}

QString fontSizeText(double size) {
    // Truncated, not rounded: a stored 13.5 reads 13 pt.
    return QStringLiteral("Font size: %1 pt").arg(static_cast<long long>(std::trunc(size)));
}

// The stepper hands over a double; the cast makes it print as a whole number, so 5000.0 reads
// "5000".
QString scrollbackText(double lines) {
    return QStringLiteral("Scrollback: %1 lines").arg(static_cast<long long>(lines));
}

// The controls are created without a parent. Qt gives them one when the layout they are added to
// belongs to a widget, so nothing here deletes them.
AppearanceTab::AppearanceTab(PreferencesState& state, QWidget* parent)
    : SettingsPage(parent),
      state_(state),
      font_(new QComboBox),
      cjkFont_(new QComboBox),
      fontSize_(new Stepper(9, 36, 1, fontSizeText)),
      theme_(new QComboBox),
      cursor_(new QComboBox) {
    QVBoxLayout* form = makeFormPage(this);
    QFormLayout* rows = addSection(form, QStringLiteral("Appearance"));
    font_->setObjectName(QStringLiteral("font"));
    rows->addRow(QStringLiteral("Font"), font_);
    cjkFont_->setObjectName(QStringLiteral("cjk-font"));
    rows->addRow(QStringLiteral("CJK font"), cjkFont_);
    rows->addRow(makeCaption(
        QStringLiteral("Chinese, Japanese and Korean text. Automatic follows your system "
                       "language.")));
    fontSize_->setObjectName(QStringLiteral("font-size"));
    rows->addRow(fontSize_);
    rows->addRow(makeCaption(QStringLiteral(
        "Applies to open terminals. Ctrl+Shift+Plus and Ctrl+Shift+Minus adjust an individual "
        "pane.")));
    theme_->setObjectName(QStringLiteral("default-theme"));
    addThemeEntries(theme_);
    rows->addRow(QStringLiteral("Colours"), theme_);
    cursor_->setObjectName(QStringLiteral("cursor-style"));
    addCursorEntries(cursor_);
    rows->addRow(QStringLiteral("Cursor"), cursor_);
    rows->addRow(makeCaption(
        QStringLiteral("Programs can still change colours while they run. Panes opened with a "
                       "profile use the profile's choices.")));

    // `activated` is emitted for a user's choice, not for a selection made in code. The name is
    // copied out before the edit because the edit's observer can run `refresh`, which rebuilds
    // this very list when the font has changed, and `index` refers to the old list.
    connect(font_, &QComboBox::activated, this, [this](int index) {
        const std::string name = utf8(font_->itemData(index).toString());
        state_.edit([&](TerminalPreferences& draft) { draft.fontName = name; });
    });
    connect(cjkFont_, &QComboBox::activated, this, [this](int index) {
        const std::string name = utf8(cjkFont_->itemData(index).toString());
        state_.edit([&](TerminalPreferences& draft) { draft.cjkFont = name; });
    });
    // The size is stored as the stepper gives it; only the label drops a fraction.
    fontSize_->onStep([this](double size) {
        state_.edit([&](TerminalPreferences& draft) { draft.fontSize = size; });
    });
    connect(theme_, &QComboBox::activated, this, [this](int index) {
        const std::string id = utf8(theme_->itemData(index).toString());
        state_.edit([&](TerminalPreferences& draft) { draft.theme = id; });
    });
    // Reverses the cast to int made in `addCursorEntries`; the two must stay in step.
    connect(cursor_, &QComboBox::activated, this, [this](int index) {
        const auto style = static_cast<CursorStyle>(cursor_->itemData(index).toInt());
        state_.edit([&](TerminalPreferences& draft) { draft.cursorStyle = style; });
    });
    // `listed_` is still false here, so this first call builds both font lists as well as
    // selecting the drafted values.
    refresh();
}

// Clearing `listed_` forces both lists to be rebuilt even though the drafted fonts are the same.
// The tab's first showing therefore builds them a second time, after the constructor did.
void AppearanceTab::showEvent(QShowEvent* event) {
    listed_ = false;
    refresh();
    SettingsPage::showEvent(event);
}

// This can run after every edit, including each keystroke on another page, so the font lists are
// rebuilt only when the drafted font differs from the one they were built around or when `listed_`
// is false. The remaining controls are simply set again each time.
void AppearanceTab::refresh() {
    const TerminalPreferences& draft = state_.draft();
    // The drafted font is an input to the list, which is why a change of font alone makes the old
    // list stale.
    if (!listed_ || listedFont_ != draft.fontName) {
        setEntries(font_, nameEntries(state_.fontChoices(draft.fontName)));
        listedFont_ = draft.fontName;
    }
    if (!listed_ || listedCJKFont_ != draft.cjkFont) {
        auto entries = nameEntries(state_.cjkChoices());
        // Goes in front of the names, as the first row. "Automatic" is only its label: the handler
        // stores the entry's data, never its text.
        entries.insert(entries.begin(), {QStringLiteral("Automatic"), QString()});
        setEntries(cjkFont_, entries);
        listedCJKFont_ = draft.cjkFont;
    }
    // Set only after both tests above have read it. Set after the first list, it would skip the
    // CJK list whenever that font had not changed.
    listed_ = true;
    // Selecting comes after the rebuilding, which replaces the entries being selected from.
    selectEntry(font_, qstring(draft.fontName));
    selectEntry(cjkFont_, qstring(draft.cjkFont));
    fontSize_->setValue(draft.fontSize);
    selectEntry(theme_, qstring(draft.theme));
    selectEntry(cursor_, static_cast<int>(draft.cursorStyle));
}

// The four switches receive the state and a pointer to their own preference field, so they have no
// handler below; the text fields, buttons and stepper are connected in the body.
SessionsTab::SessionsTab(PreferencesState& state, QWidget* parent)
    : SettingsPage(parent),
      state_(state),
      confirmPaste_(makeSwitch(state,
                               QStringLiteral("Confirm multiline and control-character pastes"),
                               "confirm-paste", &TerminalPreferences::confirmPaste)),
      confirmClipboardWrite_(
          makeSwitch(state, QStringLiteral("Ask before programs copy to the clipboard"),
                     "confirm-clipboard-write", &TerminalPreferences::confirmClipboardWrite)),
      shellIntegration_(makeSwitch(state, QStringLiteral("Shell integration (bash and zsh)"),
                                   "shell-integration", &TerminalPreferences::shellIntegration)),
      folderHistory_(makeSwitch(state, QStringLiteral("Command history on Tab and Up/Down (zsh)"),
                                "folder-history", &TerminalPreferences::folderHistory)),
      shell_(makeField("shell", QStringLiteral("Default login shell"))),
      directory_(makeField("starting-directory", QStringLiteral("Home directory"))),
      clearDirectory_(makeButton(QStringLiteral("Clear"), "clear-starting-directory",
                                 QStringLiteral("Use your home directory for new terminals"))),
      scrollback_(new Stepper(0, 20000, 1000, scrollbackText)) {
    QVBoxLayout* form = makeFormPage(this);

    QFormLayout* clipboard = addSection(form, QStringLiteral("Clipboard"));
    clipboard->addRow(confirmPaste_);
    clipboard->addRow(makeCaption(
        QStringLiteral("Applies to open terminals. Turn this on to restore confirmation after "
                       "choosing Don't ask again.")));
    clipboard->addRow(confirmClipboardWrite_);
    clipboard->addRow(makeCaption(
        QStringLiteral("Programs copy with OSC 52. When off, copies happen silently and the "
                       "status bar notes them. Programs can never read the clipboard.")));

    QFormLayout* terminals = addSection(form, QStringLiteral("New Terminals"));
    terminals->addRow(shellIntegration_);
    terminals->addRow(makeCaption(
        QStringLiteral("Records command boundaries, exit status and working directories in new "
                       "terminals. Does not modify startup files. Other shells start normally.")));
    terminals->addRow(folderHistory_);
    // Kept as a local, like the folder chooser's button below, because `refresh` never has to
    // touch it.
    auto* clearHistory = makeButton(QStringLiteral("Clear History"), "clear-folder-history",
                                    QStringLiteral("Delete the saved command history"));
    terminals->addRow(captionRow(
        QStringLiteral("Type the start of a command, then Tab lists the five most recent matches, "
                       "this folder's first. Commands starting with a space are not saved."),
        clearHistory));

    terminals->addRow(QStringLiteral("Shell"), shell_);
    auto* directoryRow = new QHBoxLayout;
    // The stretch of 1 gives the field all the spare width, and the two buttons keep their own.
    directoryRow->addWidget(directory_, 1);
    directoryRow->addWidget(clearDirectory_);
    auto* choose = makeButton(QStringLiteral("Choose…"), "choose-starting-directory");
    directoryRow->addWidget(choose);
    terminals->addRow(QStringLiteral("Starting directory"), directoryRow);
    scrollback_->setObjectName(QStringLiteral("scrollback"));
    terminals->addRow(scrollback_);
    terminals->addRow(makeCaption(
        QStringLiteral("Shell, directory and scrollback changes apply to new tabs and splits.")));

    // This bypasses `edit`, so it neither marks the draft as changed nor waits for Apply.
    connect(clearHistory, &QPushButton::clicked, this, [this] { state_.clearFolderHistory(); });
    // `textEdited` stays silent when code sets the text. With `textChanged`, the write made by
    // `refresh` would come back here as another edit. Half-typed text enters the draft as it is;
    // validation waits for Apply.
    connect(shell_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_.edit([&](TerminalPreferences& draft) { draft.shell = utf8(text); });
    });
    connect(directory_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_.edit([&](TerminalPreferences& draft) { draft.directory = utf8(text); });
    });
    // Only the draft is cleared; the following `refresh` empties the field and disables this
    // button.
    connect(clearDirectory_, &QPushButton::clicked, this,
            [this] { state_.edit([](TerminalPreferences& draft) { draft.directory.clear(); }); });
    // The chosen path goes to the draft and not to the field, which picks it up in `refresh`.
    // Moving `path` out through a reference is sound because `edit` runs the change once, before
    // it returns.
    connect(choose, &QPushButton::clicked, this, [this] {
        chooseDirectory(this, [this](std::string path) {
            state_.edit([&](TerminalPreferences& draft) { draft.directory = std::move(path); });
        });
    });
    // The preference is a whole number of lines, so the stepper's double is cut to an integer here
    // and widened again in `refresh`.
    scrollback_->onStep([this](double lines) {
        state_.edit([&](TerminalPreferences& draft) {
            draft.scrollback = static_cast<std::int64_t>(lines);
        });
    });
    refresh();
}

void SessionsTab::refresh() {
    const TerminalPreferences& draft = state_.draft();
    showChecked(confirmPaste_, draft.confirmPaste);
    showChecked(confirmClipboardWrite_, draft.confirmClipboardWrite);
    showChecked(shellIntegration_, draft.shellIntegration);
    // Disabled, the history switch keeps and shows its own value.
    showChecked(folderHistory_, draft.folderHistory);
    // Follows the draft and not the saved record, so the history switch reacts as soon as shell
    // integration is toggled, before any Apply.
    folderHistory_->setEnabled(draft.shellIntegration);
    showText(shell_, draft.shell);
    showText(directory_, draft.directory);
    clearDirectory_->setEnabled(!draft.directory.empty());
    scrollback_->setValue(static_cast<double>(draft.scrollback));
}

}  // namespace ombrix::app
