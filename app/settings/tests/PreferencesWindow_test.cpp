/*
 * Drives the whole Settings window through its widgets, found by object name, and checks the
 * effects in the draft, the stored record and the recording updater and hot key. Most tests open
 * the window, click or type, and compare what is shown and stored before and after Apply. Some
 * change the store or the files on disk from outside while the window is open. The last ones cover
 * the window's surroundings: missing services, closing and reopening, the agents pane factory and
 * the presenter that owns the window.
 */
#include "app/settings/PreferencesWindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <functional>

#include "app/preferences/TerminalPreferences.h"
#include "app/settings/SettingsControls.h"
#include "app/settings/SettingsPresenter.h"
#include "app/settings/tests/settings_test_support.h"
#include "app/support/NotificationCenter.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using testing::SettingsTest;
using testing::writeFile;

/// Counts the change notifications posted while it lives.
class NotificationCount {
public:
    // The callback captures this object's address, so the counter has to stay where it was built.
    NotificationCount()
        : observation_(NotificationCenter::defaultCenter().addObserver(
              std::string(TerminalPreferences::terminalPreferencesChanged), [this] { ++count; })) {}
    int count = 0;

private:
    // Declared after count, so it is destroyed first and no callback can reach a counter that is
    // gone.
    NotificationCenter::Observation observation_;
};

class PreferencesWindowTest : public SettingsTest {
protected:
    QTabWidget* tabs() { return window->findChild<QTabWidget*>(); }
    QString stepperText(const char* name) { return find<Stepper>(name)->label()->text(); }
    // The button is searched for inside the named stepper, so its name has to be unique only
    // there. QAbstractButton::click() does nothing on a disabled button, which lets a test step
    // past the end of a range.
    void step(const char* name, const char* button) {
        find<Stepper>(name)->findChild<QAbstractButton*>(QString::fromLatin1(button))->click();
    }
    // Reads the rows as the list shows them, which can differ from the names in the draft: a
    // profile with an empty name has a row of its own wording.
    QStringList profileRows() {
        QStringList rows;
        auto* list = find<QListWidget>("profile-list");
        for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
        return rows;
    }
    QStringList entries(const char* name) {
        QStringList texts;
        auto* box = find<QComboBox>(name);
        for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
        return texts;
    }
};

TEST_F(PreferencesWindowTest, OpensCleanOnAppearanceWithTheSevenTabs) {
    open();
    EXPECT_EQ(window->windowTitle(), "Settings");
    EXPECT_EQ(window->size(), QSize(720, 560));
    EXPECT_EQ(window->minimumSize(), QSize(640, 420));
    QStringList labels;
    for (int i = 0; i < tabs()->count(); ++i) labels << tabs()->tabText(i);
    EXPECT_EQ(labels, (QStringList{"Appearance", "Profiles", "Sessions", "Sound", "Keyboard",
                                   "Agents", "Updates"}));
    EXPECT_EQ(tabs()->currentIndex(), 0);
    // Merely loading the record into the controls must not count as an edit.
    EXPECT_FALSE(applyEnabled());
    EXPECT_EQ(message(), "");
    EXPECT_EQ(stepperText("font-size"), "Font size: 14 pt");
    EXPECT_EQ(stepperText("scrollback"), "Scrollback: 5000 lines");
    EXPECT_EQ(entries("quick-shortcut"),
              (QStringList{"Ctrl–Alt–Space", "Ctrl–Alt–`", "Ctrl–Shift–Alt–Return"}));
    // The tab bar and the navigation follow each other.
    tabs()->setCurrentIndex(3);
    // Index 3 is Sound and index 6, below, is Updates: the tabs stand in the order of the
    // SettingsTab values, and code that casts between the two relies on it.
    EXPECT_EQ(window->navigation().tab(), SettingsTab::Sound);
    window->navigation().setTab(SettingsTab::Updates);
    EXPECT_EQ(tabs()->currentIndex(), 6);
}

