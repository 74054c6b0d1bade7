#pragma once

#include <atomic>

#include "MirelanePlatform/DiskEncryption.h"

namespace mirelane {

// Disk-encryption answers scripted by tests (both false at first); counts
// the questions so tests can tell which tool would have run.
class SimDiskEncryption final : public DiskEncryption {
public:
    bool fileVaultEnabled() override {
        ++fileVaultQueries;
        return fileVault.load();
    }
    bool bootstrapTokenEscrowed() override {
        ++escrowQueries;
        return escrowed.load();
    }

    std::atomic<bool> fileVault{false};
    std::atomic<bool> escrowed{false};
    std::atomic<int> fileVaultQueries{0};
    std::atomic<int> escrowQueries{0};
};

}  // namespace mirelane
