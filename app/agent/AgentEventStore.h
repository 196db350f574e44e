// The app's private, append-only agent event log: records are written one at a time on the
// store's own serial queue, either durably (the caller awaits the record on disk) or queued
// (failures reach a handler on the main queue). The files' rules live in AgentEventFiles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/agent/AgentEventFiles.h"
#include "app/base/app_json.h"
#include "platform/dispatch.h"
#include "platform/task.h"

namespace ombrix::app {

/// One store per agent request hub, living as long as the app. `appendDurably`, `appendLater`
/// and `exportLog` may be called from any thread but the store's queue; the files are touched
/// only on the queue. Destroying the store waits for the writes already queued, then releases
/// the writer lock.
class AgentEventStore {
public:
    /// The label of the store's serial queue.
    static constexpr const char* queueLabel = "com.vantor.ombrix.agent-events";
    /// The segment limit the hub passes: 4 MiB.
    static constexpr std::int64_t hubSegmentLimit = 4 * 1024 * 1024;
    /// What a request meets once an event could not be recorded.
    static constexpr const char* recordingFailed =
        "Event recording failed; restart Ombrix after restoring event storage.";

    /// Stores the directory, max(segmentLimit, 4096) and a fresh instance UUID, and creates the
    /// queue. Touches no file.
    AgentEventStore(std::string directory, std::int64_t segmentLimit,
                    AgentEventSystem system = AgentEventSystem::standard());
    AgentEventStore(const AgentEventStore&) = delete;
    AgentEventStore& operator=(const AgentEventStore&) = delete;

    [[nodiscard]] const std::string& directory() const { return files_.directory(); }
    [[nodiscard]] std::int64_t segmentLimit() const { return files_.segmentLimit(); }
    /// This launch's UUID in upper-case text; every record of the store carries it.
    [[nodiscard]] const std::string& instance() const { return files_.instance(); }

    /// Writes the record on the queue and ends once the record, the file and the directory are on
    /// disk, or with the write's error. Runs when awaited or started; the store must outlive it.
    [[nodiscard]] Task<void> appendDurably(std::string event, std::string session,
                                           AgentEventProvenance provenance, app_json::Value fields);

    /// Queues the record and returns at once; it is left to the file system to flush. When the
    /// write fails the record is lost and `failed` runs on the main queue with the sentence.
    void appendLater(std::string event, std::string session, AgentEventProvenance provenance,
                     app_json::Value fields, std::function<void(std::string message)> failed);

    /// Both segments as one buffer, "previous.jsonl" first, after every record queued before the
    /// call. Waits for the queue; throws the read's error.
    [[nodiscard]] std::string exportLog();

    /// SHA-256 of `text`'s UTF-8 as 64 lower-case hexadecimal digits: what the log keeps of a
    /// command in place of its text.
    [[nodiscard]] static std::string digest(std::string_view text);

private:
    void write(const AgentEventRecord& record, bool synchronize);

    /// Written and read only on `queue_`; its directory, limit and instance never change.
    AgentEventFiles files_;
    /// Last, so that it is destroyed first: its destructor waits for the queued writes.
    dispatch::SerialQueue queue_;
};

}  // namespace ombrix::app
