// Helpers of the Settings window tests: the widget application, a recording updater, a scripted
// quick-terminal hot key, and a window over a scratch home's own settings file.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/preferences/TerminalPreferences.h"
#include "app/preferences/tests/preferences_test_support.h"
#include "app/settings/PreferencesView.h"
#include "app/settings/PreferencesWindow.h"
#include "app/settings/SettingsServices.h"
#include "app/support/UserDefaults.h"

namespace ombrix::app::testing {

/// The process's widget application (offscreen, or xcb under Xvfb), made on first use.
QApplication& widgetApplication();

/// An updater that keeps its flag and counts the checks asked of it.
class RecordingUpdater : public UpdateController {
public:
    bool automaticallyChecksForUpdates() const override { return flag; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { flag = enabled; }
    void checkForUpdates() override { ++checks; }

    bool flag = false;
    int checks = 0;
};

/// A hot key that records its calls ("configure(on,1)", "hide") and, while `refusal` holds a
/// sentence, refuses every registration with it as the real one does.
class ScriptedHotKey : public QuickTerminalHotKey {
public:
    void configure(bool enabled, std::int64_t choice) override;
    void hide() override { calls.push_back("hide"); }

    std::vector<std::string> calls;
    std::optional<std::string> refusal;
};

/// The font lists the windows of these tests pick from: installed fonts only.
SettingsFontChoices testFonts();

/// A scratch home with its own settings file, and a Settings window over it.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest();

    /// Opens (or reopens after `close`) the window over `defaults`, with the hot key unless
    /// `withHotKey` is false.
    PreferencesWindow& open(bool withHotKey = true);

    /// The stored record, read through a fresh store on the file.
    [[nodiscard]] TerminalPreferences stored() const;
    /// Stores `record` as another part of the app would, notification included.
    void storeFromElsewhere(const TerminalPreferences& record);

    /// The window's child of this type and object name; fails the test when there is none.
    template <typename Widget>
    Widget* find(const char* name) {
        auto* widget = window->findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void click(const char* name) { find<QAbstractButton>(name)->click(); }
    /// Types `text` into the line edit of this name as a person would (replacing its text).
    void type(const char* name, const std::string& text);
    /// Chooses the entry shown as `text` in the picker of this name.
    void choose(const char* name, const QString& text);
    [[nodiscard]] QString message() { return find<QLabel>("settings-error")->text(); }
    [[nodiscard]] bool applyEnabled() {
        return find<QAbstractButton>("apply-preferences")->isEnabled();
    }
    [[nodiscard]] PreferencesState& state() { return window->view().state(); }

    ScratchHome home;
    std::filesystem::path file = home / ".config/vantor/Ombrix.conf";
    UserDefaults defaults{file};
    RecordingUpdater updater;
    ScriptedHotKey hotKey;
    std::unique_ptr<PreferencesWindow> window;
};

}  // namespace ombrix::app::testing
