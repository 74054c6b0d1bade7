// The self-install end to end, as on a sandbox started by scripts/run: the
// real mirelaned on a temporary root with the simulated platform, the release
// manifest, package and signature served on loopback by Python's own
// http.server, the signing key in MIRELANE_UPDATE_SIGNING_KEY.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/HexString.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UpdatePackages.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;

#ifdef MIRELANED_BINARY

constexpr const char* kPython = "/usr/bin/python3";

template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SelfInstallSandbox, ANewerSignedReleaseServedOnLoopbackIsDownloadedVerifiedAndHandedToTheInstallerOnce) {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed; the loopback stand-in needs it";
    ASSERT_GE(sodium_init(), 0);
    testing::TempRoot root;
    root.makeSystemFolders();
    testing::TempDir work;

    // The release one build after this one, signed with a key of the test's.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string build = std::to_string(std::stoi(build::kBuildNumber) + 1);
    // The simulated platform's package: its own version in its head.
    const std::string package = testing::simPackage(std::string(build::kVersion) + "+" + build,
                                                    "a package of the next release");
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(package.data()), package.size(), sk);
    const auto served = work.path() / "www";
    std::filesystem::create_directories(served / "pkg");
    std::ofstream(served / "pkg/Mirelane.pkg", std::ios::binary) << package;

    testing::ProgramLaunch web{kPython,
                               root.path(),
                               work.path() / "http.err",
                               work.path() / "http.out",
                               {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", served.string(), "0"},
                               {},
                               {}};
    testing::DaemonProcess server(web);
    std::string port;
    ASSERT_TRUE(waitFor([&] {
        std::smatch m;
        const std::string out = testing::fileContents(work.path() / "http.out");
        if (!std::regex_search(out, m, std::regex("port ([0-9]+)"))) return false;
        port = m[1];
        return true;
    }, 10s)) << server.errorOutput();
    const std::string base = "http://127.0.0.1:" + port;
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
    const nlohmann::json manifest = {
        {"version", build::kVersion},
        {"build", build},
        {"url", base + "/pkg/Mirelane.pkg"},
        {"sha256", joinedHexString(digest)},
        {"sizeBytes", package.size()},
        {"signature", base64::encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig))}};
    std::filesystem::create_directories(served / "downloads");
    std::ofstream(served / "downloads/latest.json") << manifest.dump();

    testing::DaemonProcess daemon(
        MIRELANED_BINARY, root.path(), work.path() / "daemon.err",
        std::vector<std::string>{
            "MIRELANE_PLATFORM=sim", "MIRELANE_MANIFEST_URL=" + base + "/downloads/latest.json",
            "MIRELANE_UPDATE_SIGNING_KEY=" +
                base64::encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk))});

    const auto oplog = Paths::dbDir() / "oplog-pending.jsonl";
    const std::string submitted = "selfupdate: installer submitted to launchd for build " + build;
    ASSERT_TRUE(waitFor([&] { return testing::fileContents(oplog).find(submitted) != std::string::npos; }, 20s))
        << testing::fileContents(oplog) << daemon.errorOutput();
    const std::string lines = testing::fileContents(oplog);
    EXPECT_NE(lines.find("update: newer build " + std::string(build::kVersion) + "+" + build + " (running " +
                         build::kVersion + "+" + build::kBuildNumber + ") \u2014 self-installing"),
              std::string::npos)
        << lines;
    EXPECT_EQ(testing::fileContents(Paths::appSupport() / "update-install-attempt.txt"), build);
    const auto pkg = Paths::appSupport() / "Updates" / ("Mirelane-" + build + ".pkg");
    EXPECT_EQ(testing::fileContents(pkg), package);

    // One job, whose argument vector names the verified package.
    const std::string services = testing::fileContents(Paths::under("/var/db/mirelane/sim") / "services.log");
    EXPECT_EQ(occurrences(services, "submit local.mirelane.mac.selfupdate "), 1u) << services;
    EXPECT_NE(services.find(nlohmann::json(pkg.string()).dump()), std::string::npos) << services;
    daemon.terminate();
    EXPECT_EQ(daemon.waitForExit(10s), 0) << daemon.errorOutput();
}

#endif

}  // namespace
}  // namespace mirelane
