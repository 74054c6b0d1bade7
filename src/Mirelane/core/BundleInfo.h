#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirelane {

// What the app knows of its own bundle: the keys of
// <bundle>/Contents/Info.plist, or the build's own identity when the bundle
// has no such file (a build run from its build folder).
struct BundleInfo {
    std::optional<std::string> shortVersion;  // CFBundleShortVersionString
    std::optional<std::string> version;       // CFBundleVersion (the build number)
    std::optional<std::string> identifier;    // CFBundleIdentifier
    std::optional<std::string> name;          // CFBundleName

    // The app's bundle: /Applications/Mirelane.app under the root.
    static std::filesystem::path mainBundlePath();
    // The main bundle's information, read once and kept.
    static const BundleInfo& main();
    // The information of the bundle at `bundle`. An Info.plist that cannot be
    // read or is not a dictionary gives no keys; no Info.plist at all gives
    // the build identity.
    static BundleInfo read(const std::filesystem::path& bundle);
    // This build: its version, build number, "local.mirelane.mac", "Mirelane".
    static BundleInfo buildIdentity();
};

// The running system's version as "major.minor.patch", from the kernel
// release (uname -r): its first three numbers, missing ones 0.
std::string operatingSystemVersion();
// The same from a release text such as "6.1.0-18-amd64" or "5.10".
std::string operatingSystemVersionFrom(std::string_view release);

}  // namespace mirelane
