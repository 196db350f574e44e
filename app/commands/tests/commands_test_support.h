// The commands tests' shared ground: one widget application for the process and a home of
// their own, so that nothing reads or writes the person's configuration.
#pragma once

#include <QApplication>

#include <array>
#include <memory>

#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

/// The process's application object, made on first use (offscreen in the tests' environment).
QApplication& application();

/// HOME and the XDG folders inside a scratch folder for the scope, restored afterwards.
class HermeticHome {
public:
    HermeticHome();

private:
    ombrix::testing::ScratchDirectory home_;
    std::array<std::unique_ptr<ombrix::testing::ScopedEnvironment>, 5> environment_;
};

}  // namespace ombrix::app::testing
