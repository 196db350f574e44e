// One pane's engine session: a session of the linked engine, or one kept by a persistent
// workspace host and reached over its connection. Every engine operation of a pane passes here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/AgentDispatch.h"
#include "app/bridge/CoreBridge.h"
#include "app/bridge/Data.h"
#include "app/bridge/Snapshot.h"
#include "app/bridge/WorkspaceTarget.h"

namespace ombrix::app {

struct ShellState;
class WorkspaceApproval;
class WorkspaceConnection;

/// Held by `std::shared_ptr` and used from several threads at once (the main thread, the pane's
/// snapshot and input queues, a workspace pane's request queue). A local session holds its lock
/// across each engine call, so a pane's operations reach the engine one at a time; image copies,
/// closing and workspace calls take it only to read or set `closed`. A thread holding the lock
/// takes no other lock; a connection's `state` lock is taken only after it was released.
class TerminalSession {
public:
    /// What a new local session is created with; empty strings of `shell` and `directory` count
    /// as not given.
    struct Creation {
        std::int64_t cols = 80;
        std::int64_t rows = 24;
        bool headless = false;
        std::optional<std::string> shell = {};
        std::optional<std::string> directory = {};
        std::int64_t scrollback = 5000;
        std::optional<std::string> shellIntegrationDirectory = {};
        bool folderHistory = true;
        /// Cut to its newest 16,384 bytes before it is sent.
        std::optional<std::string> restoredText = {};
    };

    /// Work still to do after `prepareClose`; run it once, where blocking is allowed.
    using ClosingWork = std::function<void()>;

    /// Restored text reaches the engine as at most this many bytes.
    static constexpr std::size_t maxRestoredTextBytes = 16'384;
    /// Largest image copied, in pixels.
    static constexpr std::int64_t maxImagePixels = 8'388'608;

    /// Creates a session in the engine ("create"); throws the bridge's failures, or "No terminal
    /// handle" when the reply holds no unsigned "id". Nothing is left behind on failure.
    [[nodiscard]] static std::shared_ptr<TerminalSession> create(
        const Creation& creation, const EngineFunctions& engine = EngineFunctions::linked());

    /// A session kept by a workspace host; sends nothing. The approval channel is kept only for a
    /// workspace on this computer. Ids count down from the largest unsigned 64-bit value.
    [[nodiscard]] static std::shared_ptr<TerminalSession> attach(
        WorkspaceTarget workspace, std::shared_ptr<WorkspaceConnection> connection,
        std::shared_ptr<WorkspaceApproval> approval);

    /// Closes what nobody closed: a local session's "close" goes to the global queue (its
    /// failure ignored); a workspace session is disconnected here and now.
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    /// The engine's id, or a workspace session's own.
    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
    /// Present for a workspace session.
    [[nodiscard]] const std::optional<WorkspaceTarget>& workspace() const noexcept {
        return workspace_;
    }
    /// The approval channel of a workspace on this computer.
    [[nodiscard]] const std::shared_ptr<WorkspaceApproval>& workspaceApproval() const noexcept {
        return workspaceApproval_;
    }
    /// A workspace session's transport; its presence makes the session a workspace session.
    [[nodiscard]] const std::shared_ptr<WorkspaceConnection>& connection() const noexcept {
        return connection_;
    }

    /// One engine operation with further request `members` ("op" and "id" are set here,
    /// replacing any given); returns the reply's "data" as JSON. A closed session throws
    /// "Session is closed" (local) or "Workspace is detached." (workspace); a workspace
    /// operation other than "close" throws "This workspace action requires an asynchronous
    /// request." on the main thread. A workspace "close" detaches and returns "{}".
    Data call(std::string_view operation, app_json::Value members = app_json::Value::object());

    /// "shell_state", decoded. A workspace session throws "Local shell state is unavailable in
    /// workspaces." and sends nothing.
    [[nodiscard]] ShellState shellState();
    /// Types `text` ("input"); `paste` marks it as pasted.
    void input(std::string_view text, bool paste);
    /// "command_history" of the commands after `after`, undecoded.
    [[nodiscard]] Data commandHistory(std::uint64_t after);
    /// "command_output" of one command, undecoded.
    [[nodiscard]] Data commandOutput(std::uint64_t commandID);

    // The agent control lease (TerminalSessionControl.cpp): synchronous engine calls that throw
    // what `call` throws; a reply without its number throws `DecodingError`.

