#include "app/agent/AgentEventFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/bridge/OmbrixError.h"
#include "platform/clock.h"
#include "platform/os_error.h"

namespace ombrix::app {
namespace {

constexpr const char* currentName = "events.jsonl";
constexpr const char* previousName = "previous.jsonl";
constexpr const char* lockName = "writer.lock";

/// The longest torn tail looked at: one full line and the byte before it.
constexpr std::int64_t tailWindowBytes = AgentEventFiles::maxLineBytes + 1;
constexpr std::size_t readChunkBytes = 65536;

[[noreturn]] void fail(const char* sentence) {
    throw OmbrixError(sentence);
}

/// "what: description (os error N)." for a failed system call.
[[noreturn]] void failSystem(const char* what, int error) {
    throw OmbrixError(std::string(what) + ": " + os::error_text(error) + ".");
}

/// Whether anything, a dangling link included, is at `path`.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

/// Closes `descriptor`, throwing what close(2) reports.
void closeChecked(pty::UniqueFd descriptor, const char* what) {
    if (::close(descriptor.release()) != 0 && errno != EINTR) failSystem(what, errno);
}

/// Creates `directory` with mode 0700, and each missing folder above it; existing ones are left
/// alone. The common case, a directory that exists, costs one call.
void createDirectories(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return;
    if (errno == ENOENT) {
        const std::size_t slash = directory.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            createDirectories(directory.substr(0, slash));
            if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return;
        }
    }
    failSystem("Cannot create event directory", errno);
}

}  // namespace

const char* provenanceText(AgentEventProvenance provenance) {
    switch (provenance) {
    case AgentEventProvenance::Host: return "host";
    case AgentEventProvenance::ShellUntrusted: return "shell_untrusted";
    case AgentEventProvenance::ProgramUntrusted: return "program_untrusted";
    }
    return "host";
}

AgentEventSystem AgentEventSystem::standard() {
    return {
        .nowMs = [] { return static_cast<std::int64_t>(clock::wall_ms()); },
        .synchronize = [](int descriptor) { return ::fsync(descriptor); },
    };
}

AgentEventFiles::AgentEventFiles(std::string directory, std::int64_t segmentLimit,
                                 std::string instance, AgentEventSystem system)
    : directory_(std::move(directory)),
      segmentLimit_(std::max(segmentLimit, minimumSegmentLimit)),
      instance_(std::move(instance)),
      system_(std::move(system)) {}

std::string AgentEventFiles::path(const char* name) const {
    return directory_ + "/" + name;
}

void AgentEventFiles::prepare() {
    createDirectories(directory_);
    struct stat info {};
    if (::lstat(directory_.c_str(), &info) != 0 || info.st_uid != ::getuid() ||
        !S_ISDIR(info.st_mode) || (info.st_mode & 0777) != 0700) {
        fail("Event directory must be owned by you with mode 0700 and cannot be a symlink.");
    }
}

AgentEventFiles::OpenFile AgentEventFiles::openFile(const std::string& path, bool writing) {
    // Non-blocking so that a FIFO in the file's place cannot stall the queue before the type
    // check below refuses it.
    const int access = writing ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY;
    pty::UniqueFd descriptor(
        ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!descriptor.valid()) fail("Cannot open private event file.");
    struct stat info {};
    if (::fstat(descriptor.get(), &info) != 0 || info.st_uid != ::getuid() ||
        !S_ISREG(info.st_mode) || (info.st_mode & 0777) != 0600 || info.st_nlink != 1 ||
        info.st_size > segmentLimit_) {
        fail("Unsafe or oversized event file.");
    }
    return {std::move(descriptor), static_cast<std::int64_t>(info.st_size)};
}

std::string AgentEventFiles::line(const AgentEventRecord& record) const {
    const app_json::Value object = {
        {"version", 1},
        {"instance", instance_},
        {"sequence", sequence_},
        {"time_ms", system_.nowMs()},
        {"session", record.session},
        {"event", record.event},
        {"provenance", provenanceText(record.provenance)},
        {"fields", record.fields},
    };
    return app_json::write(object, {.keys = app_json::KeyOrder::Sorted, .escapeSlashes = true}) +
           "\n";
}

