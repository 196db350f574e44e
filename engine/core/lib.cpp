#include "engine/core/lib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "engine/common/poison_mutex.h"
#include "engine/core/palette.h"
#include "engine/core/request.h"
#include "engine/core/session_ops.h"

namespace ombrix::lib {

namespace {

using request::Request;
using session::Session;

constexpr std::string_view panic_sentence = "internal panic; recreate affected session";
constexpr std::size_t feed_slice = 8192;

struct Registry {
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions;
    std::uint64_t last_id = 0;
    std::uint64_t creating = 0;
};

using RegistryLock = common::PoisonMutex<Registry>;
using RegistryGuard = RegistryLock::Guard;

std::atomic<RegistryLock*> registry_instance{nullptr};

/// Takes the registry lock, setting the registry up on first use. A lock that a fault left
/// poisoned is used all the same: every change to the registry is complete before anything that
/// can fail runs.
RegistryGuard lock_registry() {
    // Never destroyed: sessions must not be shut down by exit handlers.
    static RegistryLock* const registry = [] {
        auto* made = new RegistryLock();
        registry_instance.store(made, std::memory_order_release);
        return made;
    }();
    return registry->lock();
}

/// One admitted creation, counted in `creating` until it ends, however it ends.
class CreatingSlot {
public:
    explicit CreatingSlot(Registry& registry) { ++registry.creating; }
    CreatingSlot(const CreatingSlot&) = delete;
    CreatingSlot& operator=(const CreatingSlot&) = delete;
    ~CreatingSlot() {
        if (!armed_) return;
        auto registry = lock_registry();
        --registry->creating;
    }
    /// Gives the place back under a registry lock the caller already holds.
    void finish(Registry& registry) noexcept {
        --registry.creating;
        armed_ = false;
    }

private:
    bool armed_ = true;
};

std::mutex hooks_mutex;
std::atomic<bool> hooks_set{false};
TestHooks hooks;

TestHooks current_hooks() {
    if (!hooks_set.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(hooks_mutex);
    return hooks;
}

struct Failure {
    std::string sentence;
};
/// What a handled request produced, turned into the envelope outside the fault guard.
using Outcome = std::variant<json::Value, wire::SnapshotBody, Failure>;

Failure fail(std::string_view sentence) {
    return Failure{std::string(sentence)};
}

Outcome feed(Session& session, const Request::Feed& request) {
    if (!session.headless()) return fail("feed is only available on headless sessions");
    {
        auto state = session.state();
        if (!state) return Failure{std::move(state.error())};
        model::Model& model = ***state;
        std::string_view text = request.text;
        // No program reads a headless session, so the terminal's replies go nowhere.
        while (!text.empty()) {
            const std::size_t n = std::min(text.size(), feed_slice);
            (void)model.feed(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    if (session.app_wake) session.app_wake->signal();
    return json::Value::object();
}

Outcome notify_fd(Session& session) {
    if (!session.app_wake) return fail("headless session has no notification pipe");
    json::Value data;
    data.set("fd", session.app_wake->read_fd());
    return data;
}

Outcome dispatch(Session& session, const Request& request) {
    if (const auto* s = request.get<Request::Snapshot>()) {
        const bool compact = s->compact.value_or(false);
        const bool binary = compact && s->cells == "binary";
        auto body =
            snapshot_inner(session, s->since, compact, s->allow_shift.value_or(false), binary);
        if (!body) return Failure{std::move(body.error())};
        return std::move(*body);
    }
    if (const auto* f = request.get<Request::Feed>()) return feed(session, *f);
    if (request.get<Request::NotifyFd>()) return notify_fd(session);
    auto data = session::dispatch_session(session, request);
    if (!data) return Failure{std::move(data.error())};
    return std::move(*data);
}

Outcome create(std::optional<RegistryGuard>& registry, const Request::Create& c) {
    if (!session::within_size_limits(c.cols, c.rows)) return fail(session::SizeLimitsError);
    if ((*registry)->sessions.size() + (*registry)->creating >= max_sessions)
        return fail("session limit reached");
    if ((*registry)->last_id == std::numeric_limits<std::uint64_t>::max())
        return fail("session ID exhausted");
    // The id is taken now, whatever the outcome: a failed creation's id is never handed out.
    const std::uint64_t id = ++(*registry)->last_id;
    CreatingSlot slot(**registry);
    registry.reset();

    if (auto hook = current_hooks().while_creating) hook();
    session::SessionConfig config;
    config.shell = c.shell;
    config.cwd = c.cwd;
    config.shell_integration_dir = c.shell_integration_dir;
    config.folder_history = c.folder_history.value_or(true);
    config.restored_text = c.restored_text;
    config.strip_agent_token = false;
    auto created = Session::new_configured(c.cols, c.rows, c.headless.value_or(false),
                                           c.scrollback.value_or(5000), config);
    if (auto hook = current_hooks().created; hook && created) hook(**created);

    registry.emplace(lock_registry());
    slot.finish(**registry);
    if (!created) return Failure{std::move(created.error())};
    try {
        (*registry)->sessions.emplace(id, *created);
    } catch (...) {
        // The session must not be shut down (and its worker joined) under the registry lock.
        registry.reset();
        throw;
    }
    registry.reset();
    json::Value data;
    data.set("id", id);
    return data;
}

Outcome close(std::optional<RegistryGuard>& registry, std::uint64_t id) {
    std::shared_ptr<Session> removed;
    if (auto found = (*registry)->sessions.find(id); found != (*registry)->sessions.end()) {
        removed = std::move(found->second);
        (*registry)->sessions.erase(found);
    }
    registry.reset();
    if (!removed) return json::Value::object();
    // Without the registry lock: joining the worker may take the child's exit sequence.
    auto shut = removed->shutdown();
    if (!shut) return Failure{std::move(shut.error())};
    return json::Value::object();
}

Outcome handle(const Request& request) {
    std::optional<RegistryGuard> registry(lock_registry());
    if (auto hook = current_hooks().before_operation) hook(request.op());

    if (request.get<Request::Version>()) {
        registry.reset();
        json::Value data;
        data.set("abi", abi_version);
        data.set("engine", "ombrix-vt");
        data.set("platform", "linux");
        data.set("schema", 1);
        return data;
    }
    if (const auto* p = request.get<Request::CommandPalette>()) {
        if (p->query.size() > palette::max_query_bytes)
            return fail("palette query exceeds 512 bytes");
        return palette::envelope(palette::search(p->query));
    }
    if (const auto* c = request.get<Request::Create>()) return create(registry, *c);
    if (const auto* c = request.get<Request::Close>()) return close(registry, c->id);

    std::shared_ptr<Session> session;
    if (const auto id = request.id()) {
        if (auto found = (*registry)->sessions.find(*id); found != (*registry)->sessions.end())
            session = found->second;
    }
    registry.reset();
    if (!session) return fail("unknown or closed session");
    return dispatch(*session, request);
}

Outcome guarded(std::string_view bytes) {
    try {
        auto request = request::decode(bytes);
        if (!request) return Failure{request.error().text()};
        return handle(*request);
    } catch (...) {
        // The registry guard has unlocked during unwinding; a session worked on may be left
        // half-changed (its model lock is then poisoned), which the sentence tells the caller.
        return fail(panic_sentence);
    }
}

std::shared_ptr<Session> find_session(std::uint64_t id) {
    auto registry = lock_registry();
    auto found = registry->sessions.find(id);
    return found == registry->sessions.end() ? nullptr : found->second;
}

OmbrixBuffer fixed_reply(std::string_view text) noexcept {
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(text.size()));
    if (bytes == nullptr) return {nullptr, 0};
    std::memcpy(bytes, text.data(), text.size());
    return {bytes, text.size()};
}

wire::Reply envelope(const Outcome& outcome) {
    if (auto* data = std::get_if<json::Value>(&outcome)) return wire::data_envelope(*data);
    if (auto* body = std::get_if<wire::SnapshotBody>(&outcome))
        return wire::envelope_json(body->head, body->block);
    return wire::error_envelope(std::get<Failure>(outcome).sentence);
}

/// What an empty reply points at: never read, never freed.
std::uint8_t empty_placeholder;

}  // namespace

wire::Reply respond(std::string_view bytes) {
    return envelope(guarded(bytes));
}

wire::Reply dispatch_session(Session& session, const Request& request) {
    Outcome outcome;
    try {
        outcome = dispatch(session, request);
    } catch (...) {
        outcome = fail(panic_sentence);
    }
    return envelope(std::move(outcome));
}

OmbrixBuffer hand_over(wire::Reply reply) {
    if (reply.size() > max_reply_bytes) return fixed_reply(oversized_reply);
    if (reply.empty()) return {&empty_placeholder, 0};
    const std::size_t len = reply.size();
    return {reply.release(), len};
}

std::size_t image_read(std::uint64_t id, std::uint32_t image, std::uint8_t* dst,
                       std::size_t dst_len) {
    if (dst == nullptr || dst_len == 0) return 0;
    if (registry_instance.load(std::memory_order_acquire) == nullptr) return 0;
    const std::shared_ptr<Session> session = find_session(id);
    if (!session) return 0;
    // The copy runs unlocked on the shared buffer, so a large image does not stall the worker.
    const graphics::Pixels pixels = session->image_pixels(image);
    if (!pixels || dst_len < pixels->size()) return 0;
    std::memcpy(dst, pixels->data(), pixels->size());
    return pixels->size();
}

std::expected<wire::SnapshotBody, std::string> snapshot_inner(Session& session,
                                                              std::optional<std::uint64_t> since,
                                                              bool compact, bool allow_shift,
                                                              bool binary) {
    std::lock_guard snapshots(session.snapshot_lock);
    model::SnapshotResult result;
    {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        // A headless session has no worker to end synchronized output whose deadline passed.
        if (session.headless()) (void)model.expire_sync();
        auto built = model.build_snapshot(since, compact, allow_shift, binary);
        if (!built) return std::unexpected(std::move(built.error()));
        result = std::move(*built);
    }
    auto* built = std::get_if<model::Built>(&result);
    if (built == nullptr)
        return wire::SnapshotBody{std::string(wire::unchanged_body), std::nullopt};

    // Serialised without the model lock, so the worker keeps parsing meanwhile; the commit below
    // records what this reply carries, not the model's newest state.
    wire::SnapshotBody body = wire::serialize_snapshot(built->out, binary);
    bool wake = false;
    {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        if (body.size() > max_snapshot_bytes) {
            // Clipboard writes, the bell and the chrome stay pending; the next snapshot is full.
            model.sent_rows.reset();
            return std::unexpected(std::string("snapshot exceeds 8 MiB"));
        }
        wake = model.commit_snapshot(std::move(built->commit));
    }
    if (wake && session.app_wake) session.app_wake->signal();
    return body;
}

void set_test_hooks(TestHooks replacement) {
    std::lock_guard lock(hooks_mutex);
    hooks = std::move(replacement);
    hooks_set.store(hooks.before_operation || hooks.while_creating || hooks.created,
                    std::memory_order_release);
}

std::uint64_t exchange_last_id_for_testing(std::uint64_t last_id) {
    auto registry = lock_registry();
    return std::exchange(registry->last_id, last_id);
}

}  // namespace ombrix::lib

extern "C" {

uint32_t ombrix_abi_version(void) {
    return ombrix::lib::abi_version;
}

OmbrixBuffer ombrix_request_v1(const uint8_t* data, size_t len) {
    using namespace ombrix::lib;
    try {
        if (data == nullptr || len > max_request_bytes) return fixed_reply(invalid_request_reply);
        return hand_over(respond(std::string_view(reinterpret_cast<const char*>(data), len)));
    } catch (...) {
        return {nullptr, 0};
    }
}

void ombrix_buffer_free_v1(uint8_t* data, size_t len) {
    if (data == nullptr || len == 0) return;
    std::free(data);
}

size_t ombrix_image_read_v1(uint64_t session, uint32_t image, uint8_t* dst, size_t dst_len) {
    try {
        return ombrix::lib::image_read(session, image, dst, dst_len);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
