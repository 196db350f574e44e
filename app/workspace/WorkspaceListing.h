// One row of a workspace host's "list" reply, as the attach picker shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::app {

/// A workspace the host keeps. Decoded only; keys it does not know are ignored.
struct WorkspaceListing {
    std::string name;
    /// Some client is attached to it now.
    bool attached = false;
    /// Its shell has exited.
    bool exited = false;
    /// The approval instance (64 hexadecimal digits) of a workspace created with local
    /// approvals; nothing otherwise (absent or null).
    std::optional<std::string> approval_instance;

    bool operator==(const WorkspaceListing&) const = default;

    /// The rows of a "list" reply's data, a JSON array, in the order received. Throws
    /// `DecodingError` when the text is not an array of such objects, or one lacks a required
    /// key or holds a value of the wrong kind: the whole list fails.
    [[nodiscard]] static std::vector<WorkspaceListing> decodeList(std::string_view json);
};

}  // namespace ombrix::app
