// The parent channel: per-parent keys and queues, sealed delivery to each
// parent, the summary throttle and the extension-approval alert.
#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/E2ECrypto.h"
#include "MirelaneApple/identity/PythonCrossCheck.h"
#include "MirelanePlatform/base/Files.h"
#include "mirelaned/channel/ChannelTestSupport.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::parentOpens;
using testing::queuePair;

MLReport blockedReport(const KeyPair& device, Date now) {
    MLReport report;
    report.deviceId = device.publicKeyBase64();
    report.timestamp = now;
    report.type = MLReport::ReportType::blockedAttempt;
    report.data = ReportData(BlockedAttemptReport{"Safari", "games.example", "blocked"});
    return report;
}

class ReportSenderTest : public ::testing::Test {
protected:
    testing::ChannelWorld w;
    KeyPair amy = KeyPair::generate(), ben = KeyPair::generate(), eve = KeyPair::generate();

    void pair(const std::vector<const KeyPair*>& parents) {
        w.state->update([&](DaemonState::Fields& f) {
            for (auto* p : parents) f.pairedParents.push_back(DaemonParentInfo{p->publicKeyBase64(), {}, {}});
        });
    }
    void roster(const std::vector<std::string>& keys) {
        w.state->update([&](DaemonState::Fields& f) { f.familyParents = {keys.begin(), keys.end()}; });
    }
    // The body of the relay request sent to the queue, or nothing.
    std::optional<nlohmann::json> sentTo(const std::string& queue) {
        for (const auto& r : w.relay.requests()) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (body.is_object() && body.value("queue_id", "") == queue) return body;
        }
        return std::nullopt;
    }
};

TEST_F(ReportSenderTest, ReportSealedForTwoParentsOpensForEachWithItsOwnKeyOnly) {
    if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    pair({&amy, &ben});
    roster({amy.publicKeyBase64(), ben.publicKeyBase64()});
    auto& sender = w.makeSender();
    sender.setQueuePair(queuePair("q-amy"), amy.publicKeyBase64());
    sender.setQueuePair(queuePair("q-ben"), ben.publicKeyBase64());

    const KeyPair device = w.deviceKey();
    const MLReport report = blockedReport(device, w.clock.now());
    sender.deliver(report);

    ASSERT_EQ(w.relay.requestCount(), 2u);
    MLReport expected = report;
    expected.deviceName = "Amy's MacBook Air";
    const std::string plaintext = *wireJSONEncoder().encode(expected);
    for (auto [parent, queue] : {std::pair{&amy, "q-amy"}, std::pair{&ben, "q-ben"}}) {
        auto body = sentTo(queue);
        ASSERT_TRUE(body) << queue;
        const std::string sealed = (*body)["ciphertext"];
        EXPECT_EQ(base64::decode(sealed)->size(), plaintext.size() + 28);
        EXPECT_EQ((*body)["public_key"], device.publicKeyBase64());
        EXPECT_EQ(parentOpens(*parent, device.publicKeyBase64(), sealed), plaintext) << queue;
        EXPECT_EQ(parentOpens(eve, device.publicKeyBase64(), sealed), std::nullopt) << "a third key opens " << queue;
        const KeyPair& other = parent == &amy ? ben : amy;
        EXPECT_EQ(parentOpens(other, device.publicKeyBase64(), sealed), std::nullopt) << "the other parent opens " << queue;
    }
    EXPECT_TRUE(w.hasDiag("report sent type=blockedAttempt parent=" + amy.publicKeyBase64().substr(0, 12) +
                          "\u2026 queue=q-amy\u2026"));
}

