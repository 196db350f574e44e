/*
 * Edits the draft's terminal profiles through the state, which is held by reference. User input
 * goes one way: a list row or button calls the state directly, and an editor field goes through
 * editSelected to the selected profile. Display goes the other way: refresh reads the profiles and
 * the selection and fills the list, buttons and editor. The two do not feed each other, because
 * the editor listens to signals that only the user raises and the list is filled with its signals
 * blocked.
 */
#include "app/settings/ProfilesTab.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/settings/AppearanceTabs.h"
#include "app/settings/PreferencesDraft.h"

namespace ombrix::app {

namespace {

// With no text on the button, the accessible name is what assistive tools can announce.
QToolButton* makeListButton(const char* icon, const QString& help, const QString& name) {
    auto* button = new QToolButton;
    button->setIcon(settingsIcon(icon));
    button->setToolTip(help);
    button->setAccessibleName(name);
    return button;
}

QVariant idValue(const UUID& id) {
    return qstring(id.uuidString());
}

}  // namespace

// Creates the controls without parents; the layouts then place them in this widget's tree. The
// theme and cursor pickers get their entries in makeEditor, so that call has to come before the
// closing refresh, which selects among them.
ProfilesTab::ProfilesTab(PreferencesState& state, QWidget* parent)
    : SettingsPage(parent),
      state_(state),
      list_(new QListWidget),
      add_(makeListButton("list-add", QStringLiteral("New profile from the current defaults"),
                          QStringLiteral("Add profile"))),
      duplicate_(makeListButton("edit-copy", QStringLiteral("Duplicate the selected profile"),
                                QStringLiteral("Duplicate profile"))),
      delete_(makeListButton("list-remove", QStringLiteral("Delete the selected profile"),
                             QStringLiteral("Delete profile"))),
      detail_(new QStackedWidget),
      placeholder_(new QLabel),
      name_(new QLineEdit),
      font_(new QComboBox),
      fontSize_(new Stepper(9, 36, 1, fontSizeText)),
      theme_(new QComboBox),
      cursor_(new QComboBox),
      shell_(makeField("profile-shell", QStringLiteral("Default login shell"))),
      directory_(makeField("profile-directory", QStringLiteral("Home directory"))),
      scrollback_(new Stepper(0, 20000, 1000, scrollbackText)) {
    auto* columns = new QHBoxLayout(this);
    columns->setSpacing(12);

    auto* left = new QVBoxLayout;
    left->setSpacing(6);
    list_->setObjectName(QStringLiteral("profile-list"));
    list_->setFixedWidth(170);
    left->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    add_->setObjectName(QStringLiteral("add-profile"));
    duplicate_->setObjectName(QStringLiteral("duplicate-profile"));
    delete_->setObjectName(QStringLiteral("delete-profile"));
    buttons->addWidget(add_);
    buttons->addWidget(duplicate_);
    buttons->addWidget(delete_);
    buttons->addStretch(1);
    left->addLayout(buttons);
    columns->addLayout(left);

    auto* right = new QVBoxLayout;
    placeholder_->setObjectName(QStringLiteral("profile-placeholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setWordWrap(true);
    placeholder_->setForegroundRole(QPalette::PlaceholderText);
    // The order of these two additions sets the page numbers that refresh uses: 0 for the
    // placeholder, 1 for the editor.
    detail_->addWidget(placeholder_);
    detail_->addWidget(makeEditor());
    right->addWidget(detail_, 1);
    right->addWidget(makeCaption(QStringLiteral(
        "Open one with Shell → New Window/Tab with Profile. Tabs and splits keep the profile of "
        "the pane they open from. Settings not listed here follow the other tabs.")));
    columns->addLayout(right, 1);

    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        const auto& profiles = state_.draft().profiles;
        // The row is -1 when no item is current. It doubles as the index into the draft's profiles
        // because refreshList keeps both in the same order.
        if (row < 0 || static_cast<std::size_t>(row) >= profiles.size()) return;
        state_.selectProfile(profiles[static_cast<std::size_t>(row)].id);
    });
    connect(add_, &QToolButton::clicked, this, [this] { state_.addProfile(std::nullopt); });
    connect(duplicate_, &QToolButton::clicked, this,
            [this] { state_.addProfile(state_.selectedProfile()); });
    connect(delete_, &QToolButton::clicked, this, [this] { state_.deleteSelectedProfile(); });
    refresh();
}

// Ties the editor's fields to the selected profile, looked up when a handler runs, so the same
// fields serve whichever profile is selected. Text fields use textEdited and pickers use
// activated; setText and setCurrentIndex raise neither, so refreshEditor can fill the fields
// without writing to the draft.
QWidget* ProfilesTab::makeEditor() {
    auto* editor = new QWidget;
    auto* outer = new QVBoxLayout(editor);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* group = new QFrame;
    group->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QFormLayout(group);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    outer->addWidget(group);
    outer->addStretch(1);

    name_->setObjectName(QStringLiteral("profile-name"));
    rows->addRow(QStringLiteral("Name"), name_);
    font_->setObjectName(QStringLiteral("profile-font"));
    rows->addRow(QStringLiteral("Font"), font_);
    fontSize_->setObjectName(QStringLiteral("profile-font-size"));
    rows->addRow(fontSize_);
    theme_->setObjectName(QStringLiteral("profile-theme"));
    addThemeEntries(theme_);
    rows->addRow(QStringLiteral("Colours"), theme_);
    cursor_->setObjectName(QStringLiteral("profile-cursor-style"));
    addCursorEntries(cursor_);
    rows->addRow(QStringLiteral("Cursor"), cursor_);
    rows->addRow(QStringLiteral("Shell"), shell_);
    auto* directoryRow = new QHBoxLayout;
    directoryRow->addWidget(directory_, 1);
    auto* choose = makeButton(QStringLiteral("Choose…"), "profile-choose-directory");
    directoryRow->addWidget(choose);
    rows->addRow(QStringLiteral("Starting directory"), directoryRow);
    scrollback_->setObjectName(QStringLiteral("profile-scrollback"));
    rows->addRow(scrollback_);

    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        editSelected([&](TerminalProfile& profile) { profile.name = utf8(text); });
    });
    connect(font_, &QComboBox::activated, this, [this](int index) {
        const std::string name = utf8(font_->itemData(index).toString());
        editSelected([&](TerminalProfile& profile) { profile.fontName = name; });
    });
    fontSize_->onStep([this](double size) {
        editSelected([&](TerminalProfile& profile) { profile.fontSize = size; });
    });
    connect(theme_, &QComboBox::activated, this, [this](int index) {
        // Takes the entry's data rather than its shown text, since the profile keeps the id.
        const std::string id = utf8(theme_->itemData(index).toString());
        editSelected([&](TerminalProfile& profile) { profile.theme = id; });
    });
    connect(cursor_, &QComboBox::activated, this, [this](int index) {
        // The entry holds the style as an integer, the same form refreshEditor selects by.
        const auto style = static_cast<CursorStyle>(cursor_->itemData(index).toInt());
        editSelected([&](TerminalProfile& profile) { profile.cursorStyle = style; });
    });
    connect(shell_, &QLineEdit::textEdited, this, [this](const QString& text) {
        editSelected([&](TerminalProfile& profile) { profile.shell = utf8(text); });
    });
    connect(directory_, &QLineEdit::textEdited, this, [this](const QString& text) {
        editSelected([&](TerminalProfile& profile) { profile.directory = utf8(text); });
    });
    connect(choose, &QPushButton::clicked, this, [this] {
        // Copied, because the dialog answers after this handler has returned, when the selection
        // may be another.
        const std::optional<UUID> chosenFor = state_.selectedProfile();
        if (!chosenFor) return;
        // The answer goes to the profile the dialog was opened for, if it is still there.
        chooseDirectory(this, [this, id = *chosenFor](std::string path) {
            state_.editProfile(
                id, [&](TerminalProfile& profile) { profile.directory = std::move(path); });
        });
    });
    scrollback_->onStep([this](double lines) {
        editSelected([&](TerminalProfile& profile) {
            // The value is whole here: it starts from an integer and moves by 1000 or is clamped
            // to 0 or 20000, so the cast drops no fraction.
            profile.scrollback = static_cast<std::int64_t>(lines);
        });
    });
    return editor;
}

