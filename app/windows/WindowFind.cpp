/*
 * Runs text search over the panes of a window, driven by the find bar. The bar's callbacks lead to
 * runSearch, which picks a pane through searchOwner, sends the request and gets the answer back in
 * handleReply, where the status is set and the pane polled. searchRequest_ numbers the requests so
 * that an outdated reply is dropped, and searchedQuery_ holds the text a step may continue from. A
 * local pane may answer before the request call returns, so state is written before sending.
 * Callbacks hold only a weak link to self_, which ends with the object.
 */
#include "app/windows/WindowFind.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>

#include "app/windows/FindBarView.h"

namespace ombrix::app {

namespace {

/// The terminal among `terminals` that holds the keyboard focus `focus` (itself or a child).
QWidget* holding(const std::vector<QWidget*>& terminals, QWidget* focus) {
    if (!focus) return nullptr;
    for (QWidget* t : terminals) {
        if (t == focus || t->isAncestorOf(focus)) return t;
    }
    return nullptr;
}

bool contains(const std::vector<QWidget*>& terminals, const QWidget* view) {
    return view && std::find(terminals.begin(), terminals.end(), view) != terminals.end();
}

}  // namespace

WindowFind::WindowFind(FindBarView& bar, Window window)
    : bar_(bar), window_(std::move(window)), self_(std::make_shared<WindowFind*>(this)) {
    // Locking this tells a callback whether the object still exists; it does not keep the object
    // alive, as self_ holds just a pointer to it.
    std::weak_ptr<WindowFind*> weak = self_;
    auto search = [weak](std::string_view direction) {
        if (auto self = weak.lock()) (*self)->runSearch(direction);
    };
    bar_.setCallbacks({
        .onChange = [search] { search("latest"); },
        .onSubmit = [search](bool backwards) { search(backwards ? "previous" : "next"); },
        .onCancel =
            [weak] {
                if (auto self = weak.lock()) (*self)->closeFind();
            },
        .onStep = [search](bool backwards) { search(backwards ? "previous" : "next"); },
    });
}

WindowFind::~WindowFind() {
    // The bar may outlive this object inside its window; its callbacks then do nothing.
    self_.reset();
}

bool WindowFind::editingFind() const {
    QWidget* focus = bar_.window()->focusWidget();
    const bool textEditor = qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
                            qobject_cast<QPlainTextEdit*>(focus);
    return textEditor && !bar_.isHidden();
}

QWidget* WindowFind::searchOwner() const {
    const std::vector<QWidget*> tab = window_.selectedTerminals();
    if (tab.empty()) return nullptr;
    if (QWidget* focused = holding(tab, bar_.window()->focusWidget())) return focused;
    // While the query field has the focus no terminal holds it, so the remembered target decides,
    // provided its tab is still selected.
    if (contains(tab, findTarget_)) return findTarget_;
    return tab.front();
}

void WindowFind::showFind(QWidget* view) {
    const bool wasHidden = bar_.isHidden();
    // Chosen before the focus moves to the query field: searchOwner looks at the focus first, and
    // would otherwise fall back to the earlier target or the first pane.
    setFindTarget(contains(window_.allTerminals(), view) ? view : searchOwner());
    bar_.setHidden(false);
    window_.placeBar(true);
    bar_.field()->setFocus(Qt::OtherFocusReason);
    // Typing then replaces the last query; an open bar keeps its caret and selection.
    if (wasHidden) bar_.field()->selectAll();
}

void WindowFind::runSearch(std::string_view direction) {
    QWidget* owner = searchOwner();
    if (!owner) return;
    // Must come before the request number is taken, since a change of target raises the counter
    // and forgets the query; a number taken earlier would make this search's own reply stale.
    setFindTarget(owner);
    const std::string query = bar_.field()->text().toStdString();
    if (query.empty()) {
        clearFindHighlights();
        setStatus({});
        return;
    }
    // Stepping continues the engine's current search only for the query it holds; any other
    // text starts from the newest match. "previous" always steps.
    const std::string sent = direction == "previous" || searchedQuery_ == query
                                 ? std::string(direction)
                                 : std::string("latest");
    // Stored before the call because a local pane replies inside it; set afterwards, this would
    // undo the reset that handleReply makes on a failure.
    searchedQuery_ = query;
    const std::uint64_t number = ++searchRequest_;
    std::weak_ptr<WindowFind*> weak = self_;
    QPointer<QWidget> target(owner);
    window_.find(owner, {{"text", query}, {"direction", sent}},
                 [weak, target, number](Reply reply) {
                     const auto self = weak.lock();
                     if (!self || !target) return;
                     WindowFind& find = **self;
                     // A newer search, a clearing or a change of owner since makes it stale.
                     if (find.searchRequest_ != number || find.searchOwner() != target) return;
                     find.handleReply(std::move(reply), target);
                 });
}

void WindowFind::handleReply(Reply reply, QWidget* owner) {
    std::optional<app_json::Value> data;
    if (reply) {
        try {
            data = app_json::parse(reply->view());
        } catch (const DecodingError&) {
        }
        // Unparsable data and valid JSON that is not an object both become a failure here, so one
        // path below handles them together with failed requests.
        if (!data || !data->is_object())
            reply = std::unexpected(std::string("Invalid find response"));
    }
    if (!reply) {
        // The next search starts again from the newest match.
        searchedQuery_.reset();
        setStatus(QString::fromStdString(reply.error()));
        return;
    }
    const auto found = data->contains("found") ? app_json::asBool((*data)["found"]) : std::nullopt;
    const auto wrapped =
        data->contains("wrapped") ? app_json::asBool((*data)["wrapped"]) : std::nullopt;
    if (found == true) {
        setStatus(wrapped == true ? QStringLiteral("Wrapped") : QString());
    } else {
        setStatus(QStringLiteral("Not found"));
    }
    window_.poll(owner);
}

void WindowFind::setFindTarget(QWidget* view) {
    if (view != findTarget_) {
        clearFindHighlights();
        setStatus({});
    }
    findTarget_ = view;
}

void WindowFind::clearFindHighlights() {
    // Makes replies still under way stale, so none of them can write a status after the clearing.
    ++searchRequest_;
    searchedQuery_.reset();
    clearFindHighlights(window_.allTerminals());
}

void WindowFind::clearFindHighlights(const std::vector<QWidget*>& terminals) {
    std::weak_ptr<WindowFind*> weak = self_;
    for (QWidget* terminal : terminals) {
        QPointer<QWidget> target(terminal);
        window_.find(terminal, {{"clear", true}}, [weak, target](const Reply&) {
            const auto self = weak.lock();
            if (self && target) (*self)->window_.poll(target);
        });
    }
}

void WindowFind::closeFind() {
    // Taken before the target is forgotten, or the focus could go to the tab's first pane instead
    // of the searched one.
    const QPointer<QWidget> owner(searchOwner());
    bar_.setHidden(true);
    window_.placeBar(false);
    clearFindHighlights();
    findTarget_ = nullptr;
    if (owner) owner->setFocus(Qt::OtherFocusReason);
}

void WindowFind::releaseFind(const std::vector<QWidget*>& terminals, bool hideBar) {
    clearFindHighlights(terminals);
    // Set directly, as setFindTarget would clear highlights in every terminal of the window, not
    // just in those leaving.
    findTarget_ = nullptr;
    searchedQuery_.reset();
    setStatus({});
    if (!hideBar) return;
    bar_.setHidden(true);
    window_.placeBar(false);
}

void WindowFind::setStatus(const QString& text) {
    bar_.status()->setText(text);
}

}  // namespace ombrix::app
