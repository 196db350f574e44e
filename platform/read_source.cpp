/*
 * Runs a handler on a queue whenever a descriptor is readable, using one thread that polls for all
 * sources. Each pass of its loop rebuilds the poll set from the shared list, waits, and queues
 * deliver for the ready sources; deliver runs the handler and lets the descriptor back into the
 * set. The flags that steer this are guarded by the poller's mutex, and an eventfd tells the
 * thread of an addition, a resume, a cancel or a finished handler.
 */
#include "platform/read_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/thread.h"

namespace ombrix::dispatch {

// Shared by the ReadSource, the poller's list and queued deliveries, so it is still alive for a
// delivery that runs after the ReadSource is gone.
struct ReadSource::State {
    int fd;
    Queue& queue;
    Work handler;
    Work cancelHandler;
    // Guarded by the poller's mutex:
    std::size_t suspended = 0;
    /// A handler is queued or running; the descriptor is not watched meanwhile.
    bool delivering = false;
    bool cancelled = false;

    State(int f, Queue& q, Work h, Work c)
        : fd(f), queue(q), handler(std::move(h)), cancelHandler(std::move(c)) {}
};

namespace {

using StatePtr = std::shared_ptr<ReadSource::State>;

/// One thread polls the descriptors of every running source, plus an eventfd that wakes it when
/// the set changes. Never destroyed, so its thread never outlives it.
class Poller {
public:
    static Poller& shared() {
        static Poller* poller = new Poller;
        return *poller;
    }

    std::mutex mutex;

    void add(StatePtr state) {
        {
            std::lock_guard lock(mutex);
            sources_.push_back(std::move(state));
        }
        wake();
    }

    /// Wakes the poller so that it rebuilds its set.
    void wake() {
        const std::uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

private:
    Poller() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) {
            log::fault("dispatch", "read sources are unavailable: no eventfd");
            return;
        }
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        thread::set_current_name("ombrix-poller");
        std::vector<pollfd> fds;
        std::vector<StatePtr> watched;
        for (;;) {
            std::vector<StatePtr> finished;
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            watched.clear();
            {
                std::lock_guard lock(mutex);
                std::erase_if(sources_, [&](const StatePtr& s) {
                    if (!s->cancelled) return false;
                    finished.push_back(s);
                    return true;
                });
                for (const StatePtr& s : sources_) {
                    // poll reports unread data again at once, so watching a source whose handler
                    // is still pending would make this loop spin.
                    if (s->suspended > 0 || s->delivering) continue;
                    fds.push_back(pollfd{s->fd, POLLIN, 0});
                    watched.push_back(s);
                }
            }
            // The cancelled sources' descriptors are out of the set now: their owners may close
            // them.
            for (const StatePtr& s : finished) {
                if (s->cancelHandler) s->queue.async(std::move(s->cancelHandler));
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                (void)::read(wake_, &count, sizeof count);
            }
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < watched.size(); ++i) {
                const StatePtr& s = watched[i];
                // Slot 0 is the eventfd, so watched[i] belongs to fds[i + 1]. The flags are tested
                // again because they may have changed while poll ran without the lock. End of file
                // and errors also set revents and so reach the handler.
                if (fds[i + 1].revents == 0 || s->cancelled || s->suspended > 0) continue;
                s->delivering = true;
                s->queue.async([this, s] { deliver(s); });
            }
        }
    }

    void deliver(const StatePtr& s) {
        {
            std::lock_guard lock(mutex);
            if (s->cancelled) return;
        }
        // Runs without the lock, because the handler may itself call suspend, resume or cancel,
        // which take the same mutex.
        s->handler();
        {
            std::lock_guard lock(mutex);
            s->delivering = false;
        }
        wake();
    }

    int wake_;
    std::vector<StatePtr> sources_;
};

}  // namespace

ReadSource::ReadSource(int fd, Queue& queue, Work handler, Work cancelHandler)
    : state_(std::make_shared<State>(fd, queue, std::move(handler), std::move(cancelHandler))) {
    Poller::shared().add(state_);
}

ReadSource::~ReadSource() {
    cancel();
}

// Needs no wake: if the descriptor turns readable during the current poll, the check after it
// skips the source and the next pass leaves it out.
void ReadSource::suspend() {
    std::lock_guard lock(Poller::shared().mutex);
    ++state_->suspended;
}

void ReadSource::resume() {
    Poller& poller = Poller::shared();
    {
        std::lock_guard lock(poller.mutex);
        require(state_->suspended > 0, "dispatch::ReadSource resumed more often than suspended");
        --state_->suspended;
    }
    poller.wake();
}

void ReadSource::cancel() {
    Poller& poller = Poller::shared();
    {
        std::lock_guard lock(poller.mutex);
        // The destructor calls this again after an explicit cancel, which then changes nothing.
        if (state_->cancelled) return;
        state_->cancelled = true;
    }
    poller.wake();
}

}  // namespace ombrix::dispatch
