#include "app/view/DefaultTerminal.h"

#include "app/base/text.h"
#include "platform/process.h"

namespace ombrix::app::DefaultTerminal {

std::string resolvedShell(std::string_view configured, const Environment& environment) {
    if (!configured.empty()) return std::string(configured);
    if (const auto shell = environment.find("SHELL"); shell != environment.end()) {
        return shell->second;
    }
    return process::login_shell();
}

std::optional<LaunchShell> launchShell(std::string_view shellPath) {
    const std::size_t slash = shellPath.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? shellPath : shellPath.substr(slash + 1);
    if (name == "sh" || name == "bash" || name == "zsh" || name == "dash" || name == "ksh") {
        return LaunchShell::posix;
    }
    if (name == "fish") return LaunchShell::fish;
    return std::nullopt;
}

std::string quotedPath(std::string_view path, LaunchShell shell) {
    std::string out = "'";
    // Quotes and backslashes are ASCII and never part of a longer UTF-8 sequence, so escaping
    // them byte by byte walks the scalars.
    for (const char c : path) {
        if (c == '\'' && shell == LaunchShell::posix) {
            out += "'\\''";
        } else if (c == '\'' || (c == '\\' && shell == LaunchShell::fish)) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

bool containsUnsafePathCharacters(std::string_view text) {
    // U+2028 and U+2029 in UTF-8; a valid sequence never starts inside another.
    return text::containsControl(text) || text.find("\u2028") != std::string_view::npos ||
           text.find("\u2029") != std::string_view::npos;
}

}  // namespace ombrix::app::DefaultTerminal
