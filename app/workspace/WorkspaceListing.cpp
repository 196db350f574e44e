/*
 * Decodes the JSON array of a "list" reply into typed rows; the first element that does not fit
 * throws out of the loop, so no partial list is returned.
 */
#include "app/workspace/WorkspaceListing.h"

#include "app/base/app_json.h"

namespace ombrix::app {

std::vector<WorkspaceListing> WorkspaceListing::decodeList(std::string_view json) {
    const app_json::Value parsed = app_json::parse(json);
    if (!parsed.is_array()) throw DecodingError("The workspace list is not an array.");
    std::vector<WorkspaceListing> rows;
    rows.reserve(parsed.size());
    for (const app_json::Value& item : parsed) {
        WorkspaceListing row;
        row.name = app_json::member<std::string>(item, "name");
        row.attached = app_json::member<bool>(item, "attached");
        row.exited = app_json::member<bool>(item, "exited");
        // An absent or null key leaves this empty, while the three members above must be present.
        row.approval_instance = app_json::optionalMember<std::string>(item, "approval_instance");
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace ombrix::app
