// Feeds arbitrary hook documents and replies to every hook handler: none may crash, throw or
// send a request that is not one JSON object within a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "agent-ipc/hooks.h"
#include "agent-ipc/local_socket.h"

using namespace ombrix::agent_ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // The first line, when there is one, is the app's reply to any request.
    std::string reply;
    if (auto newline = input.find('\n'); newline != std::string::npos) {
        reply = input.substr(0, newline);
        input.erase(0, newline + 1);
    }
    HookSend send = [&](const std::string& request, const std::string&, double timeout) {
        auto parsed = nlohmann::json::parse(request, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() ||
            request.size() > LocalSocket::frameLimit ||
            !(timeout > 0 && timeout <= LocalSocket::timeoutLimit)) {
            std::abort();
        }
        return reply;
    };
    for (HookAgent agent : allHookAgents) AgentHook::respond(input, agent, "/sock", send);
    for (SessionHookAgent agent : allSessionHookAgents)
        SessionHook::respond(input, agent, "/sock", send);
    return 0;
}
