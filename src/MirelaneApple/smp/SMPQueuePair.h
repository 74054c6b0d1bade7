#pragma once

#include <optional>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/smp/NativeSendConfig.h"

namespace mirelane {

// One parent's relay queues.
struct SMPQueuePair {
    std::string childToParentQueue;  // the queue the device sends to
    std::string parentToChildQueue;  // the queue the parent sends to
    std::string sharedSecretBase64;
    std::optional<NativeSendConfig> nativeC2P;
};
MIRELANE_DECLARE_CODABLE(SMPQueuePair);

}  // namespace mirelane
