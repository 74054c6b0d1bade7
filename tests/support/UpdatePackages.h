#pragma once

// Installer packages for the update tests, each carrying its own version the
// way its platform's packages do.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane::testing {

// A simulated package: its metadata head (the version) and then the payload.
inline std::string simPackage(std::string_view version, std::string_view payload) {
    return "xar!\nVersion: " + std::string(version) + "\n\n" + std::string(payload);
}

// A real, tiny Debian package file of the given version, built with dpkg-deb
// under `folder`; none when dpkg-deb is missing or refuses.
inline std::optional<std::filesystem::path> buildDebPackage(const std::filesystem::path& folder,
                                                            const std::string& version) {
    const auto tree = folder / ("deb-" + version);
    std::error_code ec;
    std::filesystem::create_directories(tree / "DEBIAN", ec);
    std::filesystem::create_directories(tree / "usr/share/doc/mirelane", ec);
    if (ec) return std::nullopt;
    std::ofstream(tree / "DEBIAN/control") << "Package: mirelane\nVersion: " << version
                                           << "\nArchitecture: all\nMaintainer: tests <t@example.invalid>\n"
                                              "Description: a test package\n";
    std::ofstream(tree / "usr/share/doc/mirelane/version") << version << "\n";
    std::filesystem::permissions(tree, std::filesystem::perms(0755), ec);
    std::filesystem::permissions(tree / "DEBIAN", std::filesystem::perms(0755), ec);
    const auto out = folder / ("mirelane_" + version + ".deb");
    ProcessRequest request;
    request.argv = {"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree.string(), out.string()};
    request.timeout = std::chrono::seconds(30);
    const auto result = ProcessRunner::shared().run(request);
    if (!result || !result->succeeded()) return std::nullopt;
    return out;
}

}  // namespace mirelane::testing
