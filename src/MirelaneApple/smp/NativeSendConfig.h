#pragma once

#include <cstdint>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// What a native relay client needs to send into one queue.
struct NativeSendConfig {
    std::string serverHost;
    std::uint16_t serverPort = 0;
    std::string serverFingerprint;
    std::string sndId;        // the queue's sender identifier
    std::string sndAuthPriv;  // the sender's private authorisation key
};
MIRELANE_DECLARE_CODABLE(NativeSendConfig);

}  // namespace mirelane
