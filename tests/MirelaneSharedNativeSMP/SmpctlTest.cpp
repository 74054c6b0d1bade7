#include <gtest/gtest.h>

#include "MirelanePlatform/base/ProcessRunner.h"
#include <nlohmann/json.hpp>

#include "support/SmpCommandRelay.h"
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

TEST(Smpctl, MintPrintsBothRecordsRedacted) {
    SmpCommandRelay commands;
    SmpTestRelay relay({.afterHello = commands.handler()});
    auto minted = smpctl({"mint", "--host", "127.0.0.1", "--port", std::to_string(relay.port()), "--fingerprint",
                          SmpTestPki::shared().caFingerprint, "--subscribe", "--timeout", "5"});
    ASSERT_TRUE(minted.succeeded()) << minted.standardError;
    const auto json = nlohmann::json::parse(minted.standardOutput, nullptr, false);
    ASSERT_TRUE(json.is_object()) << minted.standardOutput;
    EXPECT_EQ(json["receive"].value("rcvAuthPriv", ""), "<redacted>");
    EXPECT_EQ(json["receive"].value("rcvDhPriv", ""), "<redacted>");
    EXPECT_EQ(json["send"].value("sndAuthPriv", ""), "<redacted>");
    EXPECT_EQ(json["receive"].value("serverPort", 0), relay.port());
    EXPECT_EQ(json["receive"].value("serverDhPub", "").size(), 43u);
    EXPECT_EQ(json["send"].value("sndId", "").size(), 32u);
    ASSERT_EQ(commands.transmissions().size(), 2u);
    EXPECT_EQ(commands.transmissions()[0].command.back(), 'S');
}

TEST(Smpctl, SpkiPrintsTheEncodedKey) {
    const std::string raw(64, 'a');
    auto ed = smpctl({"spki", "ed25519", raw});
    EXPECT_EQ(ed.standardOutput, "302a300506032b6570032100" + raw + "\n");
    auto x = smpctl({"spki", "x25519", raw});
    EXPECT_EQ(x.standardOutput, "302a300506032b656e032100" + raw + "\n");
    auto shortKey = smpctl({"spki", "x25519", "abcd"});
    EXPECT_EQ(shortKey.exitStatus, 1);
    EXPECT_EQ(shortKey.standardError, "error: invalidKeyLength(2)\n");
    EXPECT_EQ(smpctl({"spki", "rsa", raw}).exitStatus, 2);
}

}  // namespace
}  // namespace mirelane
