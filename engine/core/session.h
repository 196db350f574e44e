// One engine session: a terminal model, and for a live session the pseudo-terminal child, its
// worker thread "ombrix-pty" (which starts the reader "ombrix-pty-read"), the bounded command
// channel from request threads, and the two wake pipes.
//
// Threads: a `Session` is shared by the registry and request threads; every model access goes
// through `state` (the model mutex). Commands reach the worker only through the channel, the
// atomics and the worker wake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/poison_mutex.h"
#include "engine/core/model.h"
#include "engine/core/wake.h"
#include "engine/core/writer.h"

namespace ombrix::session {

/// The sizes a session may be created or resized to: tighter than the screen's own limits
/// (`screen::dimensions_valid`), and said in `SizeLimitsError` to whoever asked for more.
inline constexpr std::string_view SizeLimitsError =
    "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)";
[[nodiscard]] constexpr bool within_size_limits(std::uint64_t cols, std::uint64_t rows) noexcept {
    return cols >= 2 && cols <= 512 && rows >= 1 && rows <= 256 && cols * rows <= 32768;
}

/// A message from request handling to the worker.
struct Command {
    enum class Kind { Input, Resize };
    Kind kind = Kind::Input;
    std::string bytes;  ///< Input: bytes for the pseudo-terminal
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;

    static Command input(std::string bytes) { return {Kind::Input, std::move(bytes), 0, 0}; }
    static Command resize(std::uint64_t cols, std::uint64_t rows) {
        return {Kind::Resize, {}, cols, rows};
    }
};

/// Bounded channel of commands: many senders, one receiver (the worker). Thread-safe.
class CommandChannel {
public:
    static constexpr std::size_t capacity = 4096;

    using SendError = session::SendError;
    /// Queues a command without waiting.
    [[nodiscard]] std::expected<void, SendError> try_send(Command command);
    /// Takes up to `limit` commands without waiting.
    std::size_t receive(std::vector<Command>& out, std::size_t limit);
    /// The receiver is gone: later sends fail with Closed, queued commands are dropped.
    void close();

private:
    std::mutex mutex_;
    std::deque<Command> queue_;
    bool closed_ = false;
};

/// The model as sessions share it: behind a mutex that remembers faults.
using ModelLock = common::PoisonMutex<std::unique_ptr<model::Model>>;
using ModelGuard = ModelLock::Guard;

/// What "create" may set beyond the size.
struct SessionConfig {
    std::optional<std::string> shell;
    std::optional<std::string> cwd;
    std::optional<std::string> shell_integration_dir;
    bool folder_history = true;
    std::optional<std::string> restored_text;
    bool strip_agent_token = false;
};

/// The worker's result, set when its thread ends.
struct WorkerOutcome {
    std::optional<std::string> error;
    bool panicked = false;
};

class Session {
public:
    static constexpr std::uint64_t max_scrollback = 20000;

    /// Builds a session; the error is one sentence for the caller's reply.
    [[nodiscard]] static std::expected<std::shared_ptr<Session>, std::string> new_configured(
        std::uint64_t cols, std::uint64_t rows, bool headless, std::uint64_t scrollback,
        const SessionConfig& config);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    /// Shuts the session down and ignores the result.
    ~Session();

    /// The locked model, or "Terminal engine error. Use Shell → Restart Terminal." when a
    /// fault left it broken (the session is then stopped).
    [[nodiscard]] std::expected<ModelGuard, std::string> state();
    /// Stops the worker and returns its result; a second call succeeds at once.
    [[nodiscard]] std::expected<void, std::string> shutdown();

    [[nodiscard]] bool headless() const noexcept { return !commands; }

    /// The decoded RGBA8 pixels of image `id` in the session's image store, shared and not
    /// copied; null when there is no such image or the model lock fails.
    [[nodiscard]] graphics::Pixels image_pixels(std::uint32_t id);

    std::optional<std::uint64_t> tty_device;
    std::shared_ptr<CommandChannel> commands;  ///< absent for a headless session
    /// What goes to the pseudo-terminal; absent for a headless session.
    std::shared_ptr<PtyWriter> writer;
    std::optional<std::uint32_t> pid;
    std::shared_ptr<ModelLock> model;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> pending_input =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex snapshot_lock;
    std::shared_ptr<Wake> worker_wake;
    std::shared_ptr<Wake> app_wake;

private:
    Session() = default;
    friend std::expected<void, std::string> start_live(Session& session, std::uint64_t cols,
                                                       std::uint64_t rows,
                                                       const SessionConfig& config);

    struct Worker {
        std::thread thread;
        std::shared_ptr<WorkerOutcome> outcome;
    };
    common::PoisonMutex<std::optional<Worker>> worker_{};
};

/// Ends the model for good: closes the running command, marks it exited with `exit_status`,
/// records the first error sentence, and advances the generation. Heals a poisoned lock.
void finalize(ModelLock& model, std::optional<std::uint32_t> exit_status,
              std::optional<std::string> loop_error, std::optional<std::string> finish_error);

/// Starts the child and the worker of a live session (creation steps after the model).
[[nodiscard]] std::expected<void, std::string> start_live(Session& session, std::uint64_t cols,
                                                          std::uint64_t rows,
                                                          const SessionConfig& config);

/// Text of "restored text" with control characters removed (line feeds kept); for tests.
[[nodiscard]] std::string clean_restored_text(std::string_view text);

}  // namespace ombrix::session
