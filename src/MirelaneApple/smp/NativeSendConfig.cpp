#include "MirelaneApple/smp/NativeSendConfig.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(NativeSendConfig,
                       field("serverHost", &NativeSendConfig::serverHost),
                       field("serverPort", &NativeSendConfig::serverPort),
                       field("serverFingerprint", &NativeSendConfig::serverFingerprint),
                       field("sndId", &NativeSendConfig::sndId),
                       field("sndAuthPriv", &NativeSendConfig::sndAuthPriv));