TEST_F(ReportSenderTest, EachParentIsServedOrSkippedOnItsOwn) {
    // On the roster: no queue pair yet; not base64; a 31-byte key; a relay
    // answering 500; and one that gets the report.
    const std::string noPair = ben.publicKeyBase64();
    const std::string notBase64 = "!!not-base64!!";
    const std::string shortKey = base64::encode(std::string(31, 'k'));
    const KeyPair failing = KeyPair::generate();
    roster({noPair, notBase64, shortKey, failing.publicKeyBase64(), amy.publicKeyBase64()});
    auto& sender = w.makeSender();
    sender.setQueuePair(queuePair("q-amy"), amy.publicKeyBase64());
    sender.setQueuePair(queuePair("q-fail"), failing.publicKeyBase64());
    sender.setQueuePair(queuePair("q-short"), shortKey);
    w.relay.setHandler([](const testing::FakeHttpServer::Request& r) {
        testing::FakeHttpServer::Response out;
        if (r.body.find("\"q-fail\"") != std::string::npos) out.status = 500;
        return out;
    });

    sender.deliver(blockedReport(w.deviceKey(), w.clock.now()));

    EXPECT_EQ(w.relay.requestCount(), 2u);
    EXPECT_TRUE(sentTo("q-amy"));
    EXPECT_TRUE(w.hasDiag("report dropped \u2014 no queuePair (smp_paired hasn't arrived) type=blockedAttempt parent=" +
                          noPair.substr(0, 12) + "\u2026 queuePairs=3"));
    EXPECT_TRUE(w.hasDiag("report send FAILED \u2014 invalid base64 pubkey type=blockedAttempt parent=!!not-base64\u2026"));
    EXPECT_TRUE(w.hasDiag("report send FAILED \u2014 deriveSharedSecret type=blockedAttempt parent=" +
                          shortKey.substr(0, 12) + "\u2026 error="));
    // The 500 is a failure, logged as such, and not counted as sent.
    const std::string f12 = failing.publicKeyBase64().substr(0, 12);
    EXPECT_TRUE(w.hasDiag("report send FAILED type=blockedAttempt parent=" + f12 + "\u2026 error=relay answered HTTP 500"));
    EXPECT_FALSE(w.hasDiag("report sent type=blockedAttempt parent=" + f12));
    auto errors = w.syslog.lines("report", LogLevel::error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "report send FAILED to " + f12 + "\u2026: relay answered HTTP 500"),
              errors.end());
}

TEST_F(ReportSenderTest, TargetsAreTheNamedParentOrTheRoster) {
    pair({&amy});  // paired parents do not decide the targets
    auto& sender = w.makeSender();
    sender.setQueuePair(queuePair("q-amy"), amy.publicKeyBase64());
    sender.setQueuePair(queuePair("q-ben"), ben.publicKeyBase64());
    const MLReport report = blockedReport(w.deviceKey(), w.clock.now());

    // Empty roster: a broadcast is dropped even though queue pairs exist.
    sender.deliver(report);
    EXPECT_EQ(w.relay.requestCount(), 0u);
    EXPECT_TRUE(w.hasDiag("report dropped \u2014 no target parents in roster type=blockedAttempt target=<broadcast>\u2026 familyParents=0"));

    // A named parent off the roster is still served, and only that one.
    sender.deliver(report, ben.publicKeyBase64(), 90);
    ASSERT_EQ(w.relay.requestCount(), 1u);
    EXPECT_EQ(sentTo("q-ben").value()["ttl_seconds"], 90);

    // Without a device key nothing goes out.
    w.state->update([](DaemonState::Fields& f) { f.keyPair.reset(); });
    roster({amy.publicKeyBase64()});
    sender.deliver(report);
    EXPECT_EQ(w.relay.requestCount(), 1u);
    EXPECT_TRUE(w.hasDiag("report dropped \u2014 no keyPair type=blockedAttempt target=<broadcast>\u2026"));
}

TEST_F(ReportSenderTest, FreshNonceEverySendAndAPresentDeviceNameIsKept) {
    if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    roster({amy.publicKeyBase64()});
    auto& sender = w.makeSender();
    sender.setQueuePair(queuePair("q-amy"), amy.publicKeyBase64());
    MLReport report = blockedReport(w.deviceKey(), w.clock.now());
    report.deviceName = "";
    sender.deliver(report);
    sender.deliver(report);
    auto reqs = w.relay.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string a = nlohmann::json::parse(reqs[0].body)["ciphertext"];
    const std::string b = nlohmann::json::parse(reqs[1].body)["ciphertext"];
    EXPECT_NE(a, b);
    EXPECT_EQ(parentOpens(amy, w.deviceKey().publicKeyBase64(), a), *wireJSONEncoder().encode(report));
}