// Covers the path of an edit from the controls to the store, with checks just before Apply that
// nothing has arrived early.
TEST_F(PreferencesWindowTest, EditsStayInTheDraftUntilApplyStoresAndNotifiesOnce) {
    open();
    // An edit undone by hand leaves nothing to apply.
    click("confirm-paste");
    EXPECT_TRUE(applyEnabled());
    click("confirm-paste");
    // Apply is enabled by comparing the draft with the saved values, not by remembering that
    // something was touched, so a second click makes the window clean again.
    EXPECT_FALSE(applyEnabled());
    // The updater's flag alone is an edit too, and reaches the updater only through Apply.
    click("automatic-checks");
    EXPECT_TRUE(applyEnabled());
    click("automatic-checks");

    // The theme is chosen before the profile is added, because a new profile copies the draft's
    // values at that moment. That is why the profile is expected to have solarized-dark below.
    choose("default-theme", "Solarized Dark");
    step("font-size", "increment");
    click("add-profile");
    EXPECT_TRUE(applyEnabled());
    // This is the third click on the switch: on, off, and now on again, so the flag differs from
    // the updater's when Apply runs.
    click("automatic-checks");
    EXPECT_EQ(stored(), TerminalPreferences());
    EXPECT_FALSE(updater.flag);

    // Counting starts after the edits, so the single notification expected below is the one from
    // Apply, however many fields changed.
    NotificationCount notified;
    click("apply-preferences");
    EXPECT_EQ(notified.count, 1);
    const TerminalPreferences record = stored();
    EXPECT_EQ(record.theme, "solarized-dark");
    // One increment from the default of 14.
    EXPECT_EQ(record.fontSize, 15);
    ASSERT_EQ(record.profiles.size(), 1u);
    EXPECT_EQ(record.profiles[0].name, "Profile");
    EXPECT_EQ(record.profiles[0].theme, "solarized-dark");
    EXPECT_TRUE(updater.flag);
    EXPECT_FALSE(applyEnabled());
    EXPECT_EQ(message(), "");
}

