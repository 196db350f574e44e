// The errors of the MCP server: a JSON-RPC error kind with one complete sentence, and the
// cancellation that ends a tool call without an answer.
#pragma once

#include <stdexcept>
#include <string>

namespace ombrix::mcp {

/// JSON-RPC 2.0 error codes the server answers with.
enum class ErrorKind {
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
};

/// A protocol or transport failure; `what()` is the sentence sent to the client or the user.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    ErrorKind kind() const noexcept { return kind_; }
    int code() const noexcept { return static_cast<int>(kind_); }

private:
    ErrorKind kind_;
};

/// Thrown when a tool call was cancelled (by the client or because the server stops); the call
/// gets no answer.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("The request was cancelled.") {}
};

}  // namespace ombrix::mcp
