// The error base of the app and its shared helpers: an exception that carries one complete
// sentence, fit to reach the user unchanged, and the error that cancelled work ends with.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace ombrix {

/// An error carrying one complete, user-facing sentence. Module errors derive from it
/// (`DecodingError`, `OmbrixError`, the store errors) so that one `catch` can tell the user.
class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    /// The sentence, unchanged.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// Thrown by a cancelled task's pending sleep or await (cancellation is cooperative: work that
/// does not wait only sees it by asking `is_cancelled`).
class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
};

/// The sentence of a caught failure: its `what()` when it is an exception, else `fallback` (also
/// when there is no failure).
[[nodiscard]] inline std::string sentenceOf(const std::exception_ptr& failure,
                                            std::string fallback) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return fallback;
}

}  // namespace ombrix
