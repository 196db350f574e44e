// The live half of a session: starting the shell on a pseudo-terminal with the integration
// contract's environment, and the worker thread's loop, exit sequence and chrome watch.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/agent-core/child.h"
#include "engine/common/saturating.h"
#include "engine/common/utf8.h"
#include "engine/core/reader.h"
#include "engine/core/ring.h"
#include "engine/core/session.h"
#include "engine/core/version.h"
#include "engine/core/writer.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "platform/thread.h"

namespace ombrix::session {

namespace {

using namespace std::chrono_literals;
using Clock = clock::Uptime;
using common::saturating_increment;

constexpr std::size_t batch_limit = 256;
constexpr std::size_t parse_budget = 262144;
constexpr std::size_t feed_slice = 8192;
// How long the worker lets a thread waiting for the model go first before it carries on.
constexpr std::chrono::microseconds hand_over_limit{1000};
// While output keeps coming (some parsed within `flow_window`), the worker waits at most a nap
// between looks at the ring, so the reader need not wake it for every buffer: a wake crosses to
// another processor, and during a flood that cost lands on the reader's road.
constexpr int nap_ms = 1;
constexpr std::chrono::milliseconds flow_window{4};
constexpr std::string_view replies_dropped =
    "terminal replies dropped: the program is not reading them";

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The child's environment and arguments under the shell-integration contract.
std::expected<pty::Command, std::string> describe_child(const std::string& shell,
                                                        const std::string& cwd,
                                                        const SessionConfig& config) {
    pty::Command cmd;
    cmd.program = shell;
    cmd.cwd = cwd;
    cmd.env = pty::current_environment();
    // A trusted client's token is meant for the companion, never for every program of every pane.
    pty::unset_env(cmd.env, "OMBRIX_AGENT_TOKEN");
    if (config.shell_integration_dir) {
        const std::string& dir = *config.shell_integration_dir;
        if (dir.empty() || dir.size() > 4096 || dir[0] != '/') {
            return std::unexpected(std::string(
                "shell integration directory must be an absolute path of at most 4096 bytes"));
        }
        const std::string name = last_component(shell);
        if (!utf8::is_valid(shell) || (name != "zsh" && name != "bash")) {
            return std::unexpected(std::string("shell integration supports bash and zsh only"));
        }
        const bool zsh = name == "zsh";
        const std::string script = dir + (zsh ? "/.zshenv" : "/bashrc");
        if (!is_regular_file(script))
            return std::unexpected(std::string("shell integration resources missing"));
        pty::set_env(cmd.env, "OMBRIX_INTEGRATION_DIR", dir);
        if (!config.folder_history) pty::set_env(cmd.env, "OMBRIX_FOLDER_HISTORY", "0");
        if (zsh) {
            pty::set_env(cmd.env, "OMBRIX_USER_ZDOTDIR",
                         env_utf8("ZDOTDIR").value_or(env_utf8("HOME").value_or("/")));
            pty::set_env(cmd.env, "ZDOTDIR", dir);
            cmd.args = {"-l", "-i"};
        } else {
            // Request texts are JSON strings, so the path is valid UTF-8 already.
            cmd.args = {"--rcfile", script, "-i"};
        }
    } else {
        cmd.args = {"-l"};
    }
    pty::set_env(cmd.env, "TERM", "xterm-256color");
    pty::set_env(cmd.env, "COLORTERM", "truecolor");
    pty::set_env(cmd.env, "TERM_PROGRAM", "Ombrix");
    pty::set_env(cmd.env, "TERM_PROGRAM_VERSION", version::program);
    return cmd;
}

// Terminal replies from one feed, with the model locked: sent, or recorded as dropped when the
// program leaves too many of them unread.
void send_replies(model::Model& m, PtyWriter& writer, std::string_view replies) {
    if (writer.reply(replies) || m.error == replies_dropped) return;
    m.error = std::string(replies_dropped);
    saturating_increment(m.generation);
}

// The worker's parser side.
struct Pump {
    std::shared_ptr<ModelLock> model;
    std::shared_ptr<Ring> ring;
    std::shared_ptr<PtyWriter> writer;

