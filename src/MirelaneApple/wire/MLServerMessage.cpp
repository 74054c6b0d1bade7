#include "MirelaneApple/wire/MLServerMessage.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(MLServerMessage,
                       field("messageId", &MLServerMessage::messageId),
                       field("envelope", &MLServerMessage::envelope),
                       optionalField("expiresAt", &MLServerMessage::expiresAt));
