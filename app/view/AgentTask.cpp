/*
 * Ties a stored task to a Git checkout on disk. checkoutMetadataDirectory follows Git's pointer
 * files from the worktree to its metadata directory and returns it only if they lead to the stored
 * repository; hasOriginalCheckout and recordingCheckoutIdentity start from that answer, then
 * compare or store the directory's device, inode and birth time. Paths are compared as strings
 * after resolvedPath, so the stored worktree and repository must already be in resolved form.
 * decode does not apply isValid; a caller does that before it uses the paths.
 */
#include "app/view/AgentTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "engine/common/utf8.h"
#include "platform/pty.h"

namespace ombrix::app {

namespace {

constexpr std::size_t pointerFileLimit = 8192;
constexpr std::size_t nameLimit = 255;
constexpr std::size_t pathLimit = 4096;

// Follows symbolic links; any failure of stat, such as a missing path or a denied one, counts as
// no directory.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isAbsolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

/// `path` as a directory relative to `base` (an absolute path stands by itself).
std::string relativeTo(const std::string& base, const std::string& path) {
    return isAbsolute(path) ? path : base + "/" + path;
}

/// "." and ".." removed from an absolute path, repeated and trailing "/" dropped; ".." at the
/// root stays at the root.
std::string standardized(std::string_view path) {
    // Purely textual, one component per round: "/a/./b//../c" collects a and b, drops b at "..",
    // adds c and gives "/a/c".
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string out;
    for (const std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

/// `text` without one final line break; a carriage return and line feed count as one.
std::string_view withoutFinalLineBreak(std::string_view text) {
    // This pair must be tested first: taking off the line feed alone would leave a carriage
    // return, which the later control check refuses.
    if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
    // Steps back over UTF-8 continuation bytes to the lead byte, so that a final scalar of several
    // bytes is decoded whole.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return text;
    --start;
    const utf8::Decoded last = utf8::decode(text.substr(start));
    if (last.valid && text::isLineBreak(last.code_point)) return text.substr(0, start);
    return text;
}

/// One of Git's small pointer files (a `.git` file, `commondir`, `gitdir`): a regular file of
/// 1 to 8192 bytes of UTF-8, one final line break removed, not empty and `safe`. Nothing for
/// anything else. Opened without blocking, so a FIFO in its place answers at once.
std::optional<std::string> gitPathFile(const std::string& path) {
    const pty::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return std::nullopt;
    const int fd = file.get();
    // The check is made on the open descriptor, so it describes the very file that is read even if
    // the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > pointerFileLimit) {
        return std::nullopt;
    }
    // One byte more than the limit, because the file may grow after fstat: reading 8193 bytes
    // shows that it is too long, and it is refused instead of cut off.
    std::string bytes(pointerFileLimit + 1, '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > pointerFileLimit) return std::nullopt;
    bytes.resize(used);
    if (!utf8::is_valid(bytes)) return std::nullopt;
    const std::string_view text = withoutFinalLineBreak(bytes);
    // A file that held just a line break is empty by now.
    if (text.empty() || !AgentTask::safe(text)) return std::nullopt;
    return std::string(text);
}

bool passesPathRule(std::string_view path) {
    return isAbsolute(path) && path.size() <= pathLimit && AgentTask::safe(path);
}

[[noreturn]] void throwCheckoutUnavailable() {
    throw OmbrixError("The task's Git checkout is unavailable.");
}

}  // namespace

std::optional<AgentTask::CheckoutIdentity> AgentTask::CheckoutIdentity::of(
    const std::string& path) {
    // Plain stat carries no birth time. statx reports in stx_mask which fields it filled, so the
    // type and the birth time are used only when their bits are set.
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &stx) != 0 ||
        (stx.stx_mask & STATX_TYPE) == 0 || !S_ISDIR(stx.stx_mode)) {
        return std::nullopt;
    }
    CheckoutIdentity identity;
    identity.device = static_cast<std::int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    identity.inode = stx.stx_ino;
    if (stx.stx_mask & STATX_BTIME) {
        identity.birthSeconds = stx.stx_btime.tv_sec;
        identity.birthNanoseconds = stx.stx_btime.tv_nsec;
    }
    return identity;
}

// Writes all four numbers even when the birth time is 0, because decode requires every key.
app_json::Value AgentTask::CheckoutIdentity::json() const {
    app_json::Value value = app_json::Value::object();
    value["device"] = device;
    value["inode"] = inode;
    value["birthSeconds"] = birthSeconds;
    value["birthNanoseconds"] = birthNanoseconds;
    return value;
}

AgentTask::CheckoutIdentity AgentTask::CheckoutIdentity::decode(const app_json::Value& value) {
    CheckoutIdentity identity;
    identity.device = app_json::member<std::int64_t>(value, "device");
    identity.inode = app_json::member<std::uint64_t>(value, "inode");
    identity.birthSeconds = app_json::member<std::int64_t>(value, "birthSeconds");
    identity.birthNanoseconds = app_json::member<std::int64_t>(value, "birthNanoseconds");
    return identity;
}

bool AgentTask::safe(std::string_view text) {
    return !text::containsControl(text);
}

bool AgentTask::isObjectID(std::string_view text) noexcept {
    if (text.size() != 40 && text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string AgentTask::resolvedPath(std::string_view path) {
    if (!isAbsolute(path)) return std::string(path);
    // The longest prefix that exists (at component boundaries) gets its links resolved; what
    // does not exist yet is kept as written.
    std::string prefix(path);
    // Each round moves the last component of `prefix` to the front of `rest`. With "/link"
    // pointing to "/data/repo" and no "new" in it, "/link/new/x" fails twice, `rest` becomes
    // "new/x", then "/link" resolves and the result is "/data/repo/new/x".
    std::string rest;
    for (;;) {
        // Any failure of realpath, a denied directory included, is treated like a missing path and
        // the next shorter prefix is tried. The buffer comes from malloc and must be freed here.
        if (char* real = ::realpath(prefix.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            // A prefix that resolves to "/" gives a doubled slash here, which standardized
            // removes.
            if (!rest.empty()) resolved += "/" + rest;
            return standardized(resolved);
        }
        const std::size_t slash = prefix.find_last_of('/');
        // A slash at 0 means that one component is left, as in "/missing". The loop ends without
        // trying the root, and no link has been resolved in the result.
        if (slash == 0 || slash == std::string::npos) {
            // Even "/" could not be resolved: keep the path as written.
            return standardized(path);
        }
        const std::string last = prefix.substr(slash + 1);
        rest = rest.empty() ? last : last + "/" + rest;
        prefix.resize(slash);
    }
}

// Looks at the text alone and never at the disk, so a valid task may have no checkout left. It
// also does not test that the paths are resolved.
bool AgentTask::isValid() const {
    return !name.empty() && name.size() <= nameLimit && safe(name) && passesPathRule(worktree) &&
           passesPathRule(repository) && isObjectID(baseCommit);
}

bool AgentTask::containsDirectory(std::string_view directory) const {
    // resolvedPath would return a relative path unchanged, and it could not be placed under the
    // worktree.
    if (!isAbsolute(directory)) return false;
    const std::string resolved = resolvedPath(directory);
    // The byte after the prefix must be a slash: for the worktree "/w/app", "/w/app/src" is inside
    // but "/w/app2" is not. The size test keeps that index in range.
    return resolved == worktree ||
           (resolved.size() > worktree.size() && resolved.starts_with(worktree) &&
            resolved[worktree.size()] == '/');
}

// Accepts three layouts: a `.git` directory, a `.git` file whose target has a `commondir` file (a
// linked worktree), and a `.git` file whose target is itself the repository. In each the resolved
// common directory must equal `repository`; any doubt gives nothing.
std::optional<std::string> AgentTask::checkoutMetadataDirectory() const {
    const std::string gitEntry = worktree + "/.git";
    if (isDirectory(gitEntry)) {
        if (resolvedPath(gitEntry) == repository) return gitEntry;
        return std::nullopt;
    }
    const std::optional<std::string> pointer = gitPathFile(gitEntry);
    constexpr std::string_view prefix = "gitdir: ";
    // An empty path after the prefix would join to the worktree itself, so it is refused here.
    if (!pointer || !pointer->starts_with(prefix) || pointer->size() == prefix.size()) {
        return std::nullopt;
    }
    // Each relative path counts from the directory that holds its pointer file: this one from the
    // worktree, those in `commondir` and `gitdir` from the metadata directory. With metadata
    // "/r/.git/worktrees/t", a `commondir` of "../.." leads to "/r/.git".
    const std::string metadata = relativeTo(worktree, pointer->substr(prefix.size()));
    if (!isDirectory(metadata)) return std::nullopt;

    const std::string commonFile = metadata + "/commondir";
    if (const std::optional<std::string> common = gitPathFile(commonFile)) {
        const std::string commonDirectory = relativeTo(metadata, *common);
        if (!isDirectory(commonDirectory) || resolvedPath(commonDirectory) != repository) {
            return std::nullopt;
        }
        // Git's back pointer of a linked worktree must name this worktree's `.git`, not that of
        // a copy or of another worktree.
        const std::optional<std::string> back = gitPathFile(metadata + "/gitdir");
        if (!back || resolvedPath(relativeTo(metadata, *back)) != resolvedPath(gitEntry)) {
            return std::nullopt;
        }
        return metadata;
    }
    // gitPathFile gives nothing both for a missing file and for one it refuses. lstat tells them
    // apart: if any entry exists, even a dangling link, the checkout is refused instead of being
    // taken for one without `commondir`.
    struct stat st {};
    if (::lstat(commonFile.c_str(), &st) == 0) return std::nullopt;
    if (resolvedPath(metadata) != repository) return std::nullopt;
    return metadata;
}

bool AgentTask::hasOriginalCheckout() const {
    const std::optional<std::string> metadata = checkoutMetadataDirectory();
    if (!metadata) return false;
    // With no recorded identity, the path checks alone decide.
    if (!checkoutIdentity) return true;
    // The directory can vanish after it was found; the identity is then empty and the answer
    // false.
    const std::optional<CheckoutIdentity> now = CheckoutIdentity::of(*metadata);
    return now && *now == *checkoutIdentity;
}

// The task itself stays unchanged. Calling this again on a task that already has an identity
// replaces it, so a later comparison is with the newer directory.
AgentTask AgentTask::recordingCheckoutIdentity() const {
    const std::optional<std::string> metadata = checkoutMetadataDirectory();
    if (!metadata) throwCheckoutUnavailable();
    const std::optional<CheckoutIdentity> identity = CheckoutIdentity::of(*metadata);
    if (!identity) throwCheckoutUnavailable();
    AgentTask task = *this;
    task.checkoutIdentity = identity;
    return task;
}

app_json::Value AgentTask::json() const {
    app_json::Value value = app_json::Value::object();
    value["id"] = id.uuidString();
    value["name"] = name;
    value["worktree"] = worktree;
    value["repository"] = repository;
    value["baseCommit"] = baseCommit;
    // Absent values are left out, not written as null.
    if (agentID) value["agentID"] = *agentID;
    if (checkoutIdentity) value["checkoutIdentity"] = checkoutIdentity->json();
    return value;
}

AgentTask AgentTask::decode(const app_json::Value& value) {
    const std::optional<UUID> id = UUID::parse(app_json::member<std::string>(value, "id"));
    if (!id) throw DecodingError("The value for the key \"id\" is not a UUID.");
    AgentTask task;
    task.id = *id;
    task.name = app_json::member<std::string>(value, "name");
    task.worktree = app_json::member<std::string>(value, "worktree");
    task.repository = app_json::member<std::string>(value, "repository");
    task.baseCommit = app_json::member<std::string>(value, "baseCommit");
    task.agentID = app_json::optionalMember<std::string>(value, "agentID");
    // A malformed identity throws. Dropping it would leave a task without one, for which
    // hasOriginalCheckout skips the comparison.
    if (const auto identity =
            app_json::optionalMember<app_json::Value>(value, "checkoutIdentity")) {
        task.checkoutIdentity = CheckoutIdentity::decode(*identity);
    }
    return task;
}

}  // namespace ombrix::app
