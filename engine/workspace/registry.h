// The daemon's named persistent workspaces: the table of names, creating a workspace (one live
// engine session), attaching one connection to it at a time, detaching, listing and ending. The
// table lives only in the daemon's memory.
//
// Threads: the table is shared by every connection thread; its one mutex is held only for table
// work, never while a session is created, reset, read or shut down. An `Attachment` belongs to
// one connection.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/session.h"
#include "engine/workspace/frame.h"

namespace ombrix::workspace {

namespace local {
struct Workspace;
}

/// Names a table holds at most, those still starting included.
inline constexpr std::size_t max_workspaces = 32;
/// A new workspace's terminal, and its scrollback when the creator gives none.
inline constexpr std::uint64_t workspace_cols = 100;
inline constexpr std::uint64_t workspace_rows = 30;
inline constexpr std::uint64_t default_scrollback = 5000;

inline constexpr std::string_view name_sentence =
    "Use 1–64 letters, digits, dots, hyphens, or underscores, starting with a letter or digit.";

/// Whether `name` is 1 to 64 ASCII letters, digits, ".", "-" or "_", starting with a letter or
/// digit.
[[nodiscard]] bool valid_name(std::string_view name);

/// One live workspace.
struct Entry {
    std::shared_ptr<session::Session> session;
    /// True while a connection holds an `Attachment` of it.
    bool attached = true;
    /// The approval record of a workspace created through the local approval channel.
    std::shared_ptr<local::Workspace> approval;
};

/// What the approval channel's create gives a new shell beyond the launch.
struct Integration {
    std::string directory;
    bool folder_history = false;
};

/// Names in byte order to their workspace; an absent entry is a workspace still starting.
struct Table {
    std::mutex mutex;
    std::map<std::string, std::optional<Entry>, std::less<>> entries;
};

/// A connection's hold on one workspace. Releasing it detaches the workspace, unless the name
/// has since been ended or re-created. Move-only.
class Attachment {
public:
    Attachment(std::string name, std::shared_ptr<Table> table,
               std::shared_ptr<session::Session> session)
        : name_(std::move(name)), table_(std::move(table)), session_(std::move(session)) {}
    Attachment(Attachment&& other) noexcept = default;
    Attachment& operator=(Attachment&& other) noexcept;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() { detach(); }

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] session::Session& session() const noexcept { return *session_; }
    [[nodiscard]] const std::shared_ptr<session::Session>& shared_session() const noexcept {
        return session_;
    }
    /// What ends an attachment: run before the workspace is detached, it answers what to run
    /// once it is (telling the client, which may attach again at once).
    using End = std::function<std::function<void()>()>;
    /// Runs `revoke` when the attachment ends.
    void on_end(End revoke) { revoke_ = std::move(revoke); }

private:
    friend std::expected<void, std::string> end(Attachment attachment);
    void detach() noexcept;

    std::string name_;
    std::shared_ptr<Table> table_;
    std::shared_ptr<session::Session> session_;
    End revoke_;
};

/// Creates workspace `name` (100 × 30, the launch's scrollback or 5000 lines, its shell or the
/// daemon's `SHELL` or "/bin/sh", `OMBRIX_AGENT_TOKEN` removed from the shell's environment) and
/// attaches the caller; `integration` starts the shell with shell integration. Refusals leave
/// the table as it was; an engine failure is its sentence.
[[nodiscard]] std::expected<Attachment, std::string> create(
    const std::shared_ptr<Table>& table, std::string_view name, const Launch& launch,
    const std::optional<Integration>& integration = std::nullopt);

/// Attaches the caller to a live, unattached workspace and resets its model for a new client
/// (clean view, complete next snapshot). `instance` must be the workspace's approval instance
/// when it has one, and absent when it has none.
[[nodiscard]] std::expected<Attachment, std::string> attach(
    const std::shared_ptr<Table>& table, std::string_view name,
    std::optional<std::string_view> instance = std::nullopt);

/// Stores the approval record in the live entry `name` of `session`; false when that entry is
/// gone or still starting.
[[nodiscard]] bool store_approval(Table& table, std::string_view name,
                                  const session::Session& session,
                                  std::shared_ptr<local::Workspace> approval);

/// The approval record of live entry `name` when its instance is `instance`.
[[nodiscard]] std::shared_ptr<local::Workspace> find_approval(Table& table, std::string_view name,
                                                              std::string_view instance);

/// One live workspace as "list" shows it.
struct Listing {
    std::string name;
    bool attached = false;
    /// The shell has exited; false when the session's model cannot be read.
    bool exited = false;
    std::optional<std::string> approval_instance;
};

/// Every live workspace in byte order of the names; those still starting are left out.
[[nodiscard]] std::vector<Listing> list(Table& table);

/// Ends the attached workspace: shuts its session down (the shell is ended) and removes the
/// name whatever the shutdown's result, which is returned.
[[nodiscard]] std::expected<void, std::string> end(Attachment attachment);

}  // namespace ombrix::workspace
