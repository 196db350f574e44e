/*
 * Keeps the approval list in the user defaults and holds no copy in memory. Every query and every
 * save starts by reading the stored value through `fingerprints()`, so all of them apply the same
 * validity rule.
 */
#include "app/agent/SavedAgentApprovals.h"

#include <algorithm>
#include <optional>

#include "app/base/app_json.h"
#include "app/bridge/OmbrixError.h"
#include "app/support/NotificationCenter.h"
#include "app/support/UserDefaults.h"

namespace ombrix::app {

std::vector<std::string> SavedAgentApprovals::fingerprints() const {
    const std::optional<app_json::Value> stored = defaults_.json(key);
    if (!stored || !stored->is_array() || stored->size() > capacity) return {};
    std::vector<std::string> list;
    list.reserve(stored->size());
    for (const app_json::Value& entry : *stored) {
        // One bad element rejects the whole list, including the entries already collected.
        if (!entry.is_string()) return {};
        list.push_back(entry.get<std::string>());
    }
    return list;
}

int SavedAgentApprovals::count() const {
    return static_cast<int>(fingerprints().size());
}

bool SavedAgentApprovals::contains(std::string_view fingerprint) const {
    const std::vector<std::string> list = fingerprints();
    return std::find(list.begin(), list.end(), fingerprint) != list.end();
}

void SavedAgentApprovals::save(const std::string& fingerprint) {
    std::vector<std::string> list = fingerprints();
    // Checked before the capacity, so saving a known fingerprint returns quietly even when all 256
    // places are taken.
    if (std::find(list.begin(), list.end(), fingerprint) != list.end()) return;
    if (list.size() >= capacity) {
        throw OmbrixError("Saved Bash approvals are full. Clear them in Settings → Agents.");
    }
    list.push_back(fingerprint);
    defaults_.setJSON(key, app_json::Value(list));
    // Posted after the write, so an observer that reads the list sees the new entry, and a write
    // that throws posts nothing.
    NotificationCenter::defaultCenter().post(changed);
}

void SavedAgentApprovals::clear() {
    defaults_.remove(key);
    NotificationCenter::defaultCenter().post(changed);
}

}  // namespace ombrix::app