    /// "control_acquire": the lease `actor` now holds.
    [[nodiscard]] std::uint64_t acquireControl(std::string_view actor);
    /// "control_release" of `lease`.
    void releaseControl(std::uint64_t lease);
    /// "control_reclaim": the person takes input back from whichever agent holds it.
    void reclaimControl();
    /// "command_deny": the person refused the command the lease's holder asked for.
    void denyCommand(std::uint64_t lease);
    /// "command_authorize": a one-use authorization bound to `command` and the directory the
    /// shell reported ("expected_cwd" only when there is one).
    [[nodiscard]] std::uint64_t authorizeCommand(
        std::uint64_t lease, std::string_view command,
        const std::optional<std::string>& expectedDirectory);
    /// "command_execute": the engine types the authorized command. Only a receipt that says
    /// "accepted" and "completion_untrusted" is taken; another throws `OmbrixError` "Invalid
    /// command dispatch receipt.".
    [[nodiscard]] AgentDispatch executeCommand(std::uint64_t lease, std::uint64_t authorization,
                                               std::string_view command);
    /// "control_audit" of the entries after `after`, undecoded.
    [[nodiscard]] Data controlAudit(std::uint64_t after);

    /// The next screen, or nothing when it did not change since `since`. A partial reply is
    /// merged onto `base` when `since` is its revision, else replaced by a full snapshot; a binary
    /// block that cannot be read is fetched again with JSON cells. Bell and clipboard writes of a
    /// reply that could not be handed out are held for the next snapshot. Binary cells unless
    /// `OMBRIX_JSON_CELLS` is "1" (read once). A closed session throws "Session is closed".
    [[nodiscard]] std::optional<Snapshot> snapshot(std::optional<std::uint64_t> since = {},
                                                   const Snapshot* base = nullptr);

    /// A close-on-exec duplicate of the pane's app-wake read end, which the caller owns; nothing
    /// for a workspace or closed session and on any failure.
    [[nodiscard]] std::optional<int> duplicateNotifyFD();
    /// The RGBA8 pixels of image `image` of `width` × `height` pixels; nothing for a size out of
    /// range (at most `maxImagePixels`), a closed session, or an image of another size.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> imagePixels(std::uint32_t image,
                                                                       std::int64_t width,
                                                                       std::int64_t height);

    /// True when the connection's socket or the approval channel is gone; false for a local one.
    [[nodiscard]] bool workspaceDisconnected() const;
    /// Whether the app's own agent socket may aim commands at this pane.
    [[nodiscard]] bool acceptsLocalAgentRequests() const;
    /// Ends the persistent workspace itself ("end"), then drops its approval channel and socket.
    /// A local session throws "This terminal is not a workspace."; a failure keeps the connection.
    void endWorkspace();

    /// Marks the session closed and returns what is left to do, or nothing when it already was.
    /// A workspace session is detached at once (its work does nothing); a local session's work
    /// sends "close" without the session lock and throws what the engine call throws.
    [[nodiscard]] std::optional<ClosingWork> prepareClose();
    /// `prepareClose` and its work, here and now. The second close does nothing.
    void close();

private:
    TerminalSession(std::uint64_t id, const EngineFunctions& engine);

    /// Bell and clipboard writes that no snapshot delivered yet.
    struct Undelivered {
        bool bell = false;
        /// At most `maxHeldClipboard`, oldest first.
        std::vector<std::string> clipboard;
    };
    static constexpr std::size_t maxHeldClipboard = 8;

    std::optional<Snapshot> snapshot(std::optional<std::uint64_t> since, const Snapshot* base,
                                     bool binary);
    std::optional<Snapshot> finish(Snapshot snapshot, std::optional<std::uint64_t> since,
                                   const Snapshot* base);
    /// A full snapshot carrying the events; on failure or no change they are held again.
    std::optional<Snapshot> fullCarrying(std::optional<bool> bell,
                                         std::vector<std::string> clipboard, bool binary);
    /// Puts events back for the next snapshot before those held meanwhile (which are newer),
    /// keeping the newest `maxHeldClipboard` strings.
    void holdUndelivered(std::optional<bool> bell, const std::vector<std::string>& clipboard);

    Data localCall(std::string_view operation, app_json::Value members);
    Data workspaceCall(std::string_view operation, app_json::Value members);
    /// Drops the approval channel's connections and the connection's socket.
    void detach();
    [[nodiscard]] bool isClosed() const;

    mutable std::mutex lock_;
    const std::uint64_t id_;
    const EngineFunctions engine_;
    std::optional<WorkspaceTarget> workspace_;
    std::shared_ptr<WorkspaceApproval> workspaceApproval_;
    std::shared_ptr<WorkspaceConnection> connection_;
    bool closed_ = false;
    Undelivered undelivered_;
};

}  // namespace ombrix::app
