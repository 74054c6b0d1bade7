#pragma once

#include <atomic>

#include "MirelanePlatform/DiskEncryption.h"

namespace mirelane {

// Disk-encryption answers scripted by tests (both false at first); counts
// the questions so tests can tell which tool would have run. From outside,
// <root>/var/db/mirelane/sim/disk-encryption.json overrides what it names,
// read at each call: {"fileVaultEnabled": true, "bootstrapTokenEscrowed": false}.
class SimDiskEncryption final : public DiskEncryption {
public:
    static constexpr const char* kFacility = "disk-encryption";

    bool fileVaultEnabled() override;
    bool bootstrapTokenEscrowed() override;

    std::atomic<bool> fileVault{false};
    std::atomic<bool> escrowed{false};
    std::atomic<int> fileVaultQueries{0};
    std::atomic<int> escrowQueries{0};
};

}  // namespace mirelane
