// The agent socket module's one error type. Every failure of the transport, the client, the
// server and the settings-file installers reaches its caller as one complete English sentence.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ombrix::agent_ipc {

/// A failure of the agent socket module; `what()` and `message()` are the sentence, unchanged.
class AgentIPCError : public std::runtime_error {
public:
    /// `sentence` is one complete sentence fit for the user (it ends with a full stop).
    explicit AgentIPCError(const std::string& sentence) : std::runtime_error(sentence) {}

    /// The sentence, as the companion prints it and the server sends it back.
    std::string message() const { return what(); }
};

/// Raised when a request is abandoned through its cancellation object before or while
/// connecting. Distinct from `AgentIPCError` so callers can tell a cancelled call from a failed
/// one.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The request was cancelled."; }
};

}  // namespace ombrix::agent_ipc
