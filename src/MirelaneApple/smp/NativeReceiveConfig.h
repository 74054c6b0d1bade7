#pragma once

#include <cstdint>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// What a native relay client needs to receive from one queue.
struct NativeReceiveConfig {
    std::string serverHost;
    std::uint16_t serverPort = 0;
    std::string serverFingerprint;
    std::string rcvId;
    std::string rcvAuthPriv;
    std::string rcvDhPriv;
    std::string serverDhPub;
};
MIRELANE_DECLARE_CODABLE(NativeReceiveConfig);

}  // namespace mirelane
