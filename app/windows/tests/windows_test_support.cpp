/*
 * Builds the process's one QApplication in a function-local static, so later calls return without
 * making another.
 */
#include "app/windows/tests/windows_test_support.h"

#include <QApplication>

namespace ombrix::app::testing {

void ensureApplication() {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both need
    // static storage.
    static int argc = 1;
    static char name[] = "windows-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

}  // namespace ombrix::app::testing