TEST_F(ReportSenderTest, BackgroundSendReachesTheRelay) {
    roster({amy.publicKeyBase64()});
    auto& sender = w.makeSender();
    sender.setQueuePair(queuePair("q-amy"), amy.publicKeyBase64());
    sender.encryptAndSend(blockedReport(w.deviceKey(), w.clock.now()));
    EXPECT_TRUE(w.relay.waitForRequests(1));
}

TEST_F(ReportSenderTest, QueuePairsArePersistedReplacedAndPruned) {
    pair({&amy, &ben});
    w.state->update([&](DaemonState::Fields& f) { f.savedQueuePairs[amy.publicKeyBase64()] = queuePair("saved-amy"); });
    auto& sender = w.makeSender();
    EXPECT_TRUE(w.hasDiag("ReportSender init: restored 1 queue pairs from state"));
    EXPECT_EQ(sender.queuePairs().at(amy.publicKeyBase64()).childToParentQueue, "saved-amy");
    EXPECT_EQ(w.health->parentCryptosReady(), 1);

    // A second smp_paired for the same parent replaces its pair.
    sender.setQueuePair(queuePair("q-amy-2"), amy.publicKeyBase64());
    sender.setQueuePair(queuePair("q-ben"), ben.publicKeyBase64());
    EXPECT_EQ(w.health->parentCryptosReady(), 2);
    EXPECT_EQ(sender.queuePairs().size(), 2u);
    auto saved = w.state->read([](const DaemonState::Fields& f) { return f.savedQueuePairs; });
    EXPECT_EQ(saved.at(amy.publicKeyBase64()).childToParentQueue, "q-amy-2");
    auto file = files::readFile(DaemonState::stateFilePath());
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("q-amy-2"), std::string::npos) << "the pair is saved in daemon-state.json";
    EXPECT_TRUE(w.hasDiag("setQueuePair: parent=" + amy.publicKeyBase64().substr(0, 16) + "... c2p=q-amy-2..."));

    // Keeping every key changes nothing and logs nothing.
    const auto infoBefore = w.syslog.lines("report", LogLevel::info).size();
    sender.retainOnlyParents({amy.publicKeyBase64(), ben.publicKeyBase64(), eve.publicKeyBase64()});
    EXPECT_EQ(w.syslog.lines("report", LogLevel::info).size(), infoBefore);
    EXPECT_EQ(w.health->parentCryptosReady(), 2);

    sender.retainOnlyParents({ben.publicKeyBase64()});
    EXPECT_EQ(sender.queuePairs().size(), 1u);
    EXPECT_EQ(w.health->parentCryptosReady(), 1);
    auto info = w.syslog.lines("report", LogLevel::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "retainOnlyParents: dropped 1 stale queue pair(s)"), info.end());
    // The saved copy is the caller's to prune.
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.savedQueuePairs.size(); }), 2u);

    sender.retainOnlyParents({});
    EXPECT_TRUE(sender.queuePairs().empty());
    EXPECT_EQ(sender.parentCryptoCount(), 0u);
    EXPECT_EQ(w.health->parentCryptosReady(), 0);
}

