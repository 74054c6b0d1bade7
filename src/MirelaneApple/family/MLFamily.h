#pragma once

// A family as the product's server describes it: its children, child devices,
// parents and their devices, the latest published version and a pending key
// transfer. Part of the library's vocabulary; carried unchanged.

#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

struct MLKidRef {
    std::string id;
};

struct MLKidProfile {
    std::string id;
    std::string name;
    std::string color;
    std::string avatarEmoji;
};

// A child device of the family. Built by make(): the key is both its id and
// its public key, and it is paired now. A device whose id differs from its key,
// or whose pairedAt is not its construction time, comes only from decoding.
struct MLDeviceInfo {
    std::string id;
    std::string publicKey;
    std::string deviceName;
    std::string kidId;
    Date pairedAt{};
    std::optional<bool> isConnected;
    std::optional<Date> lastSeen;
    std::optional<std::string> osVersion;
    std::optional<std::string> appVersion;
    std::optional<std::string> buildNumber;
    std::optional<SMPQueuePair> parentQueuePair;
    std::optional<std::string> handle;
    std::optional<bool> pendingSysextApproval;
    std::optional<bool> protectionInactive;
    std::optional<std::string> protectionInactiveReason;

    static MLDeviceInfo make(std::string publicKey, std::string deviceName, std::string kidId,
                             std::optional<bool> isConnected = std::nullopt,
                             std::optional<Date> lastSeen = std::nullopt,
                             std::optional<std::string> osVersion = std::nullopt,
                             std::optional<std::string> appVersion = std::nullopt,
                             std::optional<std::string> buildNumber = std::nullopt,
                             std::optional<SMPQueuePair> parentQueuePair = std::nullopt,
                             std::optional<std::string> handle = std::nullopt,
                             std::optional<bool> pendingSysextApproval = std::nullopt,
                             std::optional<bool> protectionInactive = std::nullopt,
                             std::optional<std::string> protectionInactiveReason = std::nullopt,
                             const Clock& clock = Clock::system());
};

// A parent's device. Its identity is its public key; it has no id member.
struct MLParentInfo {
    std::string publicKey;
    std::string role;
    std::string deviceName;
    std::optional<std::string> deviceType;
    std::optional<Date> lastSeen;
    std::optional<std::string> handle;
    std::optional<bool> siwaEnrolled;

    const std::string& id() const { return publicKey; }
};

// Every field optional: an empty object is a valid value.
struct MLLatestVersion {
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::optional<std::string> publishedAt;  // plain text, never parsed
};

struct MLPendingTransfer {
    std::string sourcePublicKey;
    std::string targetPublicKey;
    std::optional<std::string> sourceHandle;
    std::optional<std::string> targetHandle;
    std::string expiresAt;  // plain text, never parsed
};

struct MLFamily {
    std::string id;
    std::vector<MLKidRef> kids;
    std::vector<MLDeviceInfo> devices;
    std::vector<std::string> parentKeys;
    std::optional<std::vector<MLParentInfo>> parents;
    std::optional<MLLatestVersion> latestVersion;
    std::optional<std::string> handle;
    std::optional<MLPendingTransfer> pendingTransfer;
};

MIRELANE_DECLARE_CODABLE(MLKidRef);
MIRELANE_DECLARE_CODABLE(MLKidProfile);
MIRELANE_DECLARE_CODABLE(MLDeviceInfo);
MIRELANE_DECLARE_CODABLE(MLParentInfo);
MIRELANE_DECLARE_CODABLE(MLLatestVersion);
MIRELANE_DECLARE_CODABLE(MLPendingTransfer);
MIRELANE_DECLARE_CODABLE(MLFamily);

}  // namespace mirelane
