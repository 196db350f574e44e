#include "engine/agent-core/child.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/thread.h"

namespace ombrix::child {

namespace {

std::atomic<std::uint64_t> live_children{0};

struct Pending {
    pty::Child child;
    ChildSlot slot;
};

// The reaper's channel: bounded, one consumer (the reaper thread), any number of senders.
// The sending end is never released, so the channel never closes while the process runs.
class ReaperChannel {
public:
    static constexpr std::size_t capacity = 64;

    // False when the channel is full; the pair stays with the caller.
    bool try_send(Pending& pending) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= capacity) return false;
            queue_.push_back(std::move(pending));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for pairs (forever when `wait_forever`, else up to 25 ms) and moves them out.
    void receive(std::vector<Pending>& into, bool wait_forever) {
        std::unique_lock lock(mutex_);
        if (wait_forever) {
            ready_.wait(lock, [&] { return !queue_.empty(); });
        } else {
            ready_.wait_for(lock, std::chrono::milliseconds(25), [&] { return !queue_.empty(); });
        }
        while (!queue_.empty()) {
            into.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Pending> queue_;
};

void reaper_loop(ReaperChannel* channel) {
    thread::set_current_name("ombrix-reaper");
    std::vector<Pending> pending;
    for (;;) {
        try {
            channel->receive(pending, pending.empty());
            // Each pending child gets one look per pass; an exit or ECHILD (someone else reaped
            // it) frees its slot, anything else keeps it in order for the next pass.
            std::erase_if(pending, [](Pending& p) {
                auto r = p.child.try_wait();
                if (r) return r->has_value();
                return p.child.last_wait_errno() == ECHILD;
            });
        } catch (...) {
            // Keep reaping: a lost child here would be a zombie for the life of the process.
        }
    }
}

struct Reaper {
    ReaperChannel* channel = nullptr;
    std::string error;
};

const Reaper& reaper() {
    static const Reaper instance = [] {
        Reaper r;
        auto* channel = new ReaperChannel();  // lives as long as the process
        try {
            std::thread(reaper_loop, channel).detach();
            r.channel = channel;
        } catch (const std::system_error& e) {
            delete channel;
            r.error = std::string("cannot start terminal child reaper: ")
                          .append(os::error_text(e.code().value()));
        }
        return r;
    }();
    return instance;
}

void sleep_10ms() {
    timespec ts{0, 10'000'000};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<ChildSlot, std::string> ChildSlot::reserve() {
    const Reaper& r = reaper();
    if (!r.channel) return std::unexpected(r.error);
    std::uint64_t current = live_children.load();
    do {
        if (current >= max_live_children) {
            return std::unexpected(std::string("terminal child cleanup limit reached"));
        }
    } while (!live_children.compare_exchange_weak(current, current + 1));
    ChildSlot slot;
    slot.held_ = true;
    return slot;
}

ChildSlot& ChildSlot::operator=(ChildSlot&& other) noexcept {
    if (this != &other) {
        if (held_) live_children.fetch_sub(1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

ChildSlot::~ChildSlot() {
    if (held_) live_children.fetch_sub(1);
}

std::uint64_t ChildSlot::live() {
    return live_children.load();
}

ChildGuard::ChildGuard(pty::Child child, ChildSlot slot, int tty) noexcept
    : child_(std::move(child)), tty_(tty), slot_(std::move(slot)) {}

ChildGuard::ChildGuard(ChildGuard&& other) noexcept
    : exit_status_(other.exit_status_),
      child_(std::move(other.child_)),
      tty_(other.tty_),
      slot_(std::move(other.slot_)),
      reaped_(other.reaped_),
      finishing_(other.finishing_) {
    other.child_.reset();
    other.slot_.reset();
}

ChildGuard::~ChildGuard() {
    if (!child_ && !slot_) return;  // moved from
    if (!finishing_) (void)finish();
    if (reaped_ || !child_) return;
    Pending pending{std::move(*child_), std::move(*slot_)};
    child_.reset();
    slot_.reset();
    const Reaper& r = reaper();
    if (r.channel && r.channel->try_send(pending)) return;
    // The pair is released here with the slot's count; the child may stay a zombie.
    static constexpr char message[] =
        "terminal child reaper unavailable: sending on a full channel\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
}

std::expected<ChildGuard::WaitOutcome, std::string> ChildGuard::wait_once() {
    auto r = child_->try_wait();
    if (!r) return std::unexpected(r.error());
    if (!r->has_value()) return WaitOutcome::Running;
    exit_status_ = **r;
    reaped_ = true;
    return WaitOutcome::Exited;
}

pty::UniqueFd ChildGuard::exit_watch() const noexcept {
    if (!child_ || reaped_) return pty::UniqueFd();
    return child_->exit_watch();
}

std::expected<std::optional<std::uint32_t>, std::string> ChildGuard::poll_exit() {
    if (reaped_) return exit_status_;
    if (!child_) return std::optional<std::uint32_t>{};
    auto r = wait_once();
    if (!r) return std::unexpected(r.error());
    return exit_status_;
}

std::expected<bool, std::string> ChildGuard::wait_for(int milliseconds) {
    const auto deadline = clock::Uptime::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto r = wait_once();
        if (!r) return std::unexpected(r.error());
        if (*r == WaitOutcome::Exited) return true;
        if (clock::Uptime::now() >= deadline) return false;
        sleep_10ms();
    }
}

void ChildGuard::signal_targets(int sig, pid_t fg, bool signal_fg, pid_t pid, pid_t own) {
    // Errors (no such process or group) are expected once parts of the job have gone.
    if (signal_fg) ::kill(-fg, sig);
    if (pid != own) ::kill(-pid, sig);
    ::kill(pid, sig);
}

std::expected<void, std::string> ChildGuard::finish() {
    if (reaped_) return {};
    if (finishing_) return std::unexpected(std::string("terminal child cleanup is deferred"));
    finishing_ = true;
    if (!child_) return std::unexpected(std::string("terminal child has no valid process id"));

    auto first = wait_once();
    if (!first) return std::unexpected(first.error());
    if (*first == WaitOutcome::Exited) return {};

    const auto id = child_->pid();
    if (!id || *id <= 1)
        return std::unexpected(std::string("terminal child has no valid process id"));
    const pid_t pid = static_cast<pid_t>(*id);
    const pid_t fg = ::tcgetpgrp(tty_);
    const pid_t own = ::getpgrp();
    const bool signal_fg = fg > 1 && fg != own;

    signal_targets(SIGHUP, fg, signal_fg, pid, own);
    auto hup = wait_for(300);
    if (!hup) return std::unexpected(hup.error());
    if (*hup) return {};

    signal_targets(SIGKILL, fg, signal_fg, pid, own);
    auto killed = wait_for(700);
    if (!killed) return std::unexpected(killed.error());
    if (*killed) return {};
    return std::unexpected(std::string(
        "terminal child did not exit within 1 second; cleanup continues in background"));
}

}  // namespace ombrix::child
