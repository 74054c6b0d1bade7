// The version a package carries inside itself and the ordering of versions,
// for both kinds of package: the simulated platform's and Debian package
// files, read by dpkg-deb and ordered by dpkg.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/DebPackageVerifier.h"
#include "MirelanePlatform/sim/SimPackageVerifier.h"
#include "support/TempRoot.h"
#include "support/UpdatePackages.h"

using namespace mirelane;
using namespace mirelane::testing;

TEST(PackageVersions, AreOrderedByVersionThenBuildAsNumbers) {
    DebPackageVerifier debian(ProcessRunner::shared(), nullptr);
    SimPackageVerifier sim(std::nullopt);
    struct Case {
        const char* a;
        const char* b;
        std::optional<bool> deb;  // none: not a version of that form
        std::optional<bool> simulated;
    };
    const std::vector<Case> cases = {
        {"1.0.1+1000", "1.0.1+999", true, true},    // numbers, not texts
        {"1.0.10+1", "1.0.9+500", true, true},
        {"1.0.1+421", "1.0.1+421", false, false},
        {"1.0.0+999", "1.0.1+1", false, false},     // the version before the build
        {"2.0+1", "1.0.1+421", true, true},
        {"1.0.2~rc1+1", "1.0.2+1", false, std::nullopt},
        {"1.0.1", "1.0.1+421", false, std::nullopt},
        {"--help", "1.0.1+421", std::nullopt, std::nullopt},
        {"1.0 1+1", "1.0.1+421", std::nullopt, std::nullopt},
        {"", "1.0.1+421", std::nullopt, std::nullopt},
        {"1.x+422", "1.0.1+421", true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debian.isLaterVersion(c.a, c.b), c.deb) << c.a << " / " << c.b;
        EXPECT_EQ(sim.isLaterVersion(c.a, c.b), c.simulated) << c.a << " / " << c.b;
    }
}

TEST(PackageVersions, AreReadFromInsideThePackage) {
    TempDir dir;
    DebPackageVerifier debian(ProcessRunner::shared(), nullptr);
    SimPackageVerifier sim(std::nullopt);

    const auto deb = buildDebPackage(dir.path(), "1.0.2+430");
    ASSERT_TRUE(deb);
    EXPECT_EQ(debian.packageVersion(*deb), "1.0.2+430");

    const auto write = [&](const char* name, const std::string& bytes) {
        EXPECT_TRUE(files::writeFileAtomically(dir.path() / name, bytes, 0644).has_value());
        return dir.path() / name;
    };
    const auto simulated = write("sim.pkg", simPackage("1.0.2+430", "payload"));
    EXPECT_EQ(sim.packageVersion(simulated), "1.0.2+430");
    EXPECT_FALSE(debian.packageVersion(simulated).has_value()) << "not a Debian package";

    // A version after the head's end, or beyond its first 4 KiB, is the
    // payload's, not the package's.
    for (const auto& bytes : {std::string("xar!\n\nVersion: 1.0.2+430\n"),
                              "xar!\n" + std::string(5000, 'h') + "\nVersion: 1.0.2+430\n\n",
                              std::string("xar!\nVersion: 1.x+430\n\n"), std::string("xar!")}) {
        EXPECT_FALSE(sim.packageVersion(write("other.pkg", bytes)).has_value()) << bytes.substr(0, 40);
    }
    EXPECT_FALSE(sim.packageVersion(dir.path() / "missing.pkg").has_value());
    EXPECT_FALSE(debian.packageVersion(dir.path() / "missing.deb").has_value());
}
