#include "MirelaneApple/smp/SMPEncryptedMessage.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(SMPEncryptedMessage,
                       field("queueId", &SMPEncryptedMessage::queueId),
                       field("ciphertext", &SMPEncryptedMessage::ciphertext),
                       field("nonce", &SMPEncryptedMessage::nonce));
