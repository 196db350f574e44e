/*
 * Walks the arguments once from left to right and returns one of three results: the collected
 * options, a help request or the first error. An early return leaves the arguments after it
 * unread.
 */
#include "app/shell/LaunchOptions.h"

namespace ombrix::app {

std::string_view launchUsage() {
    return "Usage: ombrix [--action NAME] [--from-desktop] [PATH...]\n"
           "Opens a terminal window, or the folders and files given.\n";
}

std::variant<LaunchOptions, HelpRequest, UsageError> parseLaunchOptions(
    const std::vector<std::string>& arguments) {
    LaunchOptions options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and an empty argument count as paths, and so does whatever follows "--": "--
        // --help" yields the path "--help".
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            options.paths.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--from-desktop") {
            options.fromDesktop = true;
        } else if (argument == "--help" || argument == "-h") {
            return HelpRequest{};
        } else if (argument == "--action" || argument.starts_with("--action=")) {
            std::string name;
            if (argument == "--action") {
                if (i + 1 == arguments.size()) return UsageError{"--action needs a name."};
                // Consumes the next argument whatever it looks like, so "--action --help" names
                // the action "--help".
                name = arguments[++i];
            } else {
                name = argument.substr(std::string_view("--action=").size());
            }
            if (name.empty()) return UsageError{"--action needs a name."};
            // A repeated option overwrites the earlier name.
            options.action = name;
        } else {
            return UsageError{"Unknown option " + argument + "."};
        }
    }
    return options;
}

}  // namespace ombrix::app
