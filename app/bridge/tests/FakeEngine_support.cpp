/*
 * Answers the engine's C function table for tests. A request is recorded and then refused, passed
 * to the linked engine, or answered from scripted bytes. Non-null replies are entered by address
 * and length in a live table, and the free function checks each release against it, so a test can
 * count wrong frees. One mutex guards the shared fake and the set of scripted buffers, and it is
 * released while a forwarded request or image read runs in the linked engine.
 */
#include "app/bridge/tests/FakeEngine.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

namespace ombrix::app::testing {

FakeEngine fake;

namespace {

// Sessions may close from the global queue while a test runs.
std::mutex fakeLock;
std::condition_variable answered;
// Buffers of scripted replies, which are ours to free also while forwarding.
std::set<const std::uint8_t*> scripted;

std::uint32_t abiVersion() {
    std::lock_guard guard(fakeLock);
    return fake.abi;
}

OmbrixBuffer request(const std::uint8_t* data, std::size_t len) {
    // A unique_lock rather than a lock_guard, because the forwarding branch has to release it in
    // the middle.
    std::unique_lock guard(fakeLock);
    fake.requests.emplace_back(reinterpret_cast<const char*>(data), len);
    const auto parsed = nlohmann::json::parse(fake.requests.back(), nullptr, false);
    // A refusal is looked up before forwarding and scripts, so it wins over both. Parsing does not
    // throw here, and bytes that are not a JSON object match no refusal.
    const auto refusal =
        parsed.is_object() ? fake.refusals.find(parsed.value("op", "")) : fake.refusals.end();
    if (refusal != fake.refusals.end()) {
        // Pushed to the front so that the selection below takes it at once and replies already
        // queued stay for later requests.
        fake.script.push_front(
            nlohmann::json{{"version", 1}, {"ok", false}, {"error", refusal->second}}.dump());
    } else if (fake.forward) {
        guard.unlock();
        const OmbrixBuffer reply = ombrix_request_v1(data, len);
        guard.lock();
        // Not added to the scripted set; that absence tells bufferFree to hand the buffer back to
        // the linked engine.
        if (reply.data) fake.live[reply.data] = reply.len;
        ++fake.replies;
        answered.notify_all();
        return reply;
    }
    std::string body;
    // The queue comes first, then a reply of a given length, then the standing reply. With none of
    // them the caller gets a null buffer, which is neither counted nor announced to waiters.
    if (!fake.script.empty()) {
        body = std::move(fake.script.front());
        fake.script.pop_front();
    } else if (fake.replyLength) {
        body = std::string(*fake.replyLength, 'x');
    } else if (fake.reply) {
        body = *fake.reply;
    } else {
        return {nullptr, 0};
    }
    // A real allocation even for an empty reply, so that a missed free shows as a leak.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(body.size() + 1));
    std::memcpy(bytes, body.data(), body.size());
    // The length recorded is the body's, not the allocation's one byte more, and the caller must
    // pass the same length back.
    fake.live[bytes] = body.size();
    scripted.insert(bytes);
    ++fake.replies;
    answered.notify_all();
    return {bytes, body.size()};
}

void bufferFree(std::uint8_t* data, std::size_t len) {
    std::lock_guard guard(fakeLock);
    ++fake.frees;
    answered.notify_all();
    if (data == nullptr) return;
    const auto found = fake.live.find(data);
    // An unknown address, such as a second free, or a wrong length is only counted. The memory is
    // left alone, and a live entry stays for reset to release.
    if (found == fake.live.end() || found->second != len) {
        ++fake.badFrees;
        return;
    }
    fake.live.erase(found);
    if (scripted.erase(data) == 0) {
        ombrix_buffer_free_v1(data, len);
        return;
    }
    std::free(data);
}

std::size_t imageRead(std::uint64_t session, std::uint32_t image, std::uint8_t* dst,
                      std::size_t len) {
    std::unique_lock guard(fakeLock);
    fake.imageReads.push_back(len);
    if (!fake.forward) return 0;
    guard.unlock();
    return ombrix_image_read_v1(session, image, dst, len);
}

}  // namespace

const EngineFunctions& FakeEngine::table() noexcept {
    static constexpr EngineFunctions functions{abiVersion, request, bufferFree, imageRead};
    return functions;
}

void FakeEngine::reset() {
    std::lock_guard guard(fakeLock);
    // Releases what is still live with the matching deallocator. This must come before the
    // assignment below, which drops the addresses.
    for (auto& [data, len] : fake.live) {
        if (scripted.erase(data) == 0) {
            ombrix_buffer_free_v1(const_cast<std::uint8_t*>(data), len);
        } else {
            std::free(const_cast<std::uint8_t*>(data));
        }
    }
    scripted.clear();
    fake = FakeEngine{};
}

bool FakeEngine::waitUntil(const std::function<bool(const FakeEngine&)>& done,
                           std::chrono::seconds limit) {
    std::unique_lock guard(fakeLock);
    // The predicate runs with the lock held, so it must read fields directly; calling requestsOf
    // from it would deadlock. Replies and frees wake the wait, image reads do not.
    return answered.wait_for(guard, limit, [&] { return done(fake); });
}

void FakeEngine::refuse(const std::string& op, std::optional<std::string> sentence) {
    std::lock_guard guard(fakeLock);
    if (sentence) {
        fake.refusals[op] = std::move(*sentence);
    } else {
        fake.refusals.erase(op);
    }
}

std::vector<std::string> FakeEngine::requestsOf(const std::string& op) const {
    std::lock_guard guard(fakeLock);
    std::vector<std::string> found;
    for (const std::string& bytes : requests) {
        const auto parsed = nlohmann::json::parse(bytes, nullptr, false);
        if (parsed.is_object() && parsed.value("op", "") == op) found.push_back(bytes);
    }
    return found;
}

}  // namespace ombrix::app::testing
