/*
 * Keeps a workspace name in one of two states in a mutex-guarded map: an empty optional while its
 * session starts, then an `Entry` once it is live. `create` claims the name under the lock, starts
 * the session with the lock released, then fills the entry in; `attach` sets the `attached` flag
 * under the lock before it touches the session. Both hand back an `Attachment`, whose destruction
 * gives the hold up. `detach` and `store_approval` also compare the session pointer, because a
 * name can be ended and reused in between.
 */
#include "engine/workspace/registry.h"

#include <cstdlib>

#include "engine/common/utf8.h"
#include "engine/workspace/local.h"

namespace ombrix::workspace {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// The shell a creator did not name: `SHELL` when it is set, valid UTF-8 and not empty.
std::string default_shell() {
    // An unset, empty or invalid `SHELL` falls through to "/bin/sh"; whether the named file exists
    // is not checked here.
    const char* shell = std::getenv("SHELL");
    if (shell != nullptr && shell[0] != '\0' && utf8::is_valid(shell)) return shell;
    return "/bin/sh";
}

/// A name's placeholder while its workspace starts; dropped on release unless it went live.
class StartingWorkspace {
public:
    StartingWorkspace(std::string name, std::shared_ptr<Table> table)
        : name_(std::move(name)), table_(std::move(table)) {}
    StartingWorkspace(const StartingWorkspace&) = delete;
    StartingWorkspace& operator=(const StartingWorkspace&) = delete;
    // Runs on every way out of `create` once the name is claimed. An entry that is still an empty
    // optional means the start did not finish, so the name is freed; a filled one is left alone.
    ~StartingWorkspace() {
        std::lock_guard lock(table_->mutex);
        if (auto found = table_->entries.find(name_);
            found != table_->entries.end() && !found->second)
            table_->entries.erase(found);
    }

private:
    std::string name_;
    // Shared ownership keeps the table and its mutex alive until the destructor has run.
    std::shared_ptr<Table> table_;
};

}  // namespace

