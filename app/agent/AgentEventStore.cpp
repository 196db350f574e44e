/*
 * Funnels each read and write of the log's files through one serial queue, so AgentEventFiles
 * needs no lock. Both append paths meet in the private write and differ in two ways: whether the
 * record is synchronized to disk, and where an error goes. The awaited path throws to its caller,
 * while the queued path turns the error into a sentence for the main queue. The export waits on
 * the same queue, which places it behind the records queued earlier.
 */
#include "app/agent/AgentEventStore.h"

#include <exception>
#include <utility>

#include "app/base/UUID.h"
#include "app/base/crypto.h"

namespace ombrix::app {

AgentEventStore::AgentEventStore(std::string directory, std::int64_t segmentLimit,
                                 AgentEventSystem system)
    : files_(std::move(directory), segmentLimit, UUID::random().uuidString(), std::move(system)),
      queue_(queueLabel) {}

void AgentEventStore::write(const AgentEventRecord& record, bool synchronize) {
    dispatch::require(queue_.is_current(), "AgentEventStore writes only on its own queue");
    files_.write(record, synchronize);
}

Task<void> AgentEventStore::appendDurably(std::string event, std::string session,
                                          AgentEventProvenance provenance, app_json::Value fields) {
    // The record lives in this frame, which waits for the write; a temporary inside the co_await
    // expression is destroyed twice by g++ 12.
    const AgentEventRecord record{std::move(event), std::move(session), provenance,
                                  std::move(fields)};
    co_await on_queue(queue_, [this, &record] { write(record, true); });
}

void AgentEventStore::appendLater(std::string event, std::string session,
                                  AgentEventProvenance provenance, app_json::Value fields,
                                  std::function<void(std::string message)> failed) {
    // The closure owns the record and the handler, because the caller has returned by the time it
    // runs. It is mutable so that the handler can be moved on to the main queue.
    queue_.async([this,
                  record = AgentEventRecord{std::move(event), std::move(session), provenance,
                                            std::move(fields)},
                  failed = std::move(failed)]() mutable {
        std::string message;
        try {
            write(record, false);
            return;
        } catch (const Error& error) {
            message = error.message();
        } catch (const std::exception&) {
            // Only the project's own errors carry a sentence fit to show; other exceptions get
            // this fixed one.
            message = "Event could not be recorded.";
        }
        dispatch::main_queue().async([failed = std::move(failed), message = std::move(message)] {
            if (failed) failed(message);
        });
    });
}

std::string AgentEventStore::exportLog() {
    return dispatch::sync(queue_, [this] { return files_.read(); });
}

std::string AgentEventStore::digest(std::string_view text) {
    return crypto::sha256Hex(text);
}

}  // namespace ombrix::app
