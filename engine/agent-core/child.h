// Stopping and reaping a session's child program: a process-wide limit of live children, a
// guard that ends its child with SIGHUP then SIGKILL, and a reaper thread for children that
// outlive their guard.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/pty.h"

namespace ombrix::child {

/// Most children the process answers for at once.
inline constexpr std::uint64_t max_live_children = 64;

/// A place counted against `max_live_children`. Move-only; destroying it gives the place back.
class ChildSlot {
public:
    /// Takes a place; starts the reaper on first use.
    /// Errors: "terminal child cleanup limit reached", or the reaper's start failure.
    [[nodiscard]] static std::expected<ChildSlot, std::string> reserve();

    ChildSlot(ChildSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    ChildSlot& operator=(ChildSlot&& other) noexcept;
    ChildSlot(const ChildSlot&) = delete;
    ChildSlot& operator=(const ChildSlot&) = delete;
    ~ChildSlot();

    /// Number of slots alive in this process.
    static std::uint64_t live();

private:
    ChildSlot() = default;
    bool held_ = false;
};

/// Owns a running child, its slot and the terminal descriptor. Used by one thread at a time.
class ChildGuard {
public:
    ChildGuard(pty::Child child, ChildSlot slot, int tty) noexcept;
    /// Moves the child out; the source then owns nothing and does nothing when destroyed.
    ChildGuard(ChildGuard&& other) noexcept;
    ChildGuard& operator=(ChildGuard&&) = delete;
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    /// Finishes the child when `finish` never ran; hands a child still alive to the reaper.
    ~ChildGuard();

    /// Stops and waits for the child: SIGHUP (to the terminal's foreground group, the child's
    /// group and the child), up to 300 ms, then SIGKILL to the same targets, up to 700 ms.
    [[nodiscard]] std::expected<void, std::string> finish();

    /// The child's exit code once seen.
    std::optional<std::uint32_t> exit_status() const noexcept { return exit_status_; }
    bool reaped() const noexcept { return reaped_; }

    /// One non-blocking look for the child's exit; records it when it happened.
    [[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> poll_exit();
    /// A descriptor that polls readable once the child has exited (`pty::Child::exit_watch`);
    /// invalid without a child or when the system offers none.
    [[nodiscard]] pty::UniqueFd exit_watch() const noexcept;

private:
    enum class WaitOutcome { Exited, Running };
    std::expected<WaitOutcome, std::string> wait_once();
    std::expected<bool, std::string> wait_for(int milliseconds);
    void signal_targets(int sig, pid_t fg, bool signal_fg, pid_t pid, pid_t own);

    std::optional<std::uint32_t> exit_status_;
    std::optional<pty::Child> child_;
    int tty_;
    std::optional<ChildSlot> slot_;
    bool reaped_ = false;
    bool finishing_ = false;
};

}  // namespace ombrix::child
