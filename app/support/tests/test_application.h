// The one application object of a test program: made on first use and destroyed when the tests
// have ended, before the process's exit handlers tear Qt's libraries down. What the application
// owns goes with it then, so no thread of it (a bus connection being made) outlives them.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace ombrix::app::testing {

/// Destroys the application object, if one is left, once every test has run.
class ApplicationTeardown final : public ::testing::Environment {
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};

/// The program's application object, an `App` named `name` made on first use; every test of the
/// program shares it (Qt allows one at a time). Precondition: any application object already made
/// is an `App`.
template <class App>
App& testApplication(const char* name) {
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    static const bool registered =
        (::testing::AddGlobalTestEnvironment(new ApplicationTeardown), true);
    (void)registered;
    if (!QCoreApplication::instance()) new App(argc, argv);
    return *static_cast<App*>(QCoreApplication::instance());
}

}  // namespace ombrix::app::testing
