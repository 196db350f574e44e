// The saved "Always Allow" answers to agents' permission prompts: a bounded list of approval
// fingerprints in the user defaults, the rule every reader applies to it, adding one, clearing it,
// and the notification that tells the settings pane to refresh.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::app {

class UserDefaults;

/// Used on the main thread only. Holds a reference to the defaults, which must outlive it.
class SavedAgentApprovals {
public:
    /// The user-defaults key; its value is the JSON text of an array of fingerprints, oldest first.
    static constexpr const char* key = "savedAgentApprovals.v1";
    /// Posted on the default notification centre, with nothing attached, after each change.
    static constexpr const char* changed = "OmbrixSavedAgentApprovalsChanged";
    /// The most fingerprints the list holds; a stored list with more reads as empty.
    static constexpr std::size_t capacity = 256;

    explicit SavedAgentApprovals(UserDefaults& defaults) : defaults_(defaults) {}

    /// The stored fingerprints under the reading rule: anything but a JSON array of at most 256
    /// strings (no value, text that is not JSON, a string, a number, an element that is not a
    /// string, 257 entries) reads as the empty list.
    [[nodiscard]] std::vector<std::string> fingerprints() const;

    /// The number of fingerprints under the reading rule, 0 to 256.
    [[nodiscard]] int count() const;

    /// Whether the list holds `fingerprint` exactly.
    [[nodiscard]] bool contains(std::string_view fingerprint) const;

    /// Appends `fingerprint` and posts `changed`. A fingerprint already stored changes nothing
    /// and posts nothing. Throws OmbrixError when the list is full, and the defaults' error when
    /// the list cannot be saved; either leaves the list as it was.
    void save(const std::string& fingerprint);

    /// Removes the list and posts `changed`.
    void clear();

private:
    UserDefaults& defaults_;
};

}  // namespace ombrix::app
