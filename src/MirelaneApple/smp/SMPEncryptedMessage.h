#pragma once

#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// One sealed message for a queue.
struct SMPEncryptedMessage {
    std::string queueId;
    std::string ciphertext;
    std::string nonce;
};
MIRELANE_DECLARE_CODABLE(SMPEncryptedMessage);

}  // namespace mirelane
