/*
 * Starts from an empty object, so a record without a client or an approval gives an empty object
 * rather than null.
 */
#include "app/agent/AgentRequestRecord.h"

namespace ombrix::app {

app_json::Value AgentRequestRecord::approvalFields() const {
    app_json::Value fields = app_json::Value::object();
    if (client) fields["trusted_client"] = client->name;
    if (approval) fields["approval"] = *approval;
    if (approvalDecision) fields["approval_decision"] = *approvalDecision;
    return fields;
}

}  // namespace ombrix::app
