#include "app/commands/GlobalFindSearch.h"

#include <algorithm>
#include <optional>

namespace ombrix::app {

/// One search on its way through the panes.
struct GlobalFindSearch::Walk {
    std::string query;
    int token = 0;
    std::vector<GlobalFindTarget> panes;
    std::size_t index = 0;
    std::vector<GlobalFindHit> found;
    bool capped = false;
    /// The pane at `index`: how many hits it may add, those it gave, where its scan stopped.
    std::size_t budget = 0;
    std::vector<GlobalFindHit> paneHits;
    std::optional<ScanCursor> cursor;
};

GlobalFindSearch::GlobalFindSearch(Owner owner, Queue queue)
    : owner_(std::move(owner)),
      queue_(std::move(queue)),
      self_(std::make_shared<GlobalFindSearch*>(this)) {}

GlobalFindSearch::~GlobalFindSearch() = default;

void GlobalFindSearch::schedule(std::string query) {
    const int token = advance();
    std::weak_ptr<GlobalFindSearch*> weak = self_;
    queue_.after(globalFind::debounce, [weak, token, query = std::move(query)]() mutable {
        const auto self = weak.lock();
        if (self && (*self)->generation_ == token) (*self)->run(std::move(query), token);
    });
}

void GlobalFindSearch::run(std::string query, int token) {
    if (token != generation_) return;
    owner_.started();
    // A closed window says so whatever the query is.
    if (owner_.windowClosed()) {
        owner_.apply({token, {}, false, std::move(query), true});
        return;
    }
    // The engine would refuse a query past its limit; nothing is sent for it.
    if (query.empty() || query.size() > globalFind::maxQueryBytes) {
        owner_.apply({token, {}, false, std::move(query), false});
        return;
    }
    owner_.searching();
    auto state = std::make_shared<Walk>();
    state->query = std::move(query);
    state->token = token;
    state->panes = owner_.targets();
    walk(state);
}

void GlobalFindSearch::walk(const std::shared_ptr<Walk>& w) {
    if (w->token != generation_) return;
    if (w->index == w->panes.size() || (w->found.size() >= globalFind::maxHits && w->capped)) {
        owner_.apply({w->token, std::move(w->found), w->capped, std::move(w->query), false});
        return;
    }
    // Once 100 hits are held a pane is only probed, to learn whether more exist.
    w->budget = std::min(globalFind::maxHits - std::min(w->found.size(), globalFind::maxHits),
                         globalFind::maxPaneHits);
    w->paneHits.clear();
    w->cursor.reset();
    step(w);
}

void GlobalFindSearch::step(const std::shared_ptr<Walk>& w) {
    const GlobalFindTarget& target = w->panes[w->index];
    const std::size_t room = w->budget - w->paneHits.size();
    const bool probe = room == 0;
    globalFind::Chunk r = globalFind::chunk(target, w->query, probe ? 1 : room, w->cursor);
    if (probe && (!r.hits.empty() || r.capped)) {
        finishPane(w, true);
        return;
    }
    if (!probe) {
        const std::size_t taken = std::min(room, r.hits.size());
        w->paneHits.insert(w->paneHits.end(), std::make_move_iterator(r.hits.begin()),
                           std::make_move_iterator(r.hits.begin() + static_cast<long>(taken)));
        if (r.capped) {
            finishPane(w, true);
            return;
        }
    }
    // A cursor that did not move would scan the same rows again.
    if (!r.next || (w->cursor && *r.next == *w->cursor)) {
        finishPane(w, false);
        return;
    }
    w->cursor = r.next;
    later([w](GlobalFindSearch& self) {
        if (w->token == self.generation_) self.step(w);
    });
}

void GlobalFindSearch::finishPane(const std::shared_ptr<Walk>& w, bool capped) {
    w->found.insert(w->found.end(), std::make_move_iterator(w->paneHits.begin()),
                    std::make_move_iterator(w->paneHits.end()));
    w->paneHits.clear();
    if (capped) w->capped = true;
    ++w->index;
    later([w](GlobalFindSearch& self) { self.walk(w); });
}

void GlobalFindSearch::later(std::function<void(GlobalFindSearch&)> task) {
    std::weak_ptr<GlobalFindSearch*> weak = self_;
    queue_.later([weak, task = std::move(task)] {
        if (const auto self = weak.lock()) task(**self);
    });
}

}  // namespace ombrix::app
