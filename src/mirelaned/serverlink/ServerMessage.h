#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/smp/SMPQueuePair.h"

namespace mirelane {

// One message the product's server pushes over the WebSocket. Only ever
// decoded, never encoded. "type" is required; every other member may be
// absent or null, and a member of the wrong JSON type fails the whole
// message. Keys are snake_case and matched exactly. The coding reads the
// members in a fixed order (type, id, command, parent_public_key,
// parent_public_keys, smp_queue_pair, requested_by, the names, device_key,
// kid_id, policy_version), which decides whose error is reported when several
// are bad.
struct ServerMessage {
    std::string type;
    std::optional<std::string> id;
    // Standard base64 of the UTF-8 JSON of one MLCommand.
    std::optional<std::string> command;
    std::optional<std::string> parentPublicKey;
    std::optional<SMPQueuePair> smpQueuePair;
    std::optional<std::vector<std::string>> parentPublicKeys;
    std::optional<std::string> deviceKey;
    std::optional<std::string> kidId;
    std::optional<std::int64_t> policyVersion;
    std::optional<std::string> requestedBy;
    std::optional<std::string> parentDisplayName;
    std::optional<std::string> parentAvatarEmoji;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarEmoji;
};
MIRELANE_DECLARE_CODABLE(ServerMessage);

}  // namespace mirelane
