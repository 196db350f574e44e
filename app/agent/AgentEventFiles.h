// The agent event log on disk: the private directory with its two segments and writer lock, the
// checks every file passes before use, the append with torn-tail recovery and rotation, and the
// read of both segments. Queues, records' callers and failure reporting belong to AgentEventStore.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/base/app_json.h"
#include "platform/pty.h"

namespace ombrix::app {

/// Who vouches for a record.
enum class AgentEventProvenance {
    /// The app observed or did it.
    Host,
    /// Reported by the pane's shell integration, not verified.
    ShellUntrusted,
    /// Reported by a program in the pane (an agent's hook), not verified.
    ProgramUntrusted,
};

/// The stored text of a provenance: "host", "shell_untrusted" or "program_untrusted".
const char* provenanceText(AgentEventProvenance provenance);

/// One record as a caller gives it, before the files number and stamp it.
struct AgentEventRecord {
    std::string event;
    /// The event session: a pane's UUID text, "unknown", "host" or "app".
    std::string session;
    AgentEventProvenance provenance = AgentEventProvenance::Host;
    /// Event-specific data; always an object (strings, integers, booleans, null, objects).
    app_json::Value fields = app_json::Value::object();
};

/// The system calls the files make that tests replace.
struct AgentEventSystem {
    /// Milliseconds since 1970-01-01 UTC.
    std::function<std::int64_t()> nowMs;
    /// fsync(2) of a descriptor: 0, or -1 with errno set.
    std::function<int(int descriptor)> synchronize;

    /// The real clock and fsync.
    static AgentEventSystem standard();
};

/// The log directory's files. Not thread-safe: the store touches it only on its serial queue.
/// Every failure throws OmbrixError with one sentence; a failure leaves the files as far as it got.
class AgentEventFiles {
public:
    /// The longest line, line feed included.
    static constexpr std::size_t maxLineBytes = 8192;
    /// The smallest segment limit; smaller limits are raised to it.
    static constexpr std::int64_t minimumSegmentLimit = 4096;
    /// Room a segment keeps beside any one line: line + this must fit the limit.
    static constexpr std::size_t lineHeadroomBytes = 512;

    /// Stores the directory, max(segmentLimit, 4096) and the instance; touches no file.
    AgentEventFiles(std::string directory, std::int64_t segmentLimit, std::string instance,
                    AgentEventSystem system);

    /// Numbers, stamps and appends `record`, first cutting a torn last line or rotating a full
    /// segment. With `synchronize`, returns only once the file and the directory are on disk.
    void write(const AgentEventRecord& record, bool synchronize);

    /// "previous.jsonl" then "events.jsonl", each as it is on disk; empty when neither exists.
    [[nodiscard]] std::string read();

    [[nodiscard]] const std::string& directory() const { return directory_; }
    [[nodiscard]] std::int64_t segmentLimit() const { return segmentLimit_; }
    [[nodiscard]] const std::string& instance() const { return instance_; }
    /// The number of the last record written; 0 before the first.
    [[nodiscard]] std::uint64_t sequence() const { return sequence_; }

private:
    struct OpenFile {
        pty::UniqueFd descriptor;
        std::int64_t size = 0;
    };

    void prepare();
    OpenFile openFile(const std::string& path, bool writing);
    std::string line(const AgentEventRecord& record) const;
    void recoverTail(OpenFile file, const std::string& session);
    void rotate();
    void append(const std::string& line, bool synchronize);
    void synchronizeDirectory();
    std::string path(const char* name) const;

    std::string directory_;
    std::int64_t segmentLimit_;
    std::string instance_;
    AgentEventSystem system_;
    std::uint64_t sequence_ = 0;
    pty::UniqueFd writerLock_;
};

}  // namespace ombrix::app
