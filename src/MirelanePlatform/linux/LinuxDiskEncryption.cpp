#include "MirelanePlatform/linux/LinuxDiskEncryption.h"

#include <sstream>
#include <vector>

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

namespace {

// Device-mapper uuids of LUKS mappings: "CRYPT-LUKS1-…", "CRYPT-LUKS2-…".
constexpr std::string_view kLuksUuidPrefix = "CRYPT-LUKS";
// Stacks deeper than this (LVM over RAID over LUKS is three) are not followed.
constexpr int kMaxDepth = 8;

std::string firstLine(const std::filesystem::path& p) {
    auto text = files::readFile(p, 4096);
    if (!text) return {};
    std::string line = text->substr(0, text->find('\n'));
    return line;
}

}  // namespace

LinuxDiskEncryption::LinuxDiskEncryption(std::filesystem::path sysfs, std::filesystem::path mountInfo)
    : sysfs_(std::move(sysfs)), mountInfo_(std::move(mountInfo)) {}

std::optional<std::filesystem::path> LinuxDiskEncryption::rootDevice() const {
    auto table = files::readFile(mountInfo_, 4u << 20);
    if (!table) return std::nullopt;
    // "36 25 253:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw": the
    // last mount on "/" is the one in force.
    std::string device;
    std::string source;
    std::istringstream lines(*table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() < 7 || f[4] != "/") continue;
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        device = f[2];
        source = dash + 2 < f.size() ? f[dash + 2] : std::string();
    }
    if (device.empty()) return std::nullopt;
    std::error_code ec;
    if (const auto byNumber = sysfs_ / "dev/block" / device; std::filesystem::exists(byNumber / "dev", ec))
        return byNumber;
    // A file system without a device number of its own (btrfs): its source.
    if (!source.starts_with("/dev/") || source.find("..") != std::string::npos) return std::nullopt;
    const std::string name = source.substr(5);
    if (name.starts_with("mapper/")) {
        const std::string mapping = name.substr(7);
        for (const auto& entry : std::filesystem::directory_iterator(sysfs_ / "block", ec)) {
            if (firstLine(entry.path() / "dm/name") == mapping) return entry.path();
        }
        return std::nullopt;
    }
    if (const auto byName = sysfs_ / "class/block" / std::filesystem::path(name).filename();
        std::filesystem::exists(byName / "dev", ec))
        return byName;
    return std::nullopt;
}

bool LinuxDiskEncryption::isEncrypted(const std::filesystem::path& device, int depth) const {
    if (firstLine(device / "dm/uuid").starts_with(kLuksUuidPrefix)) return true;
    if (depth >= kMaxDepth) return false;
    // A mapping over other devices (LVM, RAID) is encrypted when everything
    // beneath it is.
    std::error_code ec;
    bool any = false;
    for (const auto& slave : std::filesystem::directory_iterator(device / "slaves", ec)) {
        if (!isEncrypted(slave.path(), depth + 1)) return false;
        any = true;
    }
    return any;
}

bool LinuxDiskEncryption::fileVaultEnabled() {
    const auto device = rootDevice();
    return device && isEncrypted(*device, 0);
}

}  // namespace mirelane
