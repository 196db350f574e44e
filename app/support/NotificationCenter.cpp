/*
 * Keeps a list of named observers and calls the matching ones on each post. addObserver files an
 * entry under a new id and returns an Observation, whose cancel, destructor or reassignment
 * removes that id again. One mutex guards the list and the counter, and it is never held while an
 * observer runs.
 */
#include "app/support/NotificationCenter.h"

#include <algorithm>
#include <utility>

namespace ombrix::app {

// Emptying the source leaves its destructor nothing to remove, so the registration has one owner.
NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(std::exchange(other.center_, nullptr)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(
    Observation&& other) noexcept {
    if (this != &other) {
        // The observer held so far must go first, or its entry would stay with no handle to remove
        // it. The self-check above keeps a self-move from cancelling its own registration.
        cancel();
        center_ = std::exchange(other.center_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void NotificationCenter::Observation::cancel() noexcept {
    // Clearing the pointer first makes a second cancel do nothing.
    if (NotificationCenter* center = std::exchange(center_, nullptr)) center->remove(id_);
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name,
                                                                Observer observer) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    // Ids only rise, so a removed id cannot match a later observer. The shared pointer lets a post
    // keep the function alive while it removes itself.
    entries_.push_back(
        {id, std::move(name), std::make_shared<const Observer>(std::move(observer))});
    return Observation(this, id);
}

void NotificationCenter::post(std::string_view name) {
    // Call outside the lock, from a copy, so that observers may add and remove observers; the
    // check before each call skips one removed meanwhile.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Observer>>> observers;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.name == name) observers.emplace_back(entry.id, entry.observer);
        }
    }
    for (const auto& [id, observer] : observers) {
        // An observer added during this post is not in the copy and first hears the next one.
        if (isRegistered(id)) (*observer)();
    }
}

void NotificationCenter::remove(std::uint64_t id) noexcept {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
}

bool NotificationCenter::isRegistered(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.id == id; });
}

}  // namespace ombrix::app
