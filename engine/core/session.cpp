/*
 * Takes a terminal session from creation to its end and queues commands for its worker. Creation
 * checks the limits, feeds restored text to a fresh model, puts that model behind the lock and,
 * unless headless, starts the live part. state hands out the locked model and turns a poisoned
 * lock into an error and a stop. shutdown raises stopping, wakes the worker and joins it, while
 * finalize writes the model's end state and heals the lock.
 */
#include "engine/core/session.h"

#include <algorithm>

#include "engine/common/saturating.h"

namespace ombrix::session {

namespace {

constexpr std::string_view engine_error = "Terminal engine error. Use Shell → Restart Terminal.";

constexpr std::string_view restored_header = "[Restored text - previous session]\r\n";
constexpr std::string_view restored_footer = "\r\n[End restored text - fresh session]\r\n";

bool is_control(char32_t c) {
    return (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

std::expected<void, CommandChannel::SendError> CommandChannel::try_send(Command command) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(SendError::Closed);
    if (queue_.size() >= capacity) return std::unexpected(SendError::Full);
    queue_.push_back(std::move(command));
    return {};
}

// Appends to out in send order without clearing it first. Returns 0 on an empty queue, which is
// also what close leaves behind.
std::size_t CommandChannel::receive(std::vector<Command>& out, std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    while (n < limit && !queue_.empty()) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
        ++n;
    }
    return n;
}

void CommandChannel::close() {
    std::lock_guard lock(mutex_);
    // Flag and clearing share one lock hold, so no command can be queued in between and left
    // behind.
    closed_ = true;
    queue_.clear();
}

std::string clean_restored_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Decode UTF-8 just enough to drop C0 (but line feed), DEL and C1 characters; the text
    // came from the application's own saved layout and is valid UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 1;
        if (i + len > text.size()) len = 1;
        char32_t c = b;
        // C1 characters take two bytes in UTF-8, so only that length is decoded: C2 85 gives (2 <<
        // 6) | 5 = 0x85 and is dropped. Longer characters keep their lead byte as c, 0xE0 or
        // above, which is_control lets through.
        if (len == 2)
            c = static_cast<char32_t>(((b & 0x1F) << 6) |
                                      (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        if (!is_control(c)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::expected<std::shared_ptr<Session>, std::string> Session::new_configured(
    std::uint64_t cols, std::uint64_t rows, bool headless, std::uint64_t scrollback,
    const SessionConfig& config) {
    if (scrollback > max_scrollback)
        return std::unexpected(std::string("scrollback exceeds 20000 lines"));
    if (!within_size_limits(cols, rows)) return std::unexpected(std::string(SizeLimitsError));
    auto created = model::Model::create(cols, rows, scrollback);
    if (!created) return std::unexpected(created.error());
    std::unique_ptr<model::Model> model = std::move(*created);

    if (config.restored_text) {
        const std::string& text = *config.restored_text;
        // At most 199 line feeds pass, which makes 200 lines with the text after the last one.
        if (text.size() > 16384 || std::count(text.begin(), text.end(), '\n') >= 200) {
            return std::unexpected(std::string("restored text exceeds 200 lines or 16 KiB"));
        }
        const std::string cleaned = clean_restored_text(text);
        if (!cleaned.empty()) {
            std::string crlf;
            for (char c : cleaned) {
                // Cleaning removed the carriage returns, so each line feed gets exactly one here;
                // without it the next line would not start at column 0.
                if (c == '\n') crlf += '\r';
                crlf += c;
            }
            (void)model->feed(restored_header);
            (void)model->feed(crlf);
            (void)model->feed(restored_footer);
        }
    }

    std::shared_ptr<Session> session(new Session());
    session->model = std::make_shared<ModelLock>(std::move(model));
    if (headless) return session;
    // On failure the returning function drops session, and its destructor runs shutdown.
    if (auto started = start_live(*session, cols, rows, config); !started)
        return std::unexpected(started.error());
    return session;
}

Session::~Session() {
    (void)shutdown();
}

std::expected<ModelGuard, std::string> Session::state() {
    auto guard = model->lock();
    if (!guard.was_poisoned()) return guard;
    if (!(*guard)->error) (*guard)->error = std::string(engine_error);
    const bool exited = (*guard)->exited;
    if (exited) {
        // The model is final: it may be read again, with its error sentence.
        guard.clear_poison();
        return guard;
    }
    { auto released = std::move(guard); }
    // finalize takes the same lock, so the guard had to be released first. A headless model is
    // healed there, and the next state call returns it with its error set; for a live session the
    // worker is told to stop instead.
    if (headless()) {
        finalize(*model, std::nullopt, std::nullopt, std::nullopt);
    } else {
        stopping->store(true);
        if (worker_wake) worker_wake->signal();
    }
    return std::unexpected(std::string(engine_error));
}

graphics::Pixels Session::image_pixels(std::uint32_t id) {
    auto guard = state();
    if (!guard) return nullptr;
    const graphics::Image* found = (**guard)->graphics.image(id);
    return found != nullptr ? found->pixels : nullptr;
}

std::expected<void, std::string> Session::shutdown() {
    stopping->store(true);
    if (worker_wake) worker_wake->signal();
    auto guard = worker_.lock();
    if (guard.was_poisoned()) return std::unexpected(std::string("worker cleanup unavailable"));
    if (!*guard) return {};
    Worker worker = std::move(**guard);
    guard->reset();
    // worker_ stays locked during the join, so a concurrent shutdown waits and then finds it
    // empty. outcome is read after the join, when the thread can no longer write it.
    if (worker.thread.joinable()) worker.thread.join();
    if (worker.outcome->panicked) return std::unexpected(std::string("PTY worker panicked"));
    if (worker.outcome->error) return std::unexpected(*worker.outcome->error);
    return {};
}

void finalize(ModelLock& lock, std::optional<std::uint32_t> exit_status,
              std::optional<std::string> loop_error, std::optional<std::string> finish_error) {
    auto guard = lock.lock();
    model::Model& m = **guard;
    m.shell.finish();
    m.exited = true;
    if (exit_status) m.exit_code = static_cast<std::int32_t>(*exit_status);
    // A loop error replaces whatever error the model had; a finish error only fills an empty one.
    if (loop_error) {
        m.error = std::move(loop_error);
    } else if (!m.error && finish_error) {
        m.error = std::move(finish_error);
    }
    common::saturating_increment(m.generation);
    guard.clear_poison();
}

}  // namespace ombrix::session
