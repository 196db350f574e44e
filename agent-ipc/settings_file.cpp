#include "agent-ipc/settings_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/installer_support.h"

namespace ombrix::agent_ipc {

namespace fs = std::filesystem;
using detail::fail;
using detail::failErrno;

namespace {

constexpr mode_t newFileMode = 0600;

// "Nothing exists there" for stat: the errors that mean the path names no item, as opposed to
// one we may not look at.
bool isAbsentError(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads a whole regular file. Anything else (a directory, a FIFO that would block the caller
// forever, a device) is refused before a byte is read.
std::string readFile(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) failErrno("Could not read", path, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) failErrno("Could not read", path, errno);
    if (!S_ISREG(status.st_mode)) {
        fail(path.string() + " is not a regular file; it was left unchanged.");
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno("Could not read", path, errno);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno("Could not write", path, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the replacement keeps of the file it replaces.
struct Attributes {
    mode_t mode = newFileMode;
    // The existing file's owner: an installer run with more rights than the user (sudo) must
    // not hand the user's settings to itself.
    std::optional<std::pair<uid_t, gid_t>> owner;
};

// A temporary file beside `target`, already carrying the attributes, holding `bytes` on disk.
// The caller renames or links it into place; on any failure it is removed again.
class TemporaryFile {
public:
    TemporaryFile(const fs::path& target, std::string_view bytes, const Attributes& attributes) {
        std::string pattern =
            (target.parent_path() /
             std::string(".").append(target.filename().string()).append(".ombrix-XXXXXX"))
                .string();
        Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (fd.get() < 0) failErrno("Could not write", target, errno);
        path_ = pattern;
        // The mode is set before any byte is written, so the content is never more open than
        // the file it replaces, not even for a moment.
        if (attributes.owner) {
            auto [uid, gid] = *attributes.owner;
            if ((uid != ::geteuid() || gid != ::getegid()) && ::fchown(fd.get(), uid, gid) != 0) {
                failErrno("Could not keep the owner of", target, errno);
            }
        }
        if (::fchmod(fd.get(), attributes.mode) != 0) {
            failErrno("Could not set the permissions of", target, errno);
        }
        writeAll(fd.get(), bytes, target);
        if (::fsync(fd.get()) != 0) failErrno("Could not write", target, errno);
        if (::close(fd.release()) != 0) failErrno("Could not write", target, errno);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    void committed() { path_.clear(); }

private:
    fs::path path_;
};

void replaceAtomically(const fs::path& target, std::string_view bytes,
                       const Attributes& attributes) {
    TemporaryFile temporary(target, bytes, attributes);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        failErrno("Could not write", target, errno);
    }
    temporary.committed();
}

// The backup is complete or absent: it is written beside itself and linked into place, which
// also never replaces a backup that appeared in the meantime.
void writeBackup(const fs::path& backup, std::string_view bytes, const Attributes& attributes) {
    TemporaryFile temporary(backup, bytes, attributes);
    if (::link(temporary.path().c_str(), backup.c_str()) == 0 || errno == EEXIST) return;
    int error = errno;
    if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, backup.c_str(),
                    RENAME_NOREPLACE) == 0) {
        temporary.committed();
        return;
    }
    if (errno == EEXIST) return;
    failErrno("Could not write", backup, error);
}

void makeBackupOnce(const fs::path& path, const fs::path& target, const Attributes& attributes) {
    fs::path backup = path;
    backup += SettingsFile::backupSuffix;
    struct stat status {};
    // Anything at the backup path, even a link to nothing, counts as the backup: writing through
    // a dangling link would put a copy of the settings wherever it points.
    if (::lstat(backup.c_str(), &status) == 0) return;
    if (!isAbsentError(errno)) failErrno("Could not write", backup, errno);
    writeBackup(backup, readFile(target), attributes);
}

void saveBytes(std::string_view bytes, const fs::path& path) {
    fs::path target = SettingsFile::resolved(path);
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) failErrno("Could not create the directory", target.parent_path(), error.value());

    Attributes attributes;
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        attributes.mode = status.st_mode & 0777;
        attributes.owner = {status.st_uid, status.st_gid};
        makeBackupOnce(path, target, attributes);
    } else if (!isAbsentError(errno)) {
        failErrno("Could not read", target, errno);
    }
    replaceAtomically(target, bytes, attributes);
}

// Whether something exists at `path` when links are followed.
bool existsFollowed(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return true;
    if (isAbsentError(errno)) return false;
    failErrno("Could not read", path, errno);
}

std::string readerMessage(const nlohmann::json::exception& error) {
    // The reader's own text, without its "[json.exception.…] " tag.
    std::string message = error.what();
    if (message.starts_with("[json.exception.")) {
        std::size_t end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

std::optional<long double> numeric(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0L : 0.0L;
    if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
    if (value.is_number_float()) return static_cast<long double>(value.get<double>());
    return std::nullopt;
}

bool integersEqual(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const nlohmann::json& u = a.is_number_unsigned() ? a : b;
        const nlohmann::json& s = a.is_number_unsigned() ? b : a;
        std::int64_t value = s.get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
}

}  // namespace

void detail::replaceFileAtomically(const fs::path& target, std::string_view bytes, unsigned mode) {
    replaceAtomically(target, bytes, Attributes{static_cast<mode_t>(mode), std::nullopt});
}

fs::path SettingsFile::resolved(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) &&
        ::stat(path.c_str(), &status) != 0 && isAbsentError(errno)) {
        fail(path.string() + " is a symbolic link to a missing file; it was left unchanged.");
    }
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) failErrno("Could not resolve", path, error.value());
    fs::path location = fs::weakly_canonical(absolute, error);
    if (error) failErrno("Could not resolve", path, error.value());
    return location;
}