void AgentEventFiles::write(const AgentEventRecord& record, bool synchronize) {
    prepare();
    if (!writerLock_.valid()) {
        OpenFile lock = openFile(path(lockName), true);
        if (::flock(lock.descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
            fail("Another Ombrix instance owns event recording.");
        }
        writerLock_ = std::move(lock.descriptor);
    }

    // The number is taken before any check: a refused record leaves a gap, while a recovery or
    // rotation record takes the number back and the pending record the next one.
    ++sequence_;
    const std::string bytes = line(record);
    if (bytes.size() > maxLineBytes ||
        static_cast<std::uint64_t>(segmentLimit_) < bytes.size() + lineHeadroomBytes) {
        fail("Event exceeds its storage limit.");
    }

    OpenFile current = openFile(path(currentName), true);
    if (current.size > 0) {
        char last = 0;
        if (::pread(current.descriptor.get(), &last, 1, current.size - 1) != 1) {
            fail("Cannot inspect event tail.");
        }
        if (last != '\n') {
            recoverTail(std::move(current), record.session);
            write(record, synchronize);
            return;
        }
    }
    const std::int64_t size = current.size;
    current.descriptor.reset();

    if (segmentLimit_ < size + static_cast<std::int64_t>(bytes.size())) {
        rotate();
        write(record, synchronize);
        return;
    }
    append(bytes, synchronize);
}

void AgentEventFiles::recoverTail(OpenFile file, const std::string& session) {
    // A writer that died inside a line left bytes after the last line feed: keep every complete
    // line and cut the rest. A line is at most 8192 bytes, so its start lies in the last 8193.
    const std::int64_t window = std::min(file.size, tailWindowBytes);
    std::string tail(static_cast<std::size_t>(window), '\0');
    std::int64_t got = 0;
    while (got < window) {
        const ssize_t n = ::pread(file.descriptor.get(), tail.data() + got,
                                  static_cast<std::size_t>(window - got), file.size - window + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    if (got < window) fail("Cannot read incomplete event tail.");

    const std::size_t feed = tail.rfind('\n');
    const std::int64_t kept =
        feed == std::string::npos ? 0 : file.size - window + static_cast<std::int64_t>(feed) + 1;
    const bool truncated = ::ftruncate(file.descriptor.get(), kept) == 0;
    file.descriptor.reset();
    if (!truncated) fail("Cannot recover incomplete event tail.");

    // The recovery record takes the number the pending record had taken; that one takes the next.
    --sequence_;
    write({.event = "incomplete_record_dropped",
           .session = session,
           .provenance = AgentEventProvenance::Host,
           .fields = {{"dropped_bytes", file.size - kept}}},
          false);
}

void AgentEventFiles::rotate() {
    const std::string previous = path(previousName);
    if (exists(previous)) {
        // The older segment passes the same checks as any other before it may be removed.
        openFile(previous, false);
        if (::unlink(previous.c_str()) != 0) failSystem("Cannot remove older event segment", errno);
    }
    if (::rename(path(currentName).c_str(), previous.c_str()) != 0) {
        failSystem("Cannot rotate event segment", errno);
    }
    --sequence_;
    write({.event = "retention_rotated",
           .session = "host",
           .provenance = AgentEventProvenance::Host,
           .fields = {{"older_segments_may_be_missing", true}}},
          false);
}

void AgentEventFiles::append(const std::string& bytes, bool synchronize) {
    OpenFile file = openFile(path(currentName), true);
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n =
            ::write(file.descriptor.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failSystem("Cannot write event record", errno);
        written += static_cast<std::size_t>(n);
    }
    if (!synchronize) {
        closeChecked(std::move(file.descriptor), "Cannot close event file");
        return;
    }
    if (system_.synchronize(file.descriptor.get()) != 0) {
        failSystem("Cannot synchronize event file", errno);
    }
    closeChecked(std::move(file.descriptor), "Cannot close event file");
    synchronizeDirectory();
}

void AgentEventFiles::synchronizeDirectory() {
    // The file's own fsync does not make a newly created or renamed entry durable.
    pty::UniqueFd directory(
        ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) fail("Cannot open event directory for synchronization.");
    if (system_.synchronize(directory.get()) != 0) fail("Cannot synchronize event directory.");
}

std::string AgentEventFiles::read() {
    prepare();
    std::string bytes;
    for (const char* name : {previousName, currentName}) {
        const std::string file = path(name);
        if (!exists(file)) continue;
        OpenFile segment = openFile(file, false);
        // One byte more than the limit is asked for, so a segment that grew past it since the
        // check is noticed rather than cut.
        std::string contents;
        for (;;) {
            const std::size_t chunk = std::min<std::size_t>(
                static_cast<std::size_t>(segmentLimit_) - contents.size() + 1, readChunkBytes);
            const std::size_t start = contents.size();
            contents.resize(start + chunk);
            const ssize_t n = ::read(segment.descriptor.get(), contents.data() + start, chunk);
            if (n < 0 && errno == EINTR) {
                contents.resize(start);
                continue;
            }
            if (n < 0) failSystem("Cannot read event segment", errno);
            contents.resize(start + static_cast<std::size_t>(n));
            if (n == 0) break;
            if (contents.size() > static_cast<std::size_t>(segmentLimit_)) {
                fail("Event segment grew beyond its limit.");
            }
        }
        closeChecked(std::move(segment.descriptor), "Cannot close event segment");
        bytes += contents;
    }
    return bytes;
}

}  // namespace ombrix::app
