// The clients a person trusts for this launch: a named client gets a token once, and its command
// requests are then approved without a sheet, within per-client limits. Only a verifier is kept,
// from which the token cannot be rebuilt; nothing is stored on disk, so trust ends with the app.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/AgentRequests.h"
#include "app/base/UUID.h"
#include "app/base/crypto.h"
#include "platform/random.h"

namespace ombrix::app {

/// Main thread only (no lock): enrolment, revocation and every check happen there.
class TrustedAgents {
public:
    /// An enrolled client (the id and the trimmed name); identified by `id`, equal when `id`
    /// and `name` are.
    using Client = AgentRequests::TrustedClient;

    /// A new client and the one copy of its token there will ever be.
    struct Enrolled {
        Client client;
        /// The id's canonical text, ".", and standard Base64 of 32 secret bytes: 81 characters.
        std::string token;
    };

    struct Enrollment {
        Client client;
        /// HMAC-SHA256 of `message(client.id)` keyed with the secret bytes.
        crypto::Digest verifier;
        /// Uptime seconds of the admissions of the last 60 seconds, oldest first.
        std::vector<double> recentRequests;
    };

    static constexpr std::size_t maxNameBytes = 48;
    static constexpr std::size_t maxClients = 16;
    static constexpr std::size_t maxRequestsPerWindow = 12;
    static constexpr double requestWindow = 60;
    static constexpr std::size_t tokenLength = 81;

    explicit TrustedAgents(random::Source random = random::system_source()) : random_(random) {}

    /// Enrols `name` (trimmed of spaces and tabs). Throws `OmbrixError` for a name that is empty
    /// or over 48 bytes, holds a control, line-break or format character, or matches an enrolled
    /// name ignoring case; when 16 clients are enrolled; and when no secure random bytes come.
    /// Nothing changes on failure.
    [[nodiscard]] Enrolled enroll(std::string_view name);

    /// The enrolled client whose token `token` is, or nothing (no reason is given). The check of
    /// the code runs in constant time.
    [[nodiscard]] std::optional<Client> authenticate(std::string_view token) const;

    /// Counts one admission of `client` at uptime `now` (seconds); false, counting nothing,
    /// when it is not enrolled or 12 admissions lie in the 60 seconds before.
    bool consumeRequest(const Client& client, double now);

    /// Whether `client` (same id and name) is still enrolled.
    [[nodiscard]] bool contains(const Client& client) const;

    /// Removes the client with `id`; its client when there was one.
    std::optional<Client> revoke(const UUID& id);

    /// The enrolled clients, by name in code-point order after NFC (case-sensitive).
    [[nodiscard]] std::vector<Client> clients() const;

    /// The bytes a verifier authenticates: the id's canonical (upper-case) text.
    [[nodiscard]] static std::string message(const UUID& id) { return id.uuidString(); }

private:
    std::map<UUID, Enrollment> enrollments_;
    random::Source random_;
};

}  // namespace ombrix::app
