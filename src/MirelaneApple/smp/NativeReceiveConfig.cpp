#include "MirelaneApple/smp/NativeReceiveConfig.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(NativeReceiveConfig,
                       field("serverHost", &NativeReceiveConfig::serverHost),
                       field("serverPort", &NativeReceiveConfig::serverPort),
                       field("serverFingerprint", &NativeReceiveConfig::serverFingerprint),
                       field("rcvId", &NativeReceiveConfig::rcvId),
                       field("rcvAuthPriv", &NativeReceiveConfig::rcvAuthPriv),
                       field("rcvDhPriv", &NativeReceiveConfig::rcvDhPriv),
                       field("serverDhPub", &NativeReceiveConfig::serverDhPub));
