/*
 * Enrolment draws a random secret and id, hands both out once as a token, and stores an HMAC of
 * the id's text keyed with the secret. Authentication takes a token apart, finds the entry by its
 * id and checks the HMAC with the key the token carries. The same map entry holds the client's
 * recent admissions, so revoking a client drops its verifier and its request count together.
 */
#include "app/agent/TrustedAgents.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "engine/common/base64.h"

namespace ombrix::app {
namespace {

using Secret = std::array<std::uint8_t, 32>;

/// Overwrites secret bytes in a way the compiler may not drop.
template <class Bytes>
void wipe(Bytes& bytes) {
    ::explicit_bzero(bytes.data(), bytes.size());
}

// The two separators are searched for by hand because Unicode classes U+2028 and U+2029 as
// separators, not as control characters.
bool holdsControlOrLineBreak(std::string_view name) {
    return text::containsControl(name) || name.find("\u2028") != std::string_view::npos ||
           name.find("\u2029") != std::string_view::npos;
}

}  // namespace

// The checks come before any random bytes are drawn and the map is written last, so a throw on the
// way leaves the enrolments as they were.
TrustedAgents::Enrolled TrustedAgents::enroll(std::string_view typed) {
    const std::string_view name = text::trimmingWhiteSpace(typed);
    // The name as typed: a tab at either end is refused although trimming would drop it.
    if (name.empty() || name.size() > maxNameBytes || holdsControlOrLineBreak(typed))
        throw OmbrixError("Enter a client name of 1 to 48 UTF-8 bytes on one line.");
    for (const auto& [id, enrollment] : enrollments_) {
        if (text::equalsIgnoringCase(enrollment.client.name, name)) {
            throw OmbrixError(
                "A trusted agent already uses that name. Revoke it before issuing a replacement "
                "token.");
        }
    }
    if (enrollments_.size() >= maxClients) {
        throw OmbrixError("This launch can trust up to " + std::to_string(maxClients) +
                          " clients.");
    }

    Secret secret{};
    std::optional<UUID> id;
    // A failed fill and a throwing UUID both leave `id` empty, so one path below wipes the secret
    // and reports either failure.
    if (random::fill(secret, random_)) {
        try {
            id = UUID::random(random_);
        } catch (const Error&) {
        }
    }
    if (!id) {
        wipe(secret);
        throw OmbrixError("Could not generate a trusted agent token.");
    }
    Client client{*id, std::string(name)};
    const std::string text = message(client.id);
    // The verifier and the token both need the raw secret, so the wipe has to come after them.
    Enrollment enrollment{client, crypto::hmacSHA256(secret, crypto::bytesOf(text)), {}};
    // 36 characters of id, the dot and 44 of padded Base64 for 32 bytes make the 81 of
    // `tokenLength`.
    std::string token = text + "." + base64::encode(secret);
    wipe(secret);
    enrollments_.insert_or_assign(client.id, std::move(enrollment));
    return {std::move(client), std::move(token)};
}

std::optional<TrustedAgents::Client> TrustedAgents::authenticate(std::string_view token) const {
    if (token.size() != tokenLength) return std::nullopt;
    const std::size_t dot = token.find('.');
    // Exactly one dot is accepted.
    if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos)
        return std::nullopt;
    const std::optional<UUID> id = UUID::parse(token.substr(0, dot));
    if (!id) return std::nullopt;
    const auto found = enrollments_.find(*id);
    if (found == enrollments_.end()) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> key =
        base64::decode(token.substr(dot + 1), base64::Padding::Required);
    if (!key) return std::nullopt;
    // The size is tested first because 44 Base64 characters can also decode to 31 or 33 bytes,
    // depending on the padding.
    const bool valid =
        key->size() == Secret{}.size() &&
        crypto::isValidHMAC(found->second.verifier, *key, crypto::bytesOf(message(*id)));
    // Wiped before the verdict is acted on, so a rejected key is cleared as well.
    wipe(*key);
    if (!valid) return std::nullopt;
    return found->second.client;
}

bool TrustedAgents::consumeRequest(const Client& client, double now) {
    const auto found = enrollments_.find(client.id);
    if (found == enrollments_.end()) return false;
    std::vector<double> recent;
    for (const double admitted : found->second.recentRequests) {
        // An admission exactly 60 s old has left the window: at 100, one made at 40 gives 60 < 60,
        // which is false.
        if (now - admitted < requestWindow) recent.push_back(admitted);
    }
    // A refusal returns before anything is stored, so repeated refused attempts do not lengthen
    // the wait.
    if (recent.size() >= maxRequestsPerWindow) return false;
    recent.push_back(now);
    found->second.recentRequests = std::move(recent);
    return true;
}

bool TrustedAgents::contains(const Client& client) const {
    const auto found = enrollments_.find(client.id);
    return found != enrollments_.end() && found->second.client == client;
}

std::optional<TrustedAgents::Client> TrustedAgents::revoke(const UUID& id) {
    const auto found = enrollments_.find(id);
    if (found == enrollments_.end()) return std::nullopt;
    // Moved out first, since erasing the entry destroys its client.
    Client client = std::move(found->second.client);
    enrollments_.erase(found);
    return client;
}

// The normalised names serve as sort keys only and the clients keep their own spelling; equal keys
// stay in the map's id order.
std::vector<TrustedAgents::Client> TrustedAgents::clients() const {
    std::vector<std::pair<std::string, Client>> keyed;
    for (const auto& [id, enrollment] : enrollments_)
        keyed.emplace_back(text::nfc(enrollment.client.name), enrollment.client);
    // UTF-8 byte order is code-point order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Client> sorted;
    for (auto& [key, client] : keyed) sorted.push_back(std::move(client));
    return sorted;
}

}  // namespace ombrix::app
