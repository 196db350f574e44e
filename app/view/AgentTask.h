// An agent task: a Git worktree with a branch of its own made for one run of an agent CLI, the
// rule by which a stored task is accepted, and the checks that tie a stored task to the checkout
// on disk now. Values only; the checks read the file system and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/UUID.h"
#include "app/base/app_json.h"

namespace ombrix::app {

struct AgentTask {
    /// The identity of one directory as the file system reports it after following symbolic
    /// links. A directory removed and made again at the same path gets a new inode or birth time.
    struct CheckoutIdentity {
        std::int64_t device = 0;
        std::uint64_t inode = 0;
        /// The birth time; both parts are 0 where the file system records none, so that the
        /// identity then rests on device and inode.
        std::int64_t birthSeconds = 0;
        std::int64_t birthNanoseconds = 0;

        /// The identity of the directory at `path`; nothing when its status cannot be read or it
        /// is not a directory.
        [[nodiscard]] static std::optional<CheckoutIdentity> of(const std::string& path);

        [[nodiscard]] app_json::Value json() const;
        /// Throws `DecodingError` for a missing key, a wrong type or a value out of range.
        [[nodiscard]] static CheckoutIdentity decode(const app_json::Value& value);

        friend bool operator==(const CheckoutIdentity&, const CheckoutIdentity&) = default;
    };

    UUID id{UUID::Bytes{}};
    /// The new branch's name, or for an adopted worktree its branch (its folder name when the
    /// head is detached).
    std::string name;
    /// Absolute, resolved path of the worktree root.
    std::string worktree;
    /// Absolute, resolved path of the repository's common Git directory.
    std::string repository;
    /// Full object id of the commit the task started from.
    std::string baseCommit;
    /// The agent CLI chosen for the task, a key of `agentNames()`.
    std::optional<std::string> agentID;
    /// The identity of the task's Git metadata directory when the task was made.
    std::optional<CheckoutIdentity> checkoutIdentity;

    /// True when no scalar of `text` is a control or format character (tab and line feed count).
    [[nodiscard]] static bool safe(std::string_view text);
    /// True for exactly 40 or 64 lower-case hexadecimal digits.
    [[nodiscard]] static bool isObjectID(std::string_view text) noexcept;

    /// An absolute `path` resolved: the longest prefix that exists with its symbolic links
    /// resolved, the rest standardised ("." and ".." removed, no trailing "/"). A relative path is
    /// returned as given, so that it never equals a resolved one. Resolved paths compare byte for
    /// byte.
    [[nodiscard]] static std::string resolvedPath(std::string_view path);

    /// The stored-task rule: a name of 1 to 255 bytes, absolute paths of at most 4096 bytes, all
    /// `safe`, and an object id. `id`, `agentID` and `checkoutIdentity` are not examined.
    [[nodiscard]] bool isValid() const;

    /// True when the absolute `directory`, resolved, is the worktree or lies below it.
    [[nodiscard]] bool containsDirectory(std::string_view directory) const;

    /// The task's Git metadata directory when it is found and provably belongs to `repository`:
    /// `<worktree>/.git` of a main checkout, else the directory its `.git` file points to, whose
    /// back pointer must name this worktree's `.git`.
    [[nodiscard]] std::optional<std::string> checkoutMetadataDirectory() const;

    /// True when the metadata directory is found and, when an identity was recorded, still has
    /// it.
    [[nodiscard]] bool hasOriginalCheckout() const;

    /// A copy with `checkoutIdentity` taken from the metadata directory now. Throws
    /// `OmbrixError` "The task's Git checkout is unavailable." when it cannot be found or read.
    [[nodiscard]] AgentTask recordingCheckoutIdentity() const;

    /// The JSON form of saved layouts: "id" (upper case), "name", "worktree", "repository",
    /// "baseCommit", and "agentID" and "checkoutIdentity" when present.
    [[nodiscard]] app_json::Value json() const;
    /// Reads the JSON form; "agentID" and "checkoutIdentity" may be missing or null, the id may
    /// be in either case. Checks nothing else (callers test `isValid`). Throws `DecodingError`.
    [[nodiscard]] static AgentTask decode(const app_json::Value& value);

    friend bool operator==(const AgentTask&, const AgentTask&) = default;
};

}  // namespace ombrix::app