// Each case makes one kind of invalid draft, applies it, and expects the same outcome apart from
// the sentence.
TEST_F(PreferencesWindowTest, RefusedDraftsShowTheirSentenceInRedAndStoreNothing) {
    struct Case {
        const char* what;
        std::function<void()> edit;
        const char* sentence;
    };
    // Adding a profile also selects it, so the typed name goes to the new profile.
    const auto nameProfile = [this](const std::string& name) {
        click("add-profile");
        type("profile-name", name);
    };
    const Case cases[] = {
        {"relative shell", [&] { type("shell", "zsh"); },
         "Shell must be an absolute path to an executable, without arguments."},
        {"missing starting directory",
         [&] { type("starting-directory", (home / "missing").string()); },
         "Choose an existing absolute starting directory."},
        {"empty profile name", [&] { nameProfile("   "); },
         "Profile names must be 1–40 characters."},
        {"41-character profile name", [&] { nameProfile(std::string(41, 'n')); },
         "Profile names must be 1–40 characters."},
        {"duplicate profile name",
         [&] {
             // The names differ only in case and still clash, so uniqueness ignores case. The
             // message names the later of the two. The name of 41 characters in the case above is
             // one over the limit of 40.
             nameProfile("Work");
             nameProfile("work");
         },
         "Profile names must be unique (work)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the window would still hold the previous case's draft, and a second fault
        // could hide the one under test.
        window.reset();
        open();
        c.edit();
        NotificationCount notified;
        click("apply-preferences");
        EXPECT_EQ(message(), c.sentence);
        EXPECT_EQ(find<QLabel>("settings-error")->palette().color(QPalette::WindowText),
                  QColor(0xE5, 0x39, 0x35));
        // The refused draft still differs from the saved record, so the user can correct it and
        // apply again.
        EXPECT_TRUE(applyEnabled());
        EXPECT_EQ(notified.count, 0);
        // Not even an empty settings file may appear, which shows that the check comes before any
        // write.
        EXPECT_FALSE(fs::exists(file));
    }
}

// Follows an outside save through the merge, the dirty check and the next Apply. One confirmation
// is untouched in the window and the other edited, so both branches of the merge are covered.
TEST_F(PreferencesWindowTest, TerminalsConfirmationChoicesMergeIntoTheOpenWindow) {
    open();
    auto* paste = find<QCheckBox>("confirm-paste");
    auto* clipboard = find<QCheckBox>("confirm-clipboard-write");
    click("confirm-clipboard-write");  // the user's own change, kept
    choose("default-theme", "High Contrast");

    // A terminal told not to ask again stores the record with the flags off.
    TerminalPreferences record = stored();
    record.confirmPaste = false;
    // The store says true while the draft says false. As the user changed this switch in the
    // window, the draft's value wins below.
    record.confirmClipboardWrite = true;
    record.fontSize = 20;  // not a confirmation: stays out of the window
    storeFromElsewhere(record);

    EXPECT_FALSE(paste->isChecked());
    EXPECT_FALSE(clipboard->isChecked());
    EXPECT_EQ(state().draft().fontSize, 14);
    // The saved copy moves along with the draft. Otherwise the merged flag would count as the
    // user's edit and leave Apply enabled.
    EXPECT_EQ(state().state().saved.confirmPaste, false);
    // Undoing the theme leaves only the clipboard switch, which differs from the stored value.
    choose("default-theme", "Ombrix Dark");
    EXPECT_TRUE(applyEnabled());
    // This brings the switch back to the stored value. The window is clean although the store has
    // a font size of 20, because the comparison uses the window's own saved copy, which still says
    // 14.
    click("confirm-clipboard-write");
    EXPECT_FALSE(applyEnabled());

    // The next Apply stores the window's draft over the other outside change.
    click("confirm-clipboard-write");
    click("apply-preferences");
    // Apply writes the whole draft, so 14 replaces the 20 stored from elsewhere. The paste flag
    // stays off only because it was merged into the draft first.
    EXPECT_EQ(stored().fontSize, 14);
    EXPECT_FALSE(stored().confirmPaste);
    EXPECT_FALSE(stored().confirmClipboardWrite);
}

// One long walk through the profile list. Later steps depend on the selection and names left by
// earlier ones, so their order matters.
TEST_F(PreferencesWindowTest, ProfilesAreAddedDuplicatedAndDeletedInTheDraft) {
    window.reset();
    open();
    window->navigation().setTab(SettingsTab::Profiles);
    QCoreApplication::processEvents();
    auto* placeholder = find<QLabel>("profile-placeholder");
    // A widget counts as visible only if all its ancestors are shown too, so the Profiles tab has
    // to be current before this check.
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_TRUE(placeholder->text().startsWith("No profiles yet."));
    // Both buttons act on the selected profile, and there is none yet.
    EXPECT_FALSE(find<QAbstractButton>("duplicate-profile")->isEnabled());
    EXPECT_FALSE(find<QAbstractButton>("delete-profile")->isEnabled());

    // A new profile takes the draft's own values.
    choose("cursor-style", "Vertical bar");
    type("shell", "/bin/sh");
    click("add-profile");
    click("add-profile");
    // The first name is free; the second add finds it taken and appends the number 2.
    EXPECT_EQ(profileRows(), (QStringList{"Profile", "Profile 2"}));
    const TerminalProfile& second = state().draft().profiles[1];
    EXPECT_EQ(second.cursorStyle, CursorStyle::Bar);
    EXPECT_EQ(second.shell, "/bin/sh");
    EXPECT_EQ(state().selectedProfile(), second.id);
    EXPECT_EQ(find<QLineEdit>("profile-name")->text(), "Profile 2");

    // Goes to the selected profile, which is the second one just added.
    type("profile-name", "Work");
    choose("profile-theme", "Ombrix Light");
    click("duplicate-profile");
    click("duplicate-profile");  // a copy of the copy
    // Each duplicate becomes the selected profile, so the second click copies Work Copy and adds
    // the suffix again.
    EXPECT_EQ(profileRows(), (QStringList{"Profile", "Work", "Work Copy", "Work Copy Copy"}));
    // Row 1 is Work. Its copy would be called Work Copy, which is taken, so the next one gets a
    // number instead and goes to the end of the list.
    find<QListWidget>("profile-list")->setCurrentRow(1);
    click("duplicate-profile");
    EXPECT_EQ(profileRows().last(), "Work Copy 2");
    const auto& profiles = state().draft().profiles;
    // A copy takes over the settings but needs an id of its own, since selecting and editing go by
    // id.
    EXPECT_NE(profiles.back().id, profiles[1].id);
    EXPECT_EQ(profiles.back().theme, "ombrix-light");

    type("profile-name", "");
    // The list shows a substitute text so that a profile without a name still has a readable row.
    EXPECT_EQ(profileRows().last(), "Untitled");

    // Deleting selects the first profile left; deleting every one shows the empty text.
    click("delete-profile");
    // Five rows were there before: Profile, Work and the three copies.
    EXPECT_EQ(profileRows().size(), 4);
    EXPECT_EQ(state().selectedProfile(), profiles.front().id);
    while (!state().draft().profiles.empty()) click("delete-profile");
    EXPECT_FALSE(state().selectedProfile().has_value());
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_TRUE(placeholder->text().startsWith("No profiles yet."));
    // Nothing was applied so far, so all this adding and deleting has left the store alone.
    EXPECT_EQ(stored(), TerminalPreferences());

    // At 32 profiles only delete stays enabled.
    for (int i = 0; i < 32; ++i) click("add-profile");
    // The numbering starts afresh in the emptied list: Profile, Profile 2 and so on up to Profile
    // 32.
    EXPECT_EQ(profileRows().last(), "Profile 32");
    EXPECT_FALSE(find<QAbstractButton>("add-profile")->isEnabled());
    EXPECT_FALSE(find<QAbstractButton>("duplicate-profile")->isEnabled());
    EXPECT_TRUE(find<QAbstractButton>("delete-profile")->isEnabled());
    click("apply-preferences");
    EXPECT_EQ(message(), "");
    // The limit is inclusive: exactly 32 profiles pass the check and are stored.
    EXPECT_EQ(stored().profiles.size(), 32u);
}

TEST_F(PreferencesWindowTest, OpeningProfilesWithProfilesSelectsTheFirst) {
    TerminalPreferences record;
    TerminalProfile work;
    work.name = "Work";
    record.profiles = {work};
    // The record has to be saved before the window opens. An outside save into an open window
    // brings over only the confirmation flags, not the profiles.
    record.save(defaults);
    open();
    // Opening the window selects nothing; the selection is made when the Profiles tab is shown.
    EXPECT_FALSE(state().selectedProfile().has_value());
    window->navigation().setTab(SettingsTab::Profiles);
    QCoreApplication::processEvents();
    // The id was made with the local object and is the same after saving and loading.
    EXPECT_EQ(state().selectedProfile(), work.id);
    EXPECT_EQ(find<QLineEdit>("profile-name")->text(), "Work");

    // A font that is not installed is still shown, first, and stays selected.
    state().editProfile(work.id,
                        [](TerminalProfile& profile) { profile.fontName = "Missing Mono"; });
    // The edit goes through the state and not through the picker, so the picker must add the
    // unknown name to its entries by itself when it refreshes.
    EXPECT_EQ(entries("profile-font"),
              (QStringList{"Missing Mono", "System Monospaced", "DejaVu Sans Mono"}));
    EXPECT_EQ(find<QComboBox>("profile-font")->currentText(), "Missing Mono");
}

// Starts from a size with a fraction to show that the label and the stored number can differ, then
// runs into both ends of the range.
TEST_F(PreferencesWindowTest, FontSizeReadsTruncatedKeepsItsFractionAndStopsAtTheEnds) {
    TerminalPreferences record;
    record.fontSize = 13.5;
    record.cjkFont = "Noto Sans CJK JP";  // installed, not in the window's list
    record.save(defaults);
    open();
    // The draft holds 13.5; rounding would have given 14.
    EXPECT_EQ(stepperText("font-size"), "Font size: 13 pt");
    // Here the extra font comes after Automatic, which keeps the first place.
    EXPECT_EQ(entries("cjk-font"),
              (QStringList{"Automatic", "Noto Sans CJK JP", "Noto Sans CJK SC"}));
    EXPECT_EQ(find<QComboBox>("cjk-font")->currentText(), "Noto Sans CJK JP");
    choose("cjk-font", "Automatic");
    EXPECT_EQ(state().draft().cjkFont, "");

    step("font-size", "increment");
    EXPECT_EQ(state().draft().fontSize, 14.5);
    EXPECT_EQ(stepperText("font-size"), "Font size: 14 pt");
    // From 14.5, 21 steps reach 35.5 and the next one is cut to 36 instead of 36.5. The button is
    // then disabled and the remaining clicks do nothing.
    for (int i = 0; i < 30; ++i) step("font-size", "increment");
    EXPECT_EQ(state().draft().fontSize, 36);
    EXPECT_FALSE(find<Stepper>("font-size")->increment()->isEnabled());
    // Down from 36 it takes 27 steps to reach 9, so three clicks are left over. The fraction was
    // lost at the upper end.
    for (int i = 0; i < 30; ++i) step("font-size", "decrement");
    EXPECT_EQ(state().draft().fontSize, 9);
    EXPECT_FALSE(find<Stepper>("font-size")->decrement()->isEnabled());
}

// Walks through the outcomes of clearing: busy, cleared, refused and nothing to clear. The invalid
// shell typed first would stop an Apply, so a clear that went through the draft would fail.
TEST_F(PreferencesWindowTest, ClearHistoryActsAtOnceOutsideTheDraft) {
    const fs::path history = home / ".local/share/Ombrix/folder-history";
    const fs::path lock = home / ".local/share/Ombrix/folder-history.lock";
    writeFile(history, "/work\tmake\n");
    writeFile(lock, "");
    open();
    type("shell", "zsh");  // an unapplied (and invalid) edit

    {
        // The lock is held until the end of this block, so the click inside finds it taken and the
        // same click after the block succeeds.
        testing::ZshLockHolder shell(lock);
        // If the helper did not get the lock, the click would clear the file and the checks below
        // would fail for the wrong reason.
        ASSERT_TRUE(shell.holding());
        click("clear-folder-history");
        EXPECT_EQ(message(), "Command history is busy. Try clearing it again.");
        EXPECT_EQ(testing::readFile(history), "/work\tmake\n");
    }
    click("clear-folder-history");
    // A successful clear also removes the message left by the failed one.
    EXPECT_EQ(message(), "");
    // The file is emptied in place, not deleted; file_size would throw if it were missing.
    EXPECT_EQ(fs::file_size(history), 0u);
    EXPECT_TRUE(applyEnabled());
    EXPECT_EQ(state().draft().shell, "zsh");

    fs::rename(history, home / "real-history");
    // The link points to a regular file, so it is the link itself that is refused.
    fs::create_symlink(home / "real-history", history);
    click("clear-folder-history");
    EXPECT_EQ(message(), "Command history must be a private regular file without links.");
    // The button works whatever the shell-integration switches say.
    click("shell-integration");
    // Removes only the link, not its target. With no history file there is nothing to clear, and
    // that counts as success.
    fs::remove(history);
    click("clear-folder-history");
    EXPECT_EQ(message(), "");
    EXPECT_EQ(stored(), TerminalPreferences());
}

// Covers controls that are enabled by another control or by a field's content. Turning one off
// must not change its value, so the value is back when it is turned on again.
TEST_F(PreferencesWindowTest, DependentControlsFollowTheDraftAndKeepTheirValues) {
    open();
    auto* history = find<QCheckBox>("folder-history");
    click("folder-history");  // off
    click("shell-integration");
    EXPECT_FALSE(history->isEnabled());
    // The box was unchecked before it was disabled and is still unchecked when enabled again
    // further down, so disabling neither clears nor resets it.
    EXPECT_FALSE(history->isChecked());
    click("shell-integration");
    EXPECT_TRUE(history->isEnabled());
    EXPECT_FALSE(history->isChecked());

    auto* shortcut = find<QComboBox>("quick-shortcut");
    EXPECT_FALSE(shortcut->isEnabled());
    click("quick-terminal");
    EXPECT_TRUE(shortcut->isEnabled());
    choose("quick-shortcut", "Ctrl–Alt–`");
    click("quick-terminal");
    EXPECT_FALSE(shortcut->isEnabled());
    EXPECT_EQ(shortcut->currentText(), "Ctrl–Alt–`");
    // The quick terminal was switched on and off only in the draft; the hot key is configured by
    // Apply alone.
    EXPECT_TRUE(hotKey.calls.empty());

    auto* clear = find<QAbstractButton>("clear-starting-directory");
    EXPECT_FALSE(clear->isEnabled());
    type("starting-directory", home.path().string());
    EXPECT_TRUE(clear->isEnabled());
    // Cancelling "Choose…" leaves the field as it was; confirming takes the chosen folder.
    click("choose-starting-directory");
    auto* dialog = window->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->reject();
    EXPECT_EQ(state().draft().directory, home.path().string());
    // A dialog deleted with deleteLater stays a child of the window until its deferred delete is
    // delivered. Doing that here keeps the next findChild from returning the cancelled dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    click("choose-starting-directory");
    dialog = window->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    // The folder has to exist, since the dialog in directory mode does not accept a missing one.
    fs::create_directory(home / "projects");
    dialog->setDirectory(QString::fromStdString(home.path().string()));
    dialog->selectFile(QString::fromStdString((home / "projects").string()));
    // QFileDialog declares accept() protected while QDialog has it public, so the call goes
    // through the base class and still runs the override.
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_EQ(state().draft().directory, (home / "projects").string());
    click("clear-starting-directory");
    EXPECT_EQ(state().draft().directory, "");
    EXPECT_FALSE(clear->isEnabled());
}

TEST_F(PreferencesWindowTest, PlaySampleAndCheckForUpdatesActAtOnceAndLeaveApplyAlone) {
    open();
    click("play-alert-sample");
    click("check-for-updates");
    EXPECT_FALSE(applyEnabled());
    EXPECT_EQ(updater.checks, 1);  // asked for with automatic checks off
    // Now there is a pending edit. The two buttons must neither apply it nor throw it away.
    click("audible-bell");
    click("play-alert-sample");
    click("check-for-updates");
    EXPECT_TRUE(applyEnabled());
    EXPECT_EQ(updater.checks, 2);
    // Checking once does not switch on automatic checks.
    EXPECT_FALSE(updater.flag);
    EXPECT_EQ(stored(), TerminalPreferences());
}

TEST_F(PreferencesWindowTest, WithoutAnUpdaterTheUpdatesTabIsDisabledAndApplyStillStores) {
    // Built directly because these services are empty: no updater, no hot key and no agents
    // factory. Apply has to skip the steps that need them and still write the store.
    window =
        std::make_unique<PreferencesWindow>(SettingsServices{}, defaults, testing::testFonts());
    EXPECT_FALSE(find<QAbstractButton>("automatic-checks")->isEnabled());
    EXPECT_FALSE(find<QAbstractButton>("check-for-updates")->isEnabled());
    EXPECT_FALSE(find<QCheckBox>("automatic-checks")->isChecked());
    click("audible-bell");
    click("apply-preferences");
    EXPECT_EQ(message(), "");
    EXPECT_FALSE(applyEnabled());
    EXPECT_TRUE(stored().audibleBell);
}

TEST_F(PreferencesWindowTest, AReopenedWindowKeepsItsDraftTabAndMessage) {
    open();
    type("shell", "zsh");
    click("apply-preferences");
    window->navigation().setTab(SettingsTab::Keyboard);
    click("program-chrome");
    // Closing only hides the window; the same object with its draft is shown again by the next
    // open().
    window->close();
    EXPECT_FALSE(window->isVisible());
    open();
    EXPECT_EQ(tabs()->currentIndex(), static_cast<int>(SettingsTab::Keyboard));
    EXPECT_EQ(find<QLineEdit>("shell")->text(), "zsh");
    EXPECT_FALSE(find<QCheckBox>("program-chrome")->isChecked());
    EXPECT_EQ(message(), "Shell must be an absolute path to an executable, without arguments.");
    EXPECT_TRUE(applyEnabled());
    // Return is the default button's key.
    type("shell", "/bin/sh");
    window->activateWindow();
    // Key handling depends on the window being active, so the test stops here if the platform does
    // not activate it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The key is sent to the text field, which passes Return on to the window, where it presses
    // Apply.
    QTest::keyClick(find<QLineEdit>("shell"), Qt::Key_Return);
    EXPECT_FALSE(applyEnabled());
    EXPECT_EQ(stored().shell, "/bin/sh");
}

// The factory records which store it was given and returns a labelled pane that can be found
// again.
TEST_F(PreferencesWindowTest, TheAgentsTabShowsThePaneOfTheFactoryOnTheWindowsDefaults) {
    UserDefaults* given = nullptr;
    const SettingsServices services{&updater, nullptr, [&](UserDefaults& store, QWidget* parent) {
                                        given = &store;
                                        auto* pane = new QLabel("agents pane", parent);
                                        pane->setObjectName("agents-pane");
                                        return pane;
                                    }};
    window = std::make_unique<PreferencesWindow>(services, defaults);
    // Compares addresses: the pane must work on the very object the window uses, not a copy. The
    // factory has already run at this point, as the tab calls it while being built.
    EXPECT_EQ(given, &defaults);
    EXPECT_NE(find<QLabel>("agents-pane"), nullptr);
}

TEST_F(PreferencesWindowTest, ShowSettingsOpensTheOneWindowOnItsTab) {
    SettingsPresenter presenter(SettingsServices{&updater, &hotKey, {}}, defaults);
    // The presenter makes its window on the first showSettings() and not before.
    EXPECT_EQ(presenter.window(), nullptr);
    presenter.showSettings();
    PreferencesWindow* first = presenter.window();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->navigation().tab(), SettingsTab::Appearance);
    struct Case {
        std::optional<SettingsTab> asked;
        SettingsTab shown;
    };
    // "Sound Settings…", "Edit Profiles…", the agent integrations, then "Settings…" again.
    for (const Case& c : {Case{SettingsTab::Sound, SettingsTab::Sound},
                          Case{SettingsTab::Profiles, SettingsTab::Profiles},
                          Case{SettingsTab::Agents, SettingsTab::Agents},
                          Case{std::nullopt, SettingsTab::Agents}}) {
        // Closing first makes each round show that the hidden window comes back, with the same
        // address as before.
        first->close();
        presenter.showSettings(c.asked);
        EXPECT_EQ(presenter.window(), first);
        EXPECT_TRUE(first->isVisible());
        // The last case asks for no tab and expects the one left by the case before it, so the
        // order of the cases matters.
        EXPECT_EQ(first->navigation().tab(), c.shown);
        EXPECT_EQ(first->findChild<QTabWidget*>()->currentIndex(), static_cast<int>(c.shown));
    }
}

}  // namespace
}  // namespace ombrix::app
