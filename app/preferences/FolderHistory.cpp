/*
 * Works out where the command history lives and empties that file in place. Clearing goes from the
 * folder to the file's name, then the lock, and only then the file itself, and each step relies on
 * the checks before it. Names are looked up relative to the open folder descriptor, so renaming
 * the folder midway cannot redirect them. A failure throws, and unwinding closes whatever was
 * opened.
 */
#include "app/preferences/FolderHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "agent-ipc/paths.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

namespace {

constexpr std::size_t maxPathBytes = 4096;

/// A descriptor closed when the scope ends, so every failure path closes what it opened.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor number twice, perhaps after it had been reused for
    // another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

/// A regular file owned by the user, mode exactly 0600, one link: nobody else can read it,
/// and no other name reaches it.
bool isPrivateFile(const struct stat& info) {
    // The mask 07777 takes in the set-id and sticky bits, so 04600 is refused as well as 0640.
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600 &&
           info.st_nlink == 1;
}

[[noreturn]] void fail(const char* sentence) {
    throw OmbrixError(sentence);
}

}  // namespace

std::string folderHistoryFile() {
    const char* chosen = std::getenv("OMBRIX_FOLDER_HISTORY_FILE");
    // Unset and empty are treated alike, which also guarantees that front() below has a character
    // to read.
    if (chosen == nullptr || chosen[0] == '\0')
        return agent_ipc::paths::ombrixDataDirectory() + "/folder-history";
    const std::string_view path(chosen);
    if (path.front() != '/' || path.size() > maxPathBytes)
        fail("Command history must use a bounded absolute path.");
    return std::string(path);
}

void clearFolderHistory(const std::optional<std::string>& file) {
    const std::string path = file ? *file : folderHistoryFile();
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b".
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string lockName = name + ".lock";

    Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT) return;
        fail("Cannot safely open the command history directory.");
    }
    struct stat folderInfo {};
    // 0022 is the write bit for group and others: 0755 passes, 0775 is refused.
    if (::fstat(folder.get(), &folderInfo) != 0 || folderInfo.st_uid != ::geteuid() ||
        (folderInfo.st_mode & 0022) != 0) {
        fail("Command history directory must be owned by you and not writable by others.");
    }

    struct stat named {};
    // Comes before the lock is opened, so a missing history returns without leaving a lock file
    // behind.
    if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail("Cannot inspect command history.");
    }
    if (!isPrivateFile(named))
        fail("Command history must be a private regular file without links.");

    // Opened for writing because a write lock needs it. O_NONBLOCK keeps the open from hanging if
    // the name is a FIFO.
    Descriptor lock(::openat(folder.get(), lockName.c_str(),
                             O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                             0600));
    if (!lock.valid()) fail("Cannot safely open the command history lock.");
    struct stat lockInfo {};
    if (::fstat(lock.get(), &lockInfo) != 0 || !isPrivateFile(lockInfo))
        fail("Command history lock must be a private regular file without links.");

    // The zsh integration appends under the same whole-file write lock; never wait for it.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    // Start and length stay zero from the initialiser, and a length of zero reaches the end of the
    // file however far it grows.
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock.get(), F_SETLK, &whole) != 0)
        fail("Command history is busy. Try clearing it again.");

    // Opened without O_TRUNC, since the checks below must pass before any content is lost.
    Descriptor history(::openat(folder.get(), name.c_str(),
                                O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!history.valid()) fail("Cannot safely open command history.");
    // The name may have been pointed at another file since it was inspected.
    struct stat opened {};
    struct stat again {};
    if (::fstat(history.get(), &opened) != 0 || !isPrivateFile(opened) ||
        ::fstatat(folder.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        again.st_dev != opened.st_dev || again.st_ino != opened.st_ino) {
        fail("Command history changed while clearing it.");
    }
    // Truncating keeps the same inode, owner and mode. The lock is still held here, as its
    // descriptor closes only on return, after the history's.
    if (::ftruncate(history.get(), 0) != 0) fail("Cannot clear command history.");
}

}  // namespace ombrix::app
