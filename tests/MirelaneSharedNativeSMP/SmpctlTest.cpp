#include <gtest/gtest.h>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/SmpTestPki.h"
#include "support/SmpTestRelay.h"

namespace mirelane {
namespace {

using namespace mirelane::testing;

ProcessResult smpctl(std::vector<std::string> args) {
    args.insert(args.begin(), SMPCTL_BINARY);
    ProcessRequest request;
    request.argv = std::move(args);
    request.timeout = std::chrono::seconds(20);
    auto result = ProcessRunner::shared().run(request);
    EXPECT_TRUE(result);
    return result ? *result : ProcessResult{};
}

TEST(Smpctl, ConnectPrintsTheStepsAndTheVersion) {
    SmpTestRelay relay({.maxVersion = 6});
    const auto port = std::to_string(relay.port());
    auto quiet = smpctl({"connect", "--host", "127.0.0.1", "--port", port, "--fingerprint",
                         SmpTestPki::shared().caFingerprint});
    EXPECT_TRUE(quiet.succeeded()) << quiet.standardError;
    EXPECT_EQ(quiet.standardOutput, "version 6\n");

    auto verbose = smpctl({"connect", "--host", "127.0.0.1", "--port", port, "--fingerprint",
                           SmpTestPki::shared().caFingerprint + "=", "--timeout", "5", "-v"});
    EXPECT_TRUE(verbose.succeeded()) << verbose.standardError;
    EXPECT_TRUE(verbose.standardOutput.starts_with("connect: building tls config\nconnect: dialing 127.0.0.1:" + port))
        << verbose.standardOutput;
    EXPECT_NE(verbose.standardOutput.find("verify: cert fp=" + SmpTestPki::shared().caFingerprint + "\n"),
              std::string::npos);
    EXPECT_TRUE(verbose.standardOutput.ends_with("connect: handshake done\nversion 6\n"));
}

TEST(Smpctl, ConnectReportsTheError) {
    SmpTestRelay relay({});
    const auto& pki = SmpTestPki::shared();
    auto refused = smpctl({"connect", "--host", "127.0.0.1", "--port", std::to_string(relay.port()),
                           "--fingerprint", pki.otherHost.fingerprint(1)});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError, "error: pinMismatch(expected: " + pki.otherHost.fingerprint(1) +
                                         ", actual: " + pki.ed25519.fingerprint(0) + ")\n");
    EXPECT_EQ(smpctl({"connect", "--host", "127.0.0.1"}).exitStatus, 2);
}

}  // namespace
}  // namespace mirelane
