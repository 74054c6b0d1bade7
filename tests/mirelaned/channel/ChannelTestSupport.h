#pragma once

// A small world for the parent channel's tests: a temporary root, a fake
// clock, a daemon state with its own operation log, health and protections, a
// fake relay on loopback, a report sender pointed at it, and the captured
// system log.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/report/DeviceIdentitySource.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SystemProtections.h"
#include "support/FakeClock.h"
#include "support/FakeHttpServer.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

// No program runs in these tests.
class NoProcesses : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        return std::unexpected(SysError{ENOENT, "spawn " + request.argv.front()});
    }
};

class FixedIdentity : public DeviceIdentitySource {
public:
    std::string deviceDisplayName() const override { return "Amy's MacBook Air"; }
};

struct ChannelWorld {
    TempRoot root;
    FakeClock clock{fromUnixSeconds(1'781'000'000)};
    SystemLogCapture syslog;
    NoProcesses processes;
    std::unique_ptr<OpLog> opLog;
    std::unique_ptr<DaemonHealth> health;
    std::unique_ptr<SystemProtections> protections;
    std::unique_ptr<DaemonState> state;
    FakeHttpServer relay;
    FixedIdentity identity;
    std::unique_ptr<ReportSender> sender;

    ChannelWorld() {
        root.makeSystemFolders();
        opLog = std::make_unique<OpLog>(clock);
        health = std::make_unique<DaemonHealth>(clock);
        protections = std::make_unique<SystemProtections>(clock);
        state = std::make_unique<DaemonState>(DaemonState::Environment{
            .clock = &clock, .processRunner = &processes, .systemProtections = protections.get(),
            .health = health.get(), .opLog = opLog.get()});
    }
    ~ChannelWorld() {
        sender.reset();
        state.reset();
    }

    ReportSender& makeSender() {
        sender = std::make_unique<ReportSender>(
            *state, relay.baseUrl(),
            ReportSender::Options{.opLog = opLog.get(), .health = health.get(), .clock = &clock, .identity = &identity});
        return *sender;
    }

    KeyPair deviceKey() const {
        return *state->read([](const DaemonState::Fields& f) { return f.keyPair; });
    }

    // The "msg" of every diag entry written so far (taken from the operation log).
    std::vector<std::string> diags() {
        for (const auto& line : opLog->drainAll()) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("kind", "") == "diag_log") diagSeen.push_back(j.value("msg", ""));
        }
        return diagSeen;
    }
    std::vector<std::string> diagSeen;
    bool hasDiag(const std::string& text) {
        for (const auto& d : diags())
            if (d.find(text) != std::string::npos) return true;
        return false;
    }
};

// Opens a sealed box the way a parent's phone does, with python3-cryptography
// and only the parent's own seed and the device's public key. Nothing when
// the box does not open under that key.
inline std::optional<std::string> parentOpens(const KeyPair& parent, const std::string& devicePublicKey,
                                       const std::string& sealedBase64) {
    static constexpr const char* kScript = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.exceptions import InvalidTag
P = 2**255 - 19
r = json.load(sys.stdin)
y = int.from_bytes(base64.b64decode(r["device"]), "little") & ((1 << 255) - 1)
u = ((1 + y) * pow(1 - y, P - 2, P) % P).to_bytes(32, "little")
mine = X25519PrivateKey.from_private_bytes(hashlib.sha512(base64.b64decode(r["seed"])).digest()[:32])
key = HKDF(hashes.SHA256(), 32, b"mirelane-e2e-v1", None).derive(mine.exchange(X25519PublicKey.from_public_bytes(u)))
box = base64.b64decode(r["sealed"], validate=True)
try:
    print(json.dumps({"plaintext": base64.b64encode(AESGCM(key).decrypt(box[:12], box[12:], None)).decode()}))
except InvalidTag:
    print(json.dumps({}))
)PY";
    ProcessRequest req;
    req.argv = {"/usr/bin/python3", "-c", kScript};
    req.stdinData = nlohmann::json{{"seed", base64::encode(parent.seed())},
                                   {"device", devicePublicKey},
                                   {"sealed", sealedBase64}}
                        .dump();
    req.timeout = std::chrono::seconds(20);
    auto r = ProcessRunner::shared().run(req);
    if (!r || !r->succeeded()) {
        ADD_FAILURE() << "python failed: " << (r ? r->standardError : r.error().message());
        return std::nullopt;
    }
    auto out = nlohmann::json::parse(r->standardOutput, nullptr, false);
    if (!out.is_object() || !out.contains("plaintext")) return std::nullopt;
    auto bytes = base64::decode(out["plaintext"].get<std::string>());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

inline SMPQueuePair queuePair(const std::string& c2p) {
    return SMPQueuePair{c2p, "p2c-" + c2p, base64::encode(std::string_view("queue secret " + c2p)), std::nullopt};
}

}  // namespace mirelane::testing
