#include "Mirelane/core/BundleInfo.h"

#include <plist/plist.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "MirelanePlatform/base/BuildInfo.h"
#include "Mirelane/core/PlistText.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxInfoPlistBytes = 1u << 20;

}  // namespace

std::filesystem::path BundleInfo::mainBundlePath() { return Paths::appBundle(); }

const BundleInfo& BundleInfo::main() {
    static const BundleInfo info = read(mainBundlePath());
    return info;
}

BundleInfo BundleInfo::buildIdentity() {
    return BundleInfo{build::kVersion, build::kBuildNumber, "local.mirelane.mac", "Mirelane"};
}

BundleInfo BundleInfo::read(const std::filesystem::path& bundle) {
    const auto file = bundle / "Contents" / "Info.plist";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return buildIdentity();
    BundleInfo info;
    auto bytes = files::readFile(file, kMaxInfoPlistBytes);
    if (!bytes || bytes->empty()) return info;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return info;
    info.shortVersion = plistString(root, "CFBundleShortVersionString");
    info.version = plistString(root, "CFBundleVersion");
    info.identifier = plistString(root, "CFBundleIdentifier");
    info.name = plistString(root, "CFBundleName");
    return info;
}

std::string operatingSystemVersionFrom(std::string_view release) {
    unsigned long parts[3] = {0, 0, 0};
    const char* at = release.data();
    const char* end = release.data() + release.size();
    for (int i = 0; i < 3; ++i) {
        unsigned long value = 0;
        const auto [next, ec] = std::from_chars(at, end, value);
        if (ec != std::errc()) break;
        parts[i] = value;
        at = next;
        if (at == end || *at != '.') break;
        ++at;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string operatingSystemVersion() {
    utsname name{};
    if (::uname(&name) != 0) return "0.0.0";
    return operatingSystemVersionFrom(name.release);
}

}  // namespace mirelane
