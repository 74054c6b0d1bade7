#pragma once

namespace mirelane {

// Full-disk encryption (FileVault) and the escrow of its bootstrap token.
// Both answers are false when the system cannot be asked.
class DiskEncryption {
public:
    virtual ~DiskEncryption() = default;
    virtual bool fileVaultEnabled() = 0;
    virtual bool bootstrapTokenEscrowed() = 0;
};

}  // namespace mirelane