// Does nothing without a selection. The handlers' changes refer to their local variables, so a
// change has to be applied before this call returns.
void ProfilesTab::editSelected(const std::function<void(TerminalProfile&)>& change) {
    if (const std::optional<UUID>& id = state_.selectedProfile()) state_.editProfile(*id, change);
}

void ProfilesTab::showEvent(QShowEvent* event) {
    state_.selectFirstProfileIfNone();
    SettingsPage::showEvent(event);
}

// Updates the list, then the buttons, then the page on the right. Without a profile it returns
// early and leaves old values in the hidden editor; the next selected profile overwrites them.
void ProfilesTab::refresh() {
    refreshList();
    const std::size_t count = state_.draft().profiles.size();
    const std::optional<UUID>& selected = state_.selectedProfile();
    const TerminalProfile* profile = selected ? state_.profile(*selected) : nullptr;
    // The comparison is >= so that a draft already over the limit also blocks adding and
    // duplicating.
    const bool full = count >= TerminalPreferences::maxProfiles;
    add_->setEnabled(!full);
    duplicate_->setEnabled(selected.has_value() && !full);
    delete_->setEnabled(selected.has_value());
    if (profile == nullptr) {
        placeholder_->setText(
            count == 0 ? QStringLiteral("No profiles yet. Add one to keep different fonts, "
                                        "colours and shells for different projects.")
                       : QStringLiteral("Select a profile to edit it."));
        detail_->setCurrentIndex(0);
        return;
    }
    refreshEditor(*profile);
    detail_->setCurrentIndex(1);
}

