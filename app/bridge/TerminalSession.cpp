/*
 * Routes a pane's operations either to the linked engine or over a workspace connection, and the
 * presence of `connection_` decides which. Requests become JSON with an operation and an id, and
 * replies are unwrapped to their data before they are returned. `closed_`, guarded by `lock_`, is
 * the shared state that stops further operations. The ways of closing all set it exactly once
 * before any closing work runs, so only one caller gets to do that work.
 */
#include "app/bridge/TerminalSession.h"

#include <fcntl.h>

#include <atomic>
#include <limits>
#include <utility>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/SavedLayoutText.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/WorkspaceApproval.h"
#include "app/bridge/WorkspaceConnection.h"
#include "platform/dispatch.h"

namespace ombrix::app {
namespace {

/// Workspace ids count down from the top, far from the engine's, which count up from 1.
std::atomic<std::uint64_t> nextWorkspaceID{std::numeric_limits<std::uint64_t>::max()};

/// Reply limit and protocol version of the workspace frames a pane sends.
constexpr std::size_t workspaceReplyLimit = CoreBridge::maxReplyBytes;
constexpr int workspaceProtocol = 1;

// Anything but an object is replaced by an empty one. The operation and id are written last, so
// they win over members of the same name.
app_json::Value request(std::string_view operation, std::uint64_t id, app_json::Value members) {
    if (!members.is_object()) members = app_json::Value::object();
    members["op"] = operation;
    members["id"] = id;
    return members;
}

/// The integer under `key` of the JSON object `data`, when it is one that `I` holds.
template <class I>
std::optional<I> integerMember(const Data& data, std::string_view key) {
    const app_json::Value object = app_json::parse(data.view());
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return app_json::asInteger<I>(*found);
}

std::optional<std::uint64_t> unsignedMember(const Data& data, std::string_view key) {
    return integerMember<std::uint64_t>(data, key);
}

// The closure holds copies of the id and the engine functions and no pointer to the session, so it
// can run after the session is destroyed.
TerminalSession::ClosingWork engineClose(std::uint64_t id, const EngineFunctions& engine) {
    return [id, engine] {
        (void)CoreBridge::call(request("close", id, app_json::Value::object()), engine);
    };
}

}  // namespace

TerminalSession::TerminalSession(std::uint64_t id, const EngineFunctions& engine)
    : id_(id), engine_(engine) {}

std::shared_ptr<TerminalSession> TerminalSession::create(const Creation& creation,
                                                         const EngineFunctions& engine) {
    app_json::Value create = {{"op", "create"},
                              {"cols", creation.cols},
                              {"rows", creation.rows},
                              {"headless", creation.headless},
                              {"scrollback", creation.scrollback}};
    // Optional members are left out instead of being sent empty or at their default;
    // `folder_history` travels only when it is false.
    if (creation.shell && !creation.shell->empty()) create["shell"] = *creation.shell;
    if (creation.directory && !creation.directory->empty()) create["cwd"] = *creation.directory;
    if (creation.shellIntegrationDirectory)
        create["shell_integration_dir"] = *creation.shellIntegrationDirectory;
    if (!creation.folderHistory) create["folder_history"] = false;
    if (creation.restoredText)
        create["restored_text"] =
            SavedLayoutText::bounded(*creation.restoredText, maxRestoredTextBytes);

    const Data reply = CoreBridge::raw(create, engine);
    const auto id = unsignedMember(CoreBridge::payload(reply.view()), "id");
    if (!id) throw OmbrixError("No terminal handle");
    // The constructor is private, which `std::make_shared` could not call.
    return std::shared_ptr<TerminalSession>(new TerminalSession(*id, engine));
}

std::shared_ptr<TerminalSession> TerminalSession::attach(
    WorkspaceTarget workspace, std::shared_ptr<WorkspaceConnection> connection,
    std::shared_ptr<WorkspaceApproval> approval) {
    // `fetch_sub` returns the value before the subtraction, so the first session gets the maximum
    // itself and concurrent callers get different ids.
    std::shared_ptr<TerminalSession> session(
        new TerminalSession(nextWorkspaceID.fetch_sub(1), EngineFunctions::linked()));
    // Approvals of a remote host's panes would let its shell ask this computer's person.
    if (workspace.isLocal()) session->workspaceApproval_ = std::move(approval);
    session->workspace_ = std::move(workspace);
    session->connection_ = std::move(connection);
    return session;
}

TerminalSession::~TerminalSession() {
    auto work = prepareClose();
    // Nothing is queued when the session was already closed, or for a workspace, which
    // `prepareClose` has detached by now.
    if (!work || connection_) return;
    // Queued so that the thread dropping the last reference does not wait for the engine.
    dispatch::global_queue().async([work = std::move(*work)] {
        try {
            work();
        } catch (...) {
            // Nobody is left to tell: the pane is gone.
        }
    });
}

Data TerminalSession::call(std::string_view operation, app_json::Value members) {
    if (connection_) return workspaceCall(operation, std::move(members));
    return localCall(operation, std::move(members));
}

Data TerminalSession::localCall(std::string_view operation, app_json::Value members) {
    if (operation == "close") {
        {
            // Taking the lock waits for an engine call in progress. The flag is set before the
            // engine is asked, so a second "close" throws, and the session stays closed even if
            // this one fails.
            std::lock_guard guard(lock_);
            if (closed_) throw OmbrixError("Session is closed");
            closed_ = true;
        }
        // Outside the lock: no later operation reaches the engine once `closed_` is set.
        return CoreBridge::call(request("close", id_, app_json::Value::object()), engine_);
    }
    // Held across the engine call, so a close cannot slip in between the check and the call.
    std::lock_guard guard(lock_);
    if (closed_) throw OmbrixError("Session is closed");
    const Data reply = CoreBridge::raw(request(operation, id_, std::move(members)), engine_);
    return CoreBridge::payload(reply.view());
}

Data TerminalSession::workspaceCall(std::string_view operation, app_json::Value members) {
    if (isClosed()) throw OmbrixError("Workspace is detached.");
    // Handled ahead of the main thread check, so closing is allowed there. If another thread
    // closes first, `prepareClose` returns nothing and the answer is still "{}".
    if (operation == "close") {
        if (auto work = prepareClose()) (*work)();
        return Data(std::string("{}"));
    }
    if (dispatch::has_main_queue() && dispatch::main_queue().is_current())
        throw OmbrixError("This workspace action requires an asynchronous request.");
    // The inner request carries id 0, because this session's own id is counted in this process and
    // is not sent to the host.
    const app_json::Value frame = {{"op", "call"},
                                   {"request", request(operation, 0, std::move(members))}};
    const std::string reply = connection_->exchange(frame, workspaceReplyLimit, workspaceProtocol);
    return CoreBridge::payload(reply);
}

ShellState TerminalSession::shellState() {
    if (connection_) throw OmbrixError("Local shell state is unavailable in workspaces.");
    const Data data = call("shell_state");
    return ShellState::decode(app_json::parse(data.view()));
}

void TerminalSession::input(std::string_view text, bool paste) {
    (void)call("input", {{"text", text}, {"paste", paste}});
}

Data TerminalSession::commandHistory(std::uint64_t after) {
    return call("command_history", {{"after", after}});
}

Data TerminalSession::commandOutput(std::uint64_t commandID) {
    return call("command_output", {{"command_id", commandID}});
}

std::optional<int> TerminalSession::duplicateNotifyFD() {
    if (connection_) return std::nullopt;
    // The lock covers both the query and the duplication, so no close through this session can
    // start while the engine's descriptor is being copied.
    std::lock_guard guard(lock_);
    if (closed_) return std::nullopt;
    try {
        const Data reply =
            CoreBridge::raw(request("notify_fd", id_, app_json::Value::object()), engine_);
        const auto fd = integerMember<std::int32_t>(CoreBridge::payload(reply.view()), "fd");
        if (!fd) return std::nullopt;
        // The duplicate is a descriptor of its own and stays open when the original is closed.
        const int duplicate = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) return std::nullopt;
        return duplicate;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> TerminalSession::imagePixels(std::uint32_t image,
                                                                      std::int64_t width,
                                                                      std::int64_t height) {
    // Dividing avoids overflow in width * height. For height 2048 the limit is 8,388,608 / 2048 =
    // 4096, so width 4096 passes and 4097 is refused. The byte count below is therefore at most
    // 33,554,432.
    if (width <= 0 || height <= 0 || width > maxImagePixels / height) return std::nullopt;
    if (isClosed()) return std::nullopt;
    const auto count = static_cast<std::size_t>(width * height * 4);
    if (connection_) return connection_->pixels(image, count);
    std::vector<std::uint8_t> pixels(count);
    // A byte count other than the expected one discards the buffer, so no partly filled image is
    // returned.
    if (engine_.imageRead(id_, image, pixels.data(), count) != count) return std::nullopt;
    return pixels;
}

bool TerminalSession::workspaceDisconnected() const {
    if (connection_) {
        // The socket is read under the connection's own lock, which is released before the
        // approval channel is asked.
        std::lock_guard guard(connection_->state);
        if (!connection_->connectedSocket()) return true;
    }
    return workspaceApproval_ && !workspaceApproval_->connected();
}

bool TerminalSession::acceptsLocalAgentRequests() const {
    if (!connection_) return true;
    // `attach` keeps an approval channel only for workspaces on this computer, so panes of remote
    // hosts always answer false.
    return workspaceApproval_ && !workspaceDisconnected();
}

void TerminalSession::endWorkspace() {
    if (!connection_) throw OmbrixError("This terminal is not a workspace.");
    // A failed exchange or an error reply throws before `detach` is reached. `closed_` is not
    // touched here, so a later close still goes through `prepareClose`.
    const std::string reply =
        connection_->exchange({{"op", "end"}}, workspaceReplyLimit, workspaceProtocol);
    (void)CoreBridge::payload(reply);
    detach();
}

std::optional<TerminalSession::ClosingWork> TerminalSession::prepareClose() {
    {
        // Of several threads closing at once, the one that finds the flag unset goes on and the
        // others get nothing.
        std::lock_guard guard(lock_);
        if (closed_) return std::nullopt;
        closed_ = true;
    }
    if (!connection_) return engineClose(id_, engine_);
    detach();
    // An empty closure rather than nothing tells the caller that this call did the closing.
    return ClosingWork([] {});
}

void TerminalSession::close() {
    // Closing twice is silent here, whereas a second "close" through `call` throws.
    if (auto work = prepareClose()) (*work)();
}

void TerminalSession::detach() {
    // Runs before the connection's lock is taken, so that lock is not held during the disconnect.
    // Callers must have checked `connection_`, which is dereferenced next.
    if (workspaceApproval_) workspaceApproval_->disconnect();
    std::lock_guard guard(connection_->state);
    connection_->closeSocketLocked();
}

bool TerminalSession::isClosed() const {
    // The answer can be out of date once the lock is released; code that needs it to hold must
    // check `closed_` under its own lock.
    std::lock_guard guard(lock_);
    return closed_;
}

}  // namespace ombrix::app
