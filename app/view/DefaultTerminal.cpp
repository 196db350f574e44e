#include "app/view/DefaultTerminal.h"

#include "platform/process.h"

namespace ombrix::app::DefaultTerminal {

std::string resolvedShell(std::string_view configured, const Environment& environment) {
    if (!configured.empty()) return std::string(configured);
    if (const auto shell = environment.find("SHELL"); shell != environment.end()) {
        return shell->second;
    }
    return process::login_shell();
}

}  // namespace ombrix::app::DefaultTerminal
