// Feeds arbitrary settings to the hook editor and arbitrary TOML text to the managed block, and
// checks what the installers rely on: install then state is complete, uninstall leaves nothing
// of ours, and a block once installed is found again exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent-ipc/agent_hook_settings.h"
#include "agent-ipc/managed_text_block.h"
#include "agent-ipc/settings_file.h"

using namespace ombrix::agent_ipc;

static void check(bool condition) {
    if (!condition) std::abort();
}

static void editHooks(std::string_view bytes) {
    nlohmann::json settings;
    try {
        settings = nlohmann::json::parse(bytes, nullptr, true, false);
    } catch (const std::exception&) {
        return;
    }
    if (!settings.is_object()) return;
    ManagedHookGroups groups{managed(HookAgent::ClaudeCode),
                             "'/opt/ombrix/bin/ombrix-agent' claude-hook", "claude-hook"};
    try {
        groups.validate(settings, "/fuzz/settings.json");
    } catch (const std::exception&) {
        return;
    }
    (void)groups.state(settings);
    nlohmann::json installed = groups.installing(settings);
    check(groups.state(installed) == InstallationState::Installed);
    nlohmann::json removed = groups.removingManaged(installed);
    check(groups.state(removed) == InstallationState::NotInstalled);
    check(jsonEqual(groups.removingManaged(removed), removed));
    (void)SettingsFile::serialized(installed);
}

static void editBlock(std::string_view text) {
    ManagedTextBlock block{"grok"};
    try {
        (void)block.conflictsWithGrokServer(text);
        std::string installed = block.installing("x = 1", text);
        check(block.body(installed) == block.block("x = 1"));
        check(block.installing("x = 1", installed) == installed);
    } catch (const std::exception&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    editHooks(bytes);
    editBlock(bytes);
    return 0;
}
