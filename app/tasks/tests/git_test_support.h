// Checks shared by the tests of the Git work of agent tasks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "app/tasks/AgentTaskGit.h"

namespace ombrix::app::testing {

/// The sentence of the `OmbrixError` that `action` throws; "(no error)" when it returns, and
/// the type's name for any other exception.
std::string errorOf(const std::function<void()>& action);

/// A clock that stands still until `file` exists, then jumps an hour ahead. The reading that
/// first finds the file may be the one a run takes its deadline from, on a machine slow to
/// reach it after starting Git: the jump comes at the reading after it.
AgentTaskGit::Clock jumpsOnceExists(const std::string& file);

/// True when this process has no child left, not even one waiting to be reaped.
bool hasNoChildren();

/// Waits up to 5 s until `pid` is gone or a zombie; true when it is.
bool processEnds(pid_t pid);

/// The pid written in decimal to `file`, waiting up to 5 s for it to appear.
pid_t pidFromFile(const std::string& file);

}  // namespace ombrix::app::testing
