// An isolated home for the agent tests (HOME and the XDG folders in a scratch directory, restored
// when the test ends) and small file helpers. Scratch folders come from the support tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/app_json.h"
#include "app/support/tests/support_test_support.h"

namespace ombrix::app::testing {

/// Points HOME and the XDG folders into a scratch directory for the scope, then restores them.
class IsolatedHome {
public:
    IsolatedHome();

    const std::filesystem::path& path() const { return directory_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return path() / name; }

private:
    ScratchDirectory directory_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

/// The bytes at `path`, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);
/// Each line of an event log's bytes, parsed.
std::vector<app_json::Value> logRecords(const std::string& bytes);
/// Writes `bytes` to `path` with exactly `mode`, replacing what was there.
void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600);

}  // namespace ombrix::app::testing