nlohmann::json SettingsFile::load(const fs::path& path) {
    resolved(path);
    if (!existsFollowed(path)) return nlohmann::json::object();
    std::string bytes = readFile(path);
    if (bytes.empty()) return nlohmann::json::object();
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(bytes, nullptr, true, false);
    } catch (const nlohmann::json::exception& error) {
        fail(path.string() + " is not valid JSON (" + readerMessage(error) +
             "); it was left unchanged.");
    }
    if (!value.is_object() && !value.is_array()) {
        fail(path.string() +
             " is not valid JSON (its top level must be an object or an array); it was left "
             "unchanged.");
    }
    if (!value.is_object()) fail(path.string() + " is not a JSON object; it was left unchanged.");
    return value;
}

std::string SettingsFile::serialized(const nlohmann::json& object) {
    try {
        // nlohmann's objects keep their keys sorted and it never escapes "/".
        return object.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const nlohmann::json::exception& error) {
        fail("The settings could not be written as JSON (" + readerMessage(error) + ").");
    }
}

void SettingsFile::save(const nlohmann::json& object, const fs::path& path) {
    saveBytes(serialized(object), path);
}

std::string TextSettingsFile::load(const fs::path& path) {
    SettingsFile::resolved(path);
    if (!existsFollowed(path)) return {};
    std::string text = readFile(path);
    if (!detail::decodeUTF8(text)) {
        fail(path.string() + " is not valid UTF-8 text; it was left unchanged.");
    }
    return text;
}

void TextSettingsFile::save(std::string_view text, const fs::path& path) {
    saveBytes(text, path);
}

bool jsonEqual(const nlohmann::json& a, const nlohmann::json& b) {
    std::optional<long double> x = numeric(a);
    std::optional<long double> y = numeric(b);
    if (x || y) {
        if (!x || !y) return false;
        // Integers are compared exactly (a long double may not hold every 64-bit value, and a
        // signed and an unsigned one must not meet through a cast).
        if (a.is_number_integer() && b.is_number_integer()) return integersEqual(a, b);
        return *x == *y;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!jsonEqual(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !jsonEqual(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace ombrix::agent_ipc