TEST_F(ReportSenderTest, OnlyPairedParentsWithAValidKeyAndAQueueAreReady) {
    const std::string shortKey = base64::encode(std::string(31, 'k'));
    const std::string longKey = base64::encode(std::string(33, 'k'));
    w.state->update([&](DaemonState::Fields& f) {
        for (const auto& k : {amy.publicKeyBase64(), ben.publicKeyBase64(), shortKey, longKey, std::string("short")})
            f.pairedParents.push_back(DaemonParentInfo{k, {}, {}});
        for (const auto& k : {amy.publicKeyBase64(), shortKey, longKey, eve.publicKeyBase64()})
            f.savedQueuePairs[k] = queuePair("q" + k.substr(0, 4));
    });
    auto& sender = w.makeSender();
    // Amy only: Ben has no pair yet, two keys have the wrong length, "short"
    // is not base64, and Eve's pair has no paired parent (it stays usable).
    EXPECT_EQ(sender.parentCryptoKeys(), std::vector<std::string>{amy.publicKeyBase64()});
    EXPECT_EQ(w.health->parentCryptosReady(), 1);
    EXPECT_EQ(sender.queuePairs().count(eve.publicKeyBase64()), 1u);
    EXPECT_TRUE(w.hasDiag("rebuildCryptos: keyPair=true parents=5 queuePairs=4"));
    EXPECT_TRUE(w.hasDiag("rebuildCryptos: no queue pair yet parent=" + ben.publicKeyBase64().substr(0, 16) + "\u2026"));
    EXPECT_TRUE(w.hasDiag("rebuildCryptos: deriveSharedSecret FAILED parent=" + shortKey.substr(0, 16) + "\u2026 error="));
    EXPECT_TRUE(w.hasDiag("rebuildCryptos: deriveSharedSecret FAILED parent=" + longKey.substr(0, 16) + "\u2026 error="));
    EXPECT_TRUE(w.hasDiag("rebuildCryptos: invalid base64 pubkey parent=short\u2026"));

    // The key agreed is the one the device and Amy share.
    w.state->update([](DaemonState::Fields& f) { f.keyPair.reset(); });
    sender.rebuildCryptos();
    EXPECT_EQ(sender.parentCryptoCount(), 0u);
    EXPECT_EQ(w.health->parentCryptosReady(), 0);
}

TEST_F(ReportSenderTest, ChannelKeysAndQueueSecretsNeverReachALog) {
    pair({&amy});
    roster({amy.publicKeyBase64()});
    auto& sender = w.makeSender();
    const SMPQueuePair qp = queuePair("q-amy");
    sender.setQueuePair(qp, amy.publicKeyBase64());
    w.relay.enqueue(500);
    sender.deliver(blockedReport(w.deviceKey(), w.clock.now()));
    const auto shared = E2ECrypto::deriveSharedSecret(w.deviceKey(), amy.publicKey());
    ASSERT_TRUE(shared);
    const std::vector<std::string> secrets = {qp.sharedSecretBase64, base64::encode(shared->bytes()),
                                              crypto::hex(shared->bytes()), base64::encode(w.deviceKey().seed())};
    std::vector<std::string> lines = w.diags();
    for (const auto& r : w.syslog.records()) lines.push_back(r.message);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST_F(ReportSenderTest, SummaryThrottleIsPerParentForTenSeconds) {
    auto& sender = w.makeSender();
    const Date t0 = w.clock.now();
    struct Step {
        const char* parent;
        std::chrono::milliseconds at;
        bool granted;
    };
    for (const Step& s : {Step{"A", 0ms, true}, Step{"A", 9900ms, false}, Step{"B", 9900ms, true},
                          Step{"A", 10000ms, true}, Step{"A", 19999ms, false}, Step{"A", 20000ms, true}}) {
        bool granted = false;
        sender.summaryThrottleQueue().sync([&] { granted = sender.claimSummarySlot(s.parent, t0 + s.at); });
        EXPECT_EQ(granted, s.granted) << s.parent << " at " << s.at.count() << " ms";
    }
}

TEST_F(ReportSenderTest, ExtensionApprovalAlertGoesToTheRoster) {
    roster({amy.publicKeyBase64()});
    auto& sender = w.makeSender();
    sender.setQueuePair(queuePair("q-amy"), amy.publicKeyBase64());
    sender.sendSysextApprovalNeeded(std::nullopt, "1.0.2");
    EXPECT_EQ(w.relay.requestCount(), 1u);
    EXPECT_TRUE(w.hasDiag("report sent type=sysextApprovalNeeded"));
    EXPECT_TRUE(w.hasDiag("sendSysextApprovalNeeded sent: ? \u2192 1.0.2"));

    w.state->update([](DaemonState::Fields& f) { f.keyPair.reset(); });
    sender.sendSysextApprovalNeeded("1.0.1", "1.0.2");
    EXPECT_EQ(w.relay.requestCount(), 1u);
    EXPECT_TRUE(w.hasDiag("sendSysextApprovalNeeded skipped (keyPair not loaded): newVersion=1.0.2"));
}

}  // namespace
}  // namespace mirelane
