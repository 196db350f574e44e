// The app's byte stream to a workspace host and its strict request/reply exchange: ssh or the
// local relay through a socket pair, or the daemon's own socket after checking that its peer
// runs the helper this app ships. One deadline bounds each exchange.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-ipc/local_socket.h"
#include "app/bridge/WorkspaceConnection.h"
#include "platform/clock.h"

namespace ombrix::app {

/// One connection; it never reopens. Exchanges run on any thread but the main one, one at a
/// time under `io`; `state` guards the socket and the helper process. Lock order: `io`, then
/// `state`. The connection reaps its own ssh or relay child and signals it only before that.
class WorkspaceClientConnection final : public WorkspaceConnection {
public:
    /// The clock deadlines run on; tests move it.
    using Clock = std::function<clock::Uptime::time_point()>;
    using Environment = std::map<std::string, std::string>;

    /// Deadlines of one exchange: version 2 and every other version.
    static constexpr auto localDeadline = std::chrono::seconds(3);
    static constexpr auto deadline = std::chrono::seconds(25);
    /// Largest reply `hello` takes.
    static constexpr std::size_t helloLimit = 8'388'608;

    static constexpr const char* sshDisconnected =
        "SSH workspace disconnected. Verify SSH access and the workspace helper, then attach "
        "again.";
    static constexpr const char* localDisconnected =
        "Workspace disconnected. Use Workspaces to attach again.";

    /// Starts ssh to `host` (`/usr/bin/ssh` with the fixed arguments) or, without a host, the
    /// relay `helper` (default: `ombrix-workspace` beside this program) with the word "relay".
    /// The child gets `environment` (default: this process's), without `OMBRIX_AGENT_TOKEN`.
    /// Throws `OmbrixError`. Nothing is sent yet.
    WorkspaceClientConnection(const std::optional<std::string>& host,
                              const std::optional<std::string>& helper,
                              const std::optional<Environment>& environment, Clock now = {});

    /// Connects to the daemon socket at `path` and checks that the peer runs exactly `helper`,
    /// a program owned by root or this user and writable by nobody else. Throws.
    WorkspaceClientConnection(const std::string& localSocket, const std::string& helper,
                              Clock now = {});

    /// Closes the socket, which ends the child.
    ~WorkspaceClientConnection() override;

    /// `ombrix-workspace` beside this program's executable; nothing when its place is unknown.
    [[nodiscard]] static std::optional<std::string> bundledHelper();

    void closeSocketLocked() override;
    [[nodiscard]] std::optional<int> connectedSocket() override;
    [[nodiscard]] std::string exchange(const app_json::Value& request, std::size_t limit,
                                       int version) override;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> pixels(std::uint32_t image,
                                                                  std::size_t count) override;

    /// Whether the daemon offers local approvals on this connection: never over ssh. Throws
    /// "Incompatible workspace protocol. Install a matching Ombrix workspace helper." for a
    /// reply that is not protocol 1, and the exchange's errors.
    [[nodiscard]] bool hello();

    /// One version-2 operation of the local approval channel (at most 32,768 bytes, 3 seconds);
    /// the raw reply. Throws "Workspace approval requires a direct local connection." over ssh
    /// or the relay, sending nothing.
    [[nodiscard]] std::string localRequest(const app_json::Value& operation);

    /// True for the ssh transport.
    [[nodiscard]] bool isRemote() const noexcept { return isRemote_; }
    /// The ssh or relay child, while it has not been reaped; nothing for a direct socket.
    [[nodiscard]] std::optional<pid_t> childProcess();

private:
    struct Child {
        pid_t pid = -1;
        bool reaped = false;
    };

    [[nodiscard]] const char* disconnectMessage() const noexcept;
    /// Under `state`: whether the child still runs, reaping it when it has ended.
    bool childRunningLocked();
    [[nodiscard]] clock::Uptime::time_point now() const;
    void wait(int descriptor, short events, clock::Uptime::time_point until) const;
    void receive(int descriptor, char* buffer, std::size_t count,
                 clock::Uptime::time_point until) const;
    void send(int descriptor, const std::string& bytes, clock::Uptime::time_point until) const;

    Clock clock_;
    /// Shared with an exchange in flight, so its descriptor outlives a close meanwhile.
    std::shared_ptr<agent_ipc::FileHandle> socket_;
    std::optional<Child> process_;
    bool isRemote_ = false;
};

}  // namespace ombrix::app
