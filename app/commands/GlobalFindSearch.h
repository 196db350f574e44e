// The search of find in all terminals: a debounced start, then a walk over the panes in which
// each engine request runs in a turn of the main loop of its own, within the caps on hits a
// pane and in all; a newer search stops an older one at its next step by its token.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/GlobalFind.h"

namespace ombrix::app {

/// Main thread only. What it asks of its owner and of the main loop comes through callbacks;
/// once the object is gone its queued steps do nothing.
class GlobalFindSearch {
public:
    using Task = std::function<void()>;

    /// Turns of the main loop.
    struct Queue {
        /// Runs the task on a later turn.
        std::function<void(Task)> later;
        /// Runs the task on the main loop after `seconds`.
        std::function<void(double seconds, Task)> after;
    };

    /// A search's result, for `token`.
    struct Result {
        int token = 0;
        std::vector<GlobalFindHit> hits;
        /// More matches exist than are listed.
        bool capped = false;
        std::string query;
        /// The window scope's window is gone; nothing was searched.
        bool closedWindow = false;
    };

    /// What a search asks of the panel and the application.
    struct Owner {
        /// The scope is one window and that window is gone.
        std::function<bool()> windowClosed;
        /// The panes to search, in order.
        std::function<std::vector<GlobalFindTarget>()> targets;
        /// A search starts: the sentence of the last open is dropped.
        std::function<void()> started;
        /// The panes are being searched.
        std::function<void()> searching;
        /// The result; the owner ignores it unless its token is still `generation()`.
        std::function<void(Result)> apply;
    };

    GlobalFindSearch(Owner owner, Queue queue);
    ~GlobalFindSearch();
    GlobalFindSearch(const GlobalFindSearch&) = delete;
    GlobalFindSearch& operator=(const GlobalFindSearch&) = delete;

    /// The newest search's token; 0 before the first.
    [[nodiscard]] int generation() const { return generation_; }
    /// Makes every search so far stale and returns the new token.
    int advance() { return ++generation_; }

    /// After an edit: stops the running search at once and, unless another edit follows
    /// within the pause, searches for `query` then.
    void schedule(std::string query);
    /// Searches for `query` when `token` is the newest.
    void run(std::string query, int token);

private:
    struct Walk;

    void walk(const std::shared_ptr<Walk>& walk);
    void step(const std::shared_ptr<Walk>& walk);
    void finishPane(const std::shared_ptr<Walk>& walk, bool capped);
    /// Runs `task` on a later turn, while this object lives.
    void later(std::function<void(GlobalFindSearch&)> task);

    Owner owner_;
    Queue queue_;
    int generation_ = 0;
    /// Queued work checks it to learn whether this object still exists.
    std::shared_ptr<GlobalFindSearch*> self_;
};

}  // namespace ombrix::app
