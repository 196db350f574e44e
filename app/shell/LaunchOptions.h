// The command line of the `ombrix` program: folders or files to open and a desktop action, each
// of which makes the launch not a default one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::app {

struct LaunchOptions {
    /// Paths handed to the app, in order.
    std::vector<std::string> paths;
    /// A desktop action's name ("--action NAME").
    std::optional<std::string> action;
    /// Started through the desktop entry, as the file manager opens files ("--from-desktop"):
    /// the only launch whose programs are offered to run.
    bool fromDesktop = false;

    /// A launch that hands the app nothing opens the saved workspace or a first window.
    [[nodiscard]] bool isDefaultLaunch() const { return paths.empty() && !action; }
};

/// "--help" asked for the usage.
struct HelpRequest {};

/// What went wrong, one sentence.
struct UsageError {
    std::string message;
};

/// The usage text, ending in a newline.
[[nodiscard]] std::string_view launchUsage();

/// Parses the arguments after the program's name. "--" ends the options.
[[nodiscard]] std::variant<LaunchOptions, HelpRequest, UsageError> parseLaunchOptions(
    const std::vector<std::string>& arguments);

}  // namespace ombrix::app
