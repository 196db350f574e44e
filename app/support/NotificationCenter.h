// The app's notification centre: observers of a notification name, called synchronously on the
// posting thread before `post` returns. Notifications here carry no object and no user info.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::app {

/// Safe from any thread. An observer runs on the thread that posts; it may add or remove
/// observers (itself included) while it runs. An observer removed before a post reaches it is not
/// called by that post; removal does not wait for a call already running on another thread.
class NotificationCenter {
public:
    using Observer = std::function<void()>;

    /// Keeps an observer registered while it lives; destroying or `cancel`ling it removes it.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        ~Observation() { cancel(); }

        /// Removes the observer (nothing when already removed).
        void cancel() noexcept;

    private:
        friend class NotificationCenter;
        Observation(NotificationCenter* center, std::uint64_t id) : center_(center), id_(id) {}

        NotificationCenter* center_ = nullptr;
        std::uint64_t id_ = 0;
    };

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    /// The process's default centre ("OmbrixTerminalPreferencesChanged" and the agent names).
    [[nodiscard]] static NotificationCenter& defaultCenter();

    /// Calls `observer` for each later post of `name`. The centre must outlive the result.
    [[nodiscard]] Observation addObserver(std::string name, Observer observer);

    /// Calls every observer of `name`, in the order they were added, before returning.
    void post(std::string_view name);

private:
    struct Entry {
        std::uint64_t id;
        std::string name;
        std::shared_ptr<const Observer> observer;
    };

    void remove(std::uint64_t id) noexcept;
    [[nodiscard]] bool isRegistered(std::uint64_t id) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t nextId_ = 1;
};

}  // namespace ombrix::app