    bool parse_pass() {
        std::size_t budget = parse_budget;
        bool parsed = false;
        while (auto taken = ring->take(budget)) {
            const std::string_view bytes(reinterpret_cast<const char*>(taken->buffer.get()),
                                         taken->length);
            for (std::size_t at = 0; at < bytes.size(); at += feed_slice) {
                {
                    auto guard = model->lock();
                    model::Model& m = **guard;
                    send_replies(m, *writer, m.feed(bytes.substr(at, feed_slice)));
                }
                // A snapshot waiting for the model goes first, so that during a flood it waits
                // for one slice at most.
                model->let_waiters_in(hand_over_limit);
            }
            ring->give_back(std::move(taken->buffer));
            budget -= taken->length;
            parsed = true;
        }
        return parsed;
    }
};

struct Due {
    bool due = false;
    std::optional<Clock::time_point> deadline;
};

// Whether the chrome the last snapshot showed has run out, and when it will.
Due chrome_due(const model::Model& m, std::uint64_t wall) {
    Due d;
    const bool shows = m.chrome.status || m.chrome.progress;
    d.due = m.chrome_at_commit && ((m.chrome.expires && *m.chrome.expires <= wall) || !shows);
    if (m.chrome.expires && *m.chrome.expires > wall && shows) {
        d.deadline = Clock::now() + std::chrono::milliseconds(*m.chrome.expires - wall);
    }
    return d;
}

int timeout_ms(std::optional<Clock::time_point> deadline, int cap) {
    if (!deadline) return cap + 1;  // 10 ms or 250 ms without a deadline
    const auto left = *deadline - Clock::now();
    if (left <= 0ns) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, cap)) + 1;
}

struct WorkerState {
    pty::UniqueFd master;
    child::ChildGuard guard;
    std::shared_ptr<CommandChannel> commands;
    std::shared_ptr<ModelLock> model;
    std::shared_ptr<std::atomic<bool>> stopping;
    std::shared_ptr<std::atomic<std::uint64_t>> pending_input;
    std::shared_ptr<Wake> worker_wake;
    std::shared_ptr<Wake> app_wake;
    std::shared_ptr<PtyWriter> writer;
    std::shared_ptr<std::atomic<bool>> replies_written;
};

// The exit sequence: drain what the program wrote last, deliver queued replies, stop the
// child, and leave the model final.
std::expected<void, std::string> exit_sequence(WorkerState& s, Pump& pump,
                                               std::unique_ptr<ReaderThread>& reader,
                                               ReaderControl& control,
                                               std::optional<std::string> loop_error) {
    const bool stopping = s.stopping->load();
    if (!stopping) control.exited->store(true);
    control.wake->signal();
    // Replies still go out, unless the session is being stopped; input no longer does.
    s.writer->stop_input();
    const auto flush = [&] {
        if (s.stopping->load()) return s.writer->close();
        s.writer->flush();
    };

    const auto deadline = Clock::now() + 500ms;
    bool timed_out = false;
    for (;;) {
        const bool parsed = pump.parse_pass();
        if (parsed) flush();
        if (pump.ring->idle()) break;
        const auto left = deadline - Clock::now();
        if (left <= 0ns) {
            timed_out = true;
            break;
        }
        pump.ring->wait_filled(left);
    }
    reader.reset();
    if (timed_out) (void)pump.parse_pass();
    flush();
    if (auto end = pump.ring->end_state(); end && end->error) loop_error = end->error;

    std::optional<std::string> finish_error;
    if (auto f = s.guard.finish(); !f) finish_error = f.error();
    finalize(*s.model, s.guard.exit_status(), loop_error, finish_error);
    s.app_wake->signal();
    s.writer->close();
    s.master.reset();
    if (loop_error) return std::unexpected(*loop_error);
    if (finish_error) return std::unexpected(*finish_error);
    return {};
}

