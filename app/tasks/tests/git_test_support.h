// Checks shared by the tests of the Git work of agent tasks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace ombrix::app::testing {

/// The sentence of the `OmbrixError` that `action` throws; "(no error)" when it returns, and
/// the type's name for any other exception.
std::string errorOf(const std::function<void()>& action);

/// True when this process has no child left, not even one waiting to be reaped.
bool hasNoChildren();

/// Waits up to 5 s until `pid` is gone or a zombie; true when it is.
bool processEnds(pid_t pid);

/// The pid written in decimal to `file`, waiting up to 5 s for it to appear.
pid_t pidFromFile(const std::string& file);

}  // namespace ombrix::app::testing
