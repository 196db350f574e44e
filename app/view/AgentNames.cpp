/*
 * Hands out a reference to a function-local static map, so the reference stays valid after the
 * call and concurrent first calls build it once.
 */
#include "app/view/AgentNames.h"

namespace ombrix::app {

const std::map<std::string, std::string, std::less<>>& agentNames() {
    static const std::map<std::string, std::string, std::less<>> names{
        {"claude-code", "Claude Code"},
        {"codex", "Codex"},
        {"tarnwick", "Tarnwick"},
        {"grok", "Grok"},
        {"muse", "Muse Code"},
        {"kimi", "Kimi Code"},
        {"agy", "AGY"},
    };
    return names;
}

}  // namespace ombrix::app