// Feeds a small output on the reader's thread while the worker has none to parse, sparing the
// hand-over to the worker on the way to the screen.
std::function<void(std::string_view)> direct_feed(const WorkerState& s) {
    return [model = s.model, writer = s.writer, app_wake = s.app_wake,
            worker_wake = s.worker_wake](std::string_view bytes) {
        bool timed = false;
        {
            auto guard = model->lock();
            model::Model& m = **guard;
            send_replies(m, *writer, m.feed(bytes));
            // The worker's timers (synchronized output, expiring chrome) may have changed.
            timed = m.terminal.sync_active() || m.chrome.expires.has_value();
        }
        app_wake->signal();
        if (timed) worker_wake->signal();
    };
}

std::expected<void, std::string> run(WorkerState& s) {
    // Whichever way the worker leaves, nothing writes to the descriptor after it.
    struct CloseWriter {
        PtyWriter& writer;
        ~CloseWriter() { writer.close(); }
    } close_writer{*s.writer};
    const int fd = s.master.get();
    if (fd < 0) return std::unexpected(std::string("PTY descriptor missing"));
    auto ring = Ring::create(s.worker_wake);
    if (!ring) return std::unexpected(ring.error());
    auto control = std::make_shared<ReaderControl>();
    control->stopping = s.stopping;
    auto control_wake = Wake::create();
    if (!control_wake) return std::unexpected(control_wake.error());
    control->wake = std::move(*control_wake);
    ReaderInputs inputs;
    inputs.ring = *ring;
    inputs.control = control;
    inputs.worker_wake = s.worker_wake;
    inputs.replies_written = s.replies_written;
    inputs.pty = fd;
    inputs.feed = direct_feed(s);
    auto reader = ReaderThread::start(std::move(inputs));
    if (!reader) return std::unexpected("cannot start PTY reader: " + reader.error());

    Pump pump{s.model, *ring, s.writer};
    pty::UniqueFd exit_watch = s.guard.exit_watch();
    auto last_check = Clock::now();
    if (s.stopping->load()) return exit_sequence(s, pump, *reader, *control, std::nullopt);

    bool was_due = false;
    bool hung_up = false;
    std::optional<Clock::time_point> last_output;
    std::uint64_t due_commits = 0;
    std::vector<Command> batch;
    std::optional<std::string> failure;
    for (;;) {
        // 1-4: timed terminal work and the chrome expiry, under the model lock.
        std::optional<Clock::time_point> deadline;
        bool wake_app = false;
        {
            auto guard = s.model->lock();
            model::Model& m = **guard;
            const std::uint64_t generation = m.generation;
            send_replies(m, *s.writer, m.expire_sync());
            const Due due = chrome_due(m, m.wall_clock());
            if (due.due) {
                if (!was_due || m.chrome_commits != due_commits) wake_app = true;
                due_commits = m.chrome_commits;
            }
            was_due = due.due;
            deadline = due.deadline;
            if (m.terminal.sync_active()) {
                const std::uint64_t now = m.clock();
                const auto sync = Clock::now() + std::chrono::milliseconds(
                                                     m.terminal.sync_deadline_ms() > now
                                                         ? m.terminal.sync_deadline_ms() - now
                                                         : 0);
                if (!deadline || sync < *deadline) deadline = sync;
            }
            if (m.generation != generation) wake_app = true;
        }
        if (wake_app) s.app_wake->signal();

        // 5-6: commands from request threads.
        batch.clear();
        const std::size_t taken = s.commands->receive(batch, batch_limit);
        std::optional<Command> resize;
        for (auto& c : batch) {
            if (c.kind == Command::Kind::Input) {
                if (!s.writer->input(c.bytes)) s.pending_input->fetch_sub(c.bytes.size());
            } else {
                resize = std::move(c);
            }
        }
        if (taken == batch_limit) s.worker_wake->signal();
        if (resize) {
            // The terminal and the model change size under one lock: output the program writes
            // for the new size, which the reader may feed itself, lands in the new grid.
            {
                auto guard = s.model->lock();
                model::Model& m = **guard;
                const pty::Size size{static_cast<std::uint16_t>(resize->rows),
                                     static_cast<std::uint16_t>(resize->cols),
                                     static_cast<std::uint16_t>(std::min<std::uint64_t>(
                                         resize->cols * m.cell_width, 65535)),
                                     static_cast<std::uint16_t>(std::min<std::uint64_t>(
                                         resize->rows * m.cell_height, 65535))};
                if (auto r = pty::resize(fd, size); !r) {
                    failure = r.error();
                } else {
                    m.resize_grid(resize->cols, resize->rows);
                    m.cols = resize->cols;
                    m.rows = resize->rows;
                    saturating_increment(m.generation);
                }
            }
            if (failure) break;
            s.app_wake->signal();
        }

        // 7-8: output.
        if (pump.parse_pass()) {
            s.app_wake->signal();
            last_output = Clock::now();
        }
        if (pump.ring->idle()) break;

        // 9-11: wait for the terminal to take input, or for a wake. A hung-up terminal reports
        // its hang-up to every poll: with nothing to write, the worker then waits for its wake
        // alone (the reader's end writes one) rather than turning without sleep. With nothing
        // to write and no deadline, the child's exit descriptor stands in for the quarter-second
        // look at the child, so that an idle pane does not wake four times a second.
        const bool writing = s.writer->has_queued();
        const bool napping = last_output && Clock::now() - *last_output < flow_window;
        int timeout = !writing && !deadline && exit_watch.valid()
                          ? -1
                          : timeout_ms(deadline, writing ? 9 : 249);
        if (!pump.ring->worker_waits(napping)) {
            timeout = 0;  // a buffer came in since the parse pass
        } else if (napping) {
            timeout = timeout < 0 ? nap_ms : std::min(timeout, nap_ms);
        }
        pollfd fds[3] = {
            {hung_up && !writing ? -1 : fd, static_cast<short>(writing ? POLLOUT : 0), 0},
            {s.worker_wake->read_fd(), POLLIN, 0},
            {exit_watch.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        pump.ring->worker_up();
        if (ready < 0 && errno != EINTR) {
            failure = os::error_text(errno);
            break;
        }
        if (ready >= 0) {
            if (fds[0].revents & POLLHUP) hung_up = true;
            if (fds[1].revents & POLLIN) Wake::drain(s.worker_wake->read_fd());
            if (fds[0].revents & POLLOUT) {
                if (auto w = s.writer->write_front(); !w) {
                    failure = w.error();
                    break;
                }
            }
            // 12: the child, at most every 100 ms while busy, and at once when it has exited.
            const auto now = Clock::now();
            const bool ended = (fds[2].revents & POLLIN) != 0;
            if (ended) exit_watch.reset();
            if (ended || !((ready > 0 || napping || timeout == 0) && now - last_check < 100ms)) {
                last_check = now;
                auto exited = s.guard.poll_exit();
                if (!exited) {
                    failure = exited.error();
                    break;
                }
                if (*exited) {
                    {
                        auto guard = s.model->lock();
                        (*guard)->exited = true;
                        (*guard)->exit_code = static_cast<std::int32_t>(**exited);
                        saturating_increment((*guard)->generation);
                    }
                    s.app_wake->signal();
                    break;
                }
            }
        }
        if (s.stopping->load()) break;
    }
    auto result = exit_sequence(s, pump, *reader, *control, failure);
    s.commands->close();
    return result;
}

// After the loop: wake the application when a status it shows runs out, until stopped.
void chrome_watch(const WorkerState& s) {
    bool was_due = false;
    std::uint64_t seen_commits = 0;
    while (!s.stopping->load()) {
        bool wake = false;
        int wait = -1;
        {
            auto guard = s.model->lock();
            const model::Model& m = **guard;
            const Due due = chrome_due(m, m.wall_clock());
            if (due.due && (!was_due || m.chrome_commits != seen_commits)) wake = true;
            if (due.due) seen_commits = m.chrome_commits;
            was_due = due.due;
            if (due.deadline) {
                const auto left = *due.deadline - Clock::now();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
                wait = ms <= 0 ? 1 : static_cast<int>(std::min<long long>(ms, 0x7ffffffe)) + 1;
            }
        }
        if (wake) s.app_wake->signal();
        pollfd p{s.worker_wake->read_fd(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r > 0) Wake::drain(s.worker_wake->read_fd());
    }
}

}  // namespace

std::expected<void, std::string> start_live(Session& session, std::uint64_t cols,
                                            std::uint64_t rows, const SessionConfig& config) {
    // exec, chdir and the shell's start-up file take C strings: a path holding a NUL would be
    // cut there after every check on the whole text had passed.
    for (const auto& [key, path] :
         {std::pair{"shell", &config.shell}, std::pair{"cwd", &config.cwd},
          std::pair{"shell_integration_dir", &config.shell_integration_dir}}) {
        if (*path && path->value().find('\0') != std::string::npos)
            return std::unexpected(std::string(key) + " must not contain a NUL byte");
    }

    // 7. The shell.
    std::string shell;
    if (config.shell) {
        shell = *config.shell;
    } else if (const char* env = std::getenv("SHELL")) {
        shell = utf8::is_valid(env) ? std::string(env) : process::login_shell();
    } else {
        shell = process::login_shell();
    }
    if (shell.empty() || shell[0] != '/')
        return std::unexpected(std::string("shell must be an absolute executable path"));

    // 8. The working directory.
    const std::string cwd = config.cwd ? *config.cwd : env_utf8("HOME").value_or("/");
    if (!is_directory(cwd)) return std::unexpected(std::string("working directory does not exist"));

    // 9-12. A child slot, the pseudo-terminal, its descriptor and device.
    auto slot = child::ChildSlot::reserve();
    if (!slot) return std::unexpected(slot.error());
    auto pair =
        pty::open({static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols), 0, 0});
    if (!pair) return std::unexpected(pair.error());
    if (!pair->master.valid()) return std::unexpected(std::string("PTY has no file descriptor"));
    session.tty_device = pty::device_number(pair->slave_path);
    const int fd = pair->master.get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(os::error_text(errno));

    // 13-15. The child and its guard.
    auto command = describe_child(shell, cwd, config);
    if (!command) return std::unexpected(command.error());
    auto spawned = pty::spawn(*pair, *command);
    if (!spawned) return std::unexpected(spawned.error());
    session.pid = spawned->pid();
    pair->slave.reset();
    WorkerState state{std::move(pair->master),
                      child::ChildGuard(std::move(*spawned), std::move(*slot), fd),
                      nullptr,
                      session.model,
                      session.stopping,
                      session.pending_input,
                      nullptr,
                      nullptr,
                      nullptr,
                      std::make_shared<std::atomic<bool>>(false)};

    // 16-17. Wakes and the command channel.
    auto worker_wake = Wake::create();
    if (!worker_wake) return std::unexpected(worker_wake.error());
    auto app_wake = Wake::create();
    if (!app_wake) return std::unexpected(app_wake.error());
    session.worker_wake = *worker_wake;
    session.app_wake = *app_wake;
    session.commands = std::make_shared<CommandChannel>();
    state.worker_wake = session.worker_wake;
    state.app_wake = session.app_wake;
    state.commands = session.commands;
    state.writer = std::make_shared<PtyWriter>(fd, session.pending_input, session.worker_wake,
                                               state.replies_written);
    session.writer = state.writer;

    // 18. The worker thread.
    auto outcome = std::make_shared<WorkerOutcome>();
    auto shared_state = std::make_shared<WorkerState>(std::move(state));
    try {
        std::thread thread([shared_state, outcome] {
            thread::set_current_name("ombrix-pty");
            try {
                auto r = run(*shared_state);
                if (!r) outcome->error = r.error();
                chrome_watch(*shared_state);
            } catch (...) {
                outcome->panicked = true;
            }
        });
        auto guard = session.worker_.lock();
        *guard = Session::Worker{std::move(thread), outcome};
    } catch (const std::system_error& e) {
        session.commands.reset();
        session.writer.reset();
        return std::unexpected(os::error_text(e.code().value()));
    }
    return {};
}

}  // namespace ombrix::session
