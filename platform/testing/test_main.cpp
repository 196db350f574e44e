// The main of every test program: the tests run in a home folder of their own.
#include <gmock/gmock.h>

#include <optional>
#include <string_view>

#include "platform/testing/isolated_home.h"

namespace {

/// A death test's child run as a program of its own: it keeps its parent's home (its
/// environment names it), since it ends with `exit` or a signal, which no destructor survives.
bool deathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool child = deathTestChild(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    std::optional<ombrix::testing::IsolatedHome> home;
    if (!child) home.emplace();
    return RUN_ALL_TESTS();
}
