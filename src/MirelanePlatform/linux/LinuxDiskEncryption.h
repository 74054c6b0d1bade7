#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "MirelanePlatform/DiskEncryption.h"

namespace mirelane {

// Full-disk encryption on Linux: the disk is taken as encrypted when the
// block device holding "/" is a dm-crypt LUKS mapping (its device-mapper uuid
// begins "CRYPT-LUKS"), or is stacked on one (LVM over LUKS, the Debian
// installer's encrypted layout), read from sysfs. Linux has no bootstrap
// token to escrow: that answer is always false.
class LinuxDiskEncryption final : public DiskEncryption {
public:
    // The kernel's views; tests hand it a fake tree.
    explicit LinuxDiskEncryption(std::filesystem::path sysfs = "/sys",
                                 std::filesystem::path mountInfo = "/proc/self/mountinfo");

    bool fileVaultEnabled() override;
    bool bootstrapTokenEscrowed() override { return false; }

private:
    // The sysfs folder of the block device mounted on "/", when it is one.
    std::optional<std::filesystem::path> rootDevice() const;
    bool isEncrypted(const std::filesystem::path& device, int depth) const;

    std::filesystem::path sysfs_;
    std::filesystem::path mountInfo_;
};

}  // namespace mirelane
