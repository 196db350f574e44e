// The app's approval channel in a process of its own, copied into a test's install tree as its
// `ombrix`, so that the real daemon beside it accepts it. It opens workspace "w" with approvals
// (bash, the daemon beside it as helper, its own environment) and answers one frame on standard
// output for each frame on standard input:
//   "open"               -> "opened DEVICE AUDIT" or "error: SENTENCE"
//   "scope SECONDS"      takes a scope for the next begin and dispatch -> "scoped"
//   "begin ID COMMAND"   -> "review ID CWD", "not ready", "cancelled" or "error: …"
//   "dispatch"           the last review -> "dispatched AFTER", "unknown: …", "cancelled", …
//   "reclaim", "check"   -> "done" or "error: …"
//   "receipt ID"         -> the daemon's state word
//   "connected"          -> "true" or "false"
//   "screen TEXT"        -> "shows" once a snapshot holds TEXT (10 s), else "absent"
//   "hold MS BEAT"       takes a snapshot every 20 ms for MS milliseconds, as a pane's view
//                        does, and every BEAT ms (never for 0) moves the heartbeat's clock on by
//                        one interval; nothing else goes over the approval channel -> "held",
//                        or "disconnected" as soon as the channel is
// The heartbeat runs on the probe's own clock, which only "hold" moves.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/bridge/AgentDispatch.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/workspace/WorkspaceApprovalChannel.h"
#include "platform/task.h"
#include "platform/timer.h"
#include "workspace-host/testing/process_fixture.h"

extern char** environ;

namespace {

using namespace ombrix;
using namespace ombrix::app;

class Probe {
public:
    Probe() {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        agent = {static_cast<std::uint32_t>(::getuid()), ::getpid(), pair[0], [] { return true; },
                 std::nullopt};
        agentEnd = pair[1];
    }

    std::string answer(const std::string& request) {
        const auto space = request.find(' ');
        const std::string verb = request.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : request.substr(space + 1);
        try {
            return perform(verb, rest);
        } catch (const ShellNotReady&) {
            return "not ready";
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const DispatchUnknown& unknown) {
            return std::string("unknown: ") + unknown.what();
        } catch (const std::exception& error) {
            return std::string("error: ") + error.what();
        }
    }

private:
    std::string perform(const std::string& verb, const std::string& rest) {
        if (verb == "open") {
            WorkspaceApprovalChannel::Environment env;
            for (char** entry = environ; *entry != nullptr; ++entry) {
                const std::string text = *entry;
                const auto equals = text.find('=');
                if (equals != std::string::npos)
                    env[text.substr(0, equals)] = text.substr(equals + 1);
            }
            TerminalPreferences preferences;
            preferences.shell = "/bin/bash";
            session = WorkspaceApprovalChannel::open({std::nullopt, "w"}, std::nullopt, true,
                                                     preferences, std::nullopt, std::nullopt, env,
                                                     {.timers = &heartbeatClock, .boot = {}});
            channel = session->workspaceApproval();
            return "opened " + std::to_string(channel->device()) + " " +
                   std::to_string(channel->initialAuditSequence());
        }
        if (verb == "scope") {
            scope = channel->scope(std::chrono::seconds(std::stoi(rest)));
            return "scoped";
        }
        if (verb == "begin") {
            const auto space = rest.find(' ');
            review =
                run(channel->begin(rest.substr(0, space), rest.substr(space + 1), agent, *scope));
            return "review " + review->request_id + " " + review->cwd;
        }
        if (verb == "dispatch") {
            const AgentDispatch sent = run(channel->dispatch(*review, agent, *scope));
            return "dispatched " + std::to_string(sent.after_command_id);
        }
        if (verb == "reclaim") {
            std::optional<std::exception_ptr> outcome;
            channel->reclaim([&](std::exception_ptr error) { outcome = error; });
            main.run_until([&] { return outcome.has_value(); });
            if (*outcome) std::rethrow_exception(*outcome);
            return "done";
        }
        if (verb == "check") {
            run(channel->check());
            return "done";
        }
        if (verb == "receipt") return run(channel->receipt(rest));
        if (verb == "connected") return channel->connected() ? "true" : "false";
        if (verb == "screen") {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until) {
                if (session->call("snapshot", app_json::Value::object()).view().find(rest) !=
                    std::string_view::npos)
                    return "shows";
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return "absent";
        }
        if (verb == "hold") {
            const auto space = rest.find(' ');
            const auto start = std::chrono::steady_clock::now();
            const auto until = start + std::chrono::milliseconds(std::stoi(rest.substr(0, space)));
            const std::chrono::milliseconds beat(std::stoi(rest.substr(space + 1)));
            auto nextBeat = start + beat;
            while (std::chrono::steady_clock::now() < until) {
                (void)session->call("snapshot", app_json::Value::object());
                if (!channel->connected()) return "disconnected";
                if (beat.count() > 0 && std::chrono::steady_clock::now() >= nextBeat) {
                    heartbeatClock.advance(WorkspaceApprovalChannel::heartbeatInterval);
                    nextBeat += beat;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return "held";
        }
        return "unknown verb";
    }

    template <class T>
    T run(Task<T> task) {
        task.start();
        main.run_until([&] { return task.is_done(); }, std::chrono::seconds(60));
        if constexpr (std::is_void_v<T>) {
            task.get();
        } else {
            return task.get();
        }
    }

    dispatch::LoopQueue main;
    dispatch::MainQueueBinding binding{main};
    /// The heartbeat's time; it outlives the channel.
    dispatch::ManualClock heartbeatClock;
    /// The agent the requests are made for, waiting on its end of a socket pair for as long as
    /// the probe runs.
    agent_ipc::LocalPeer agent;
    int agentEnd = -1;
    std::shared_ptr<TerminalSession> session;
    std::shared_ptr<WorkspaceApproval> channel;
    std::optional<WorkspaceApproval::Scope> scope;
    std::optional<WorkspaceApproval::Review> review;
};

}  // namespace

int main() {
    using namespace ombrix::workspace::testing;
    Probe probe;
    for (;;) {
        const std::optional<std::string> request = read_frame(STDIN_FILENO, 600);
        if (!request) return 0;
        if (!write_all(STDOUT_FILENO, frame(probe.answer(*request)))) return 1;
    }
}
