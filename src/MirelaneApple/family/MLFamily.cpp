#include "MirelaneApple/family/MLFamily.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {

MLDeviceInfo MLDeviceInfo::make(std::string publicKey, std::string deviceName, std::string kidId,
                                std::optional<bool> isConnected, std::optional<Date> lastSeen,
                                std::optional<std::string> osVersion, std::optional<std::string> appVersion,
                                std::optional<std::string> buildNumber, std::optional<SMPQueuePair> parentQueuePair,
                                std::optional<std::string> handle, std::optional<bool> pendingSysextApproval,
                                std::optional<bool> protectionInactive,
                                std::optional<std::string> protectionInactiveReason, const Clock& clock) {
    MLDeviceInfo device;
    device.id = publicKey;
    device.publicKey = std::move(publicKey);
    device.deviceName = std::move(deviceName);
    device.kidId = std::move(kidId);
    device.pairedAt = clock.now();
    device.isConnected = isConnected;
    device.lastSeen = lastSeen;
    device.osVersion = std::move(osVersion);
    device.appVersion = std::move(appVersion);
    device.buildNumber = std::move(buildNumber);
    device.parentQueuePair = std::move(parentQueuePair);
    device.handle = std::move(handle);
    device.pendingSysextApproval = pendingSysextApproval;
    device.protectionInactive = protectionInactive;
    device.protectionInactiveReason = std::move(protectionInactiveReason);
    return device;
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(MLKidRef,
    field("id", &MLKidRef::id));

MIRELANE_RECORD_CODING(MLKidProfile,
    field("id", &MLKidProfile::id),
    field("name", &MLKidProfile::name),
    field("color", &MLKidProfile::color),
    field("avatarEmoji", &MLKidProfile::avatarEmoji));

MIRELANE_RECORD_CODING(MLDeviceInfo,
    field("id", &MLDeviceInfo::id),
    field("publicKey", &MLDeviceInfo::publicKey),
    field("deviceName", &MLDeviceInfo::deviceName),
    field("kidId", &MLDeviceInfo::kidId),
    field("pairedAt", &MLDeviceInfo::pairedAt),
    optionalField("isConnected", &MLDeviceInfo::isConnected),
    optionalField("lastSeen", &MLDeviceInfo::lastSeen),
    optionalField("osVersion", &MLDeviceInfo::osVersion),
    optionalField("appVersion", &MLDeviceInfo::appVersion),
    optionalField("buildNumber", &MLDeviceInfo::buildNumber),
    optionalField("parentQueuePair", &MLDeviceInfo::parentQueuePair),
    optionalField("handle", &MLDeviceInfo::handle),
    optionalField("pendingSysextApproval", &MLDeviceInfo::pendingSysextApproval),
    optionalField("protectionInactive", &MLDeviceInfo::protectionInactive),
    optionalField("protectionInactiveReason", &MLDeviceInfo::protectionInactiveReason));

MIRELANE_RECORD_CODING(MLParentInfo,
    field("publicKey", &MLParentInfo::publicKey),
    field("role", &MLParentInfo::role),
    field("deviceName", &MLParentInfo::deviceName),
    optionalField("deviceType", &MLParentInfo::deviceType),
    optionalField("lastSeen", &MLParentInfo::lastSeen),
    optionalField("handle", &MLParentInfo::handle),
    optionalField("siwaEnrolled", &MLParentInfo::siwaEnrolled));

MIRELANE_RECORD_CODING(MLLatestVersion,
    optionalField("version", &MLLatestVersion::version),
    optionalField("build", &MLLatestVersion::build),
    optionalField("publishedAt", &MLLatestVersion::publishedAt));

MIRELANE_RECORD_CODING(MLPendingTransfer,
    field("sourcePublicKey", &MLPendingTransfer::sourcePublicKey),
    field("targetPublicKey", &MLPendingTransfer::targetPublicKey),
    optionalField("sourceHandle", &MLPendingTransfer::sourceHandle),
    optionalField("targetHandle", &MLPendingTransfer::targetHandle),
    field("expiresAt", &MLPendingTransfer::expiresAt));

MIRELANE_RECORD_CODING(MLFamily,
    field("id", &MLFamily::id),
    field("kids", &MLFamily::kids),
    field("devices", &MLFamily::devices),
    field("parentKeys", &MLFamily::parentKeys),
    optionalField("parents", &MLFamily::parents),
    optionalField("latestVersion", &MLFamily::latestVersion),
    optionalField("handle", &MLFamily::handle),
    optionalField("pendingTransfer", &MLFamily::pendingTransfer));
