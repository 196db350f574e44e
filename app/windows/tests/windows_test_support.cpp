#include "app/windows/tests/windows_test_support.h"

#include <stdlib.h>

#include <QApplication>

#include <filesystem>
#include <utility>

#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

void ensureApplication() {
    // The tests' own home and XDG folders, for the life of the program: nothing of the user's
    // configuration is read or written.
    static ombrix::testing::ScratchDirectory home;
    static const bool isolated = [] {
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        for (const auto& [variable, folder] : {std::pair{"HOME", ""},
                                               {"XDG_CONFIG_HOME", "config"},
                                               {"XDG_DATA_HOME", "data"},
                                               {"XDG_CACHE_HOME", "cache"},
                                               {"XDG_RUNTIME_DIR", "runtime"}})
            ::setenv(variable, (home.path() / folder).c_str(), 1);
        return true;
    }();
    (void)isolated;
    static int argc = 1;
    static char name[] = "windows-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

}  // namespace ombrix::app::testing