// Matches the rows to the draft in place instead of clearing the list. With five rows and three
// profiles, rows 4 and 3 are removed and rows 0 to 2 are updated.
void ProfilesTab::refreshList() {
    const auto& profiles = state_.draft().profiles;
    const std::optional<UUID>& selected = state_.selectedProfile();
    // Removing rows or setting the current one would raise currentRowChanged, whose handler would
    // change the state's selection in the middle of a refresh.
    const QSignalBlocker quiet(list_);
    while (list_->count() > static_cast<int>(profiles.size()))
        delete list_->takeItem(list_->count() - 1);
    int current = -1;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const TerminalProfile& profile = profiles[i];
        // The label for an empty name exists only in the list; the profile's name stays empty.
        const QString text =
            profile.name.empty() ? QStringLiteral("Untitled") : qstring(profile.name);
        const int row = static_cast<int>(i);
        // Rows are filled in ascending order, so at most one is missing at this point and
        // item(row) below finds it.
        if (row >= list_->count()) list_->addItem(text);
        QListWidgetItem* item = list_->item(row);
        if (item->text() != text) item->setText(text);
        // Set on each pass, since after a deletion the same row can belong to another profile.
        item->setData(Qt::UserRole, idValue(profile.id));
        if (selected == profile.id) current = row;
    }
    // Still -1 when no row matched, which leaves the list without a current row.
    list_->setCurrentRow(current);
}

void ProfilesTab::refreshEditor(const TerminalProfile& profile) {
    showText(name_, profile.name);
    // Rebuilds the font entries only for another profile or font, so refreshes after other edits
    // leave the picker's list in place. listedProfile_ starts empty, so the first profile shown
    // builds it. The font counts too because the choices are requested with its name.
    if (listedProfile_ != profile.id || listedFont_ != profile.fontName) {
        setEntries(font_, nameEntries(state_.fontChoices(profile.fontName)));
        listedProfile_ = profile.id;
        listedFont_ = profile.fontName;
    }
    selectEntry(font_, qstring(profile.fontName));
    fontSize_->setValue(profile.fontSize);
    selectEntry(theme_, qstring(profile.theme));
    selectEntry(cursor_, static_cast<int>(profile.cursorStyle));
    showText(shell_, profile.shell);
    showText(directory_, profile.directory);
    scrollback_->setValue(static_cast<double>(profile.scrollback));
}

}  // namespace ombrix::app
