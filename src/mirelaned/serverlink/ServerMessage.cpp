#include "mirelaned/serverlink/ServerMessage.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

// In the order the members are read, not the order of the struct.
MIRELANE_RECORD_CODING(ServerMessage,
                       field("type", &ServerMessage::type),
                       optionalField("id", &ServerMessage::id),
                       optionalField("command", &ServerMessage::command),
                       optionalField("parent_public_key", &ServerMessage::parentPublicKey),
                       optionalField("parent_public_keys", &ServerMessage::parentPublicKeys),
                       optionalField("smp_queue_pair", &ServerMessage::smpQueuePair),
                       optionalField("requested_by", &ServerMessage::requestedBy),
                       optionalField("parent_display_name", &ServerMessage::parentDisplayName),
                       optionalField("parent_avatar_emoji", &ServerMessage::parentAvatarEmoji),
                       optionalField("display_name", &ServerMessage::displayName),
                       optionalField("avatar_emoji", &ServerMessage::avatarEmoji),
                       optionalField("device_key", &ServerMessage::deviceKey),
                       optionalField("kid_id", &ServerMessage::kidId),
                       optionalField("policy_version", &ServerMessage::policyVersion));
