#pragma once

// Installer packages for the update tests, each carrying its own version the
// way its platform's packages do.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "MirelaneApple/identity/Base64.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/DebPackageVerifier.h"
#include "MirelanePlatform/sim/SimPackageVerifier.h"
#include "support/TempRoot.h"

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

// Packages of a given version of both kinds, signed under one key: the
// simulated platform's and real Debian package files, with the Debian
// verifier that reads and orders the latter.
class VersionedPackages {
public:
    struct Case {
        bool deb;
        const char* version;  // none: a package without one
        bool accepted;
    };

    // `publicKey`: the signing key's 32 raw bytes.
    explicit VersionedPackages(std::string_view publicKey)
        : debian_(ProcessRunner::shared(), std::make_unique<SimPackageVerifier>(base64::encode(publicKey))) {}

    DebPackageVerifier& debian() { return debian_; }
    static std::string name(const Case& c) {
        return std::string(c.deb ? "deb " : "sim ") + (c.version ? c.version : "(none)");
    }
    // The case's package; empty when the Debian package could not be built.
    std::string bytes(const Case& c, std::string_view payload) {
        if (!c.version) return "xar!" + std::string(payload);
        if (!c.deb) return simPackage(c.version, payload);
        const auto built = buildDebPackage(folder_.path(), c.version);
        return built ? files::readFile(*built).value_or("") : std::string();
    }

private:
    TempDir folder_;
    DebPackageVerifier debian_;
};

}  // namespace mirelane::testing