bool valid_name(std::string_view name) {
    // Since the first character must be a letter or digit, names such as "." , ".." and "-x" are
    // refused. The size counts bytes, which equals characters here because non-ASCII bytes fail
    // the loop below.
    if (name.empty() || name.size() > 64 || !is_ascii_alnum(name.front())) return false;
    for (char c : name) {
        if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

// The workspace held so far is released before the new one is taken over. The self-check matters:
// without it, `detach` would drop the very hold being assigned.
Attachment& Attachment::operator=(Attachment&& other) noexcept {
    if (this != &other) {
        detach();
        name_ = std::move(other.name_);
        table_ = std::move(other.table_);
        session_ = std::move(other.session_);
        revoke_ = std::move(other.revoke_);
    }
    return *this;
}

// Ends the hold in a fixed order: run the revoke callback, clear the `attached` flag, then run
// what the callback returned. A second call does nothing, as the callback and both pointers are
// cleared by the first. Being `noexcept`, it terminates the program if a callback throws.
void Attachment::detach() noexcept {
    std::function<void()> detached;
    // Runs before the table lock is taken, so the callback may itself use the table; `std::mutex`
    // cannot be locked twice by one thread.
    if (auto revoke = std::exchange(revoke_, nullptr)) detached = revoke();
    if (table_) {
        std::lock_guard lock(table_->mutex);
        // A workspace ended and created again under the same name is not this one.
        if (auto found = table_->entries.find(name_);
            found != table_->entries.end() && found->second && found->second->session == session_)
            found->second->attached = false;
    }
    // The lock's scope has closed by now. This may be the last reference to the table, and its
    // mutex must not be destroyed while locked.
    table_.reset();
    session_.reset();
    if (detached) detached();
}

std::expected<Attachment, std::string> create(const std::shared_ptr<Table>& table,
                                              std::string_view name, const Launch& launch,
                                              const std::optional<Integration>& integration) {
    if (!valid_name(name)) return std::unexpected(std::string(name_sentence));
    {
        std::lock_guard lock(table->mutex);
        if (table->entries.contains(name)) {
            return std::unexpected(
                std::string("A workspace with this name already exists. Attach to it instead."));
        }
        // Placeholders count too: with 31 live workspaces and one starting, the next create is
        // refused.
        if (table->entries.size() >= max_workspaces) {
            return std::unexpected(
                std::string("Workspace limit reached. End a workspace before creating another."));
        }
        // The empty optional reserves the name, so a second `create` for it fails while this one
        // works without the lock.
        table->entries.emplace(std::string(name), std::nullopt);
    }
    // From here an early return or an exception frees the name again.
    StartingWorkspace starting{std::string(name), table};

    session::SessionConfig config;
    config.shell = launch.shell.value_or(default_shell());
    config.cwd = launch.cwd;
    config.strip_agent_token = true;
    if (integration) {
        config.shell_integration_dir = integration->directory;
        config.folder_history = integration->folder_history;
    }
    auto created =
        session::Session::new_configured(workspace_cols, workspace_rows, false,
                                         launch.scrollback.value_or(default_scrollback), config);
    if (!created) return std::unexpected(std::move(created.error()));

    {
        std::lock_guard lock(table->mutex);
        // The entry goes in with `attached` already true, so no other connection can attach before
        // this function returns its `Attachment`. Filling it also turns the destructor of
        // `starting` into a no-op.
        table->entries.insert_or_assign(std::string(name), Entry{*created, true, nullptr});
    }
    return Attachment(std::string(name), table, std::move(*created));
}

std::expected<Attachment, std::string> attach(const std::shared_ptr<Table>& table,
                                              std::string_view name,
                                              std::optional<std::string_view> instance) {
    if (!valid_name(name)) return std::unexpected(std::string(name_sentence));
    std::shared_ptr<session::Session> session;
    {
        std::lock_guard lock(table->mutex);
        auto found = table->entries.find(name);
        if (found == table->entries.end()) {
            return std::unexpected(
                std::string("Workspace is unavailable. Its daemon may have stopped."));
        }
        if (!found->second)
            return std::unexpected(std::string("Workspace is still starting. Try again shortly."));
        const auto& approval = found->second->approval;
        // With an approval record, a missing `instance` is refused as well as a wrong one, since
        // an empty optional never equals a value. Without a record, giving any instance is
        // refused.
        if (approval ? instance != std::string_view(approval->instance) : instance.has_value()) {
            return std::unexpected(std::string(
                "This workspace requires its current local Ombrix attachment. List workspaces "
                "again."));
        }
        if (found->second->attached) {
            return std::unexpected(std::string(
                "Workspace is already attached. Detach the other client and try again."));
        }
        // Checking and setting the flag under one lock lets only one of two simultaneous callers
        // through.
        found->second->attached = true;
        session = found->second->session;
    }
    // Built before the model is read, so that the error return below clears the flag again through
    // its destructor.
    Attachment attachment(std::string(name), table, session);
    auto state = session->state();
    if (!state) return std::unexpected(std::move(state.error()));
    (**state)->reset_for_client();
    return attachment;
}

std::vector<Listing> list(Table& table) {
    struct Live {
        Listing listing;
        std::shared_ptr<session::Session> session;
    };
    // The shared pointers keep the sessions usable after the table lock is released, even if a
    // workspace is ended meanwhile.
    std::vector<Live> live;
    {
        std::lock_guard lock(table.mutex);
        for (const auto& [name, entry] : table.entries) {
            if (!entry) continue;
            std::optional<std::string> instance;
            if (entry->approval) instance = entry->approval->instance;
            live.push_back({{name, entry->attached, false, std::move(instance)}, entry->session});
        }
    }
    std::vector<Listing> out;
    out.reserve(live.size());
    for (Live& l : live) {
        // The session's state is taken without the table lock, so a slow session does not hold up
        // other connections. On failure `exited` keeps the false set above.
        if (auto state = l.session->state()) l.listing.exited = (**state)->exited;
        out.push_back(std::move(l.listing));
    }
    return out;
}

bool store_approval(Table& table, std::string_view name, const session::Session& session,
                    std::shared_ptr<local::Workspace> approval) {
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(name);
    // The pointer comparison stops a record meant for an ended session from landing on a new
    // workspace with the same name.
    if (found == table.entries.end() || !found->second || found->second->session.get() != &session)
        return false;
    found->second->approval = std::move(approval);
    return true;
}

std::shared_ptr<local::Workspace> find_approval(Table& table, std::string_view name,
                                                std::string_view instance) {
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(name);
    if (found == table.entries.end() || !found->second || !found->second->approval ||
        found->second->approval->instance != instance)
        return nullptr;
    return found->second->approval;
}

// Taking the attachment by value consumes the caller's hold. Its destructor still runs the revoke
// callback, but finds no entry of this session to mark as detached.
std::expected<void, std::string> end(Attachment attachment) {
    // The name stays in the table during the shutdown, so it cannot be created again until the old
    // session has been shut down.
    auto shut = attachment.session_->shutdown();
    {
        std::lock_guard lock(attachment.table_->mutex);
        attachment.table_->entries.erase(attachment.name_);
    }
    return shut;
}

}  // namespace ombrix::workspace
