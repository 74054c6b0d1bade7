#include "mirelaned/channel/ReportSender.h"

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

constexpr const char* kEllipsis = "\u2026";

// The first n characters of a key or queue id, for log lines.
std::string head(const std::string& text, std::size_t n) { return text.substr(0, n); }

std::string typeText(MLReport::ReportType type) { return std::string(wireText(type)); }

std::optional<KeyPair> deviceKey(const DaemonState& state) {
    return state.read([](const DaemonState::Fields& f) { return f.keyPair; });
}

}  // namespace

ReportSender::ReportSender(DaemonState& state, std::string relayBaseURL)
    : ReportSender(state, std::move(relayBaseURL), Options{}) {}

ReportSender::ReportSender(DaemonState& state, std::string relayBaseURL, Options options)
    : state_(state),
      relay_(std::move(relayBaseURL)),
      opLog_(options.opLog ? *options.opLog : OpLog::shared()),
      health_(options.health ? *options.health : DaemonHealth::shared()),
      clock_(options.clock ? *options.clock : Clock::system()),
      identity_(options.identity),
      loadDetailedTabs_(std::move(options.loadDetailedTabs)),
      mdmEnrolled_(std::move(options.mdmEnrolled)),
      liveOpenTabHosts_(std::move(options.liveOpenTabHosts)),
      inputs_(ReportInputs::Dependencies{.appNames = options.appNames,
                                         .loadOpenTabs = std::move(options.loadOpenTabs),
                                         .isNoiseHost = std::move(options.isNoiseHost),
                                         .opLog = &opLog_,
                                         .clock = &clock_}),
      log_("local.mirelane.daemon", "report"),
      sendPool_(std::make_unique<Dispatcher>(2)) {
    auto saved = state_.read([](const DaemonState::Fields& f) { return f.savedQueuePairs; });
    const std::size_t restored = saved.size();
    {
        std::lock_guard lock(mutex_);
        queuePairs_ = std::move(saved);
    }
    diag("ReportSender init: restored " + std::to_string(restored) + " queue pairs from state");
    rebuildCryptos();
}

ReportSender::~ReportSender() { sendPool_.reset(); }

void ReportSender::diag(const std::string& text) { diagLog(opLog_, text); }

std::string ReportSender::displayName() const {
    return identity_ ? identity_->deviceDisplayName() : state_.deviceDisplayName();
}

// ---- Channel keys ----

void ReportSender::setQueuePair(const SMPQueuePair& pair, const std::string& parentKey) {
    diag("setQueuePair: parent=" + head(parentKey, 16) + "... c2p=" + head(pair.childToParentQueue, 16) + "...");
    {
        std::lock_guard lock(mutex_);
        queuePairs_[parentKey] = pair;
    }
    state_.update([&](DaemonState::Fields& f) { f.savedQueuePairs[parentKey] = pair; });
    state_.saveState();
    rebuildCryptos();
}

void ReportSender::retainOnlyParents(const std::set<std::string>& keep) {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto it = queuePairs_.begin(); it != queuePairs_.end();) {
            if (!keep.contains(it->first)) {
                it = queuePairs_.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
    }
    if (dropped == 0) return;
    log_.info("retainOnlyParents: dropped " + std::to_string(dropped) + " stale queue pair(s)");
    rebuildCryptos();
}

void ReportSender::rebuildCryptos() {
    auto [key, parents] = state_.read([](const DaemonState::Fields& f) {
        return std::pair{f.keyPair, f.pairedParents};
    });
    std::size_t pairCount;
    {
        std::lock_guard lock(mutex_);
        pairCount = queuePairs_.size();
    }
    diag(std::string("rebuildCryptos: keyPair=") + (key ? "true" : "false") +
         " parents=" + std::to_string(parents.size()) + " queuePairs=" + std::to_string(pairCount));
    if (!key) {
        {
            std::lock_guard lock(mutex_);
            parentCryptos_.clear();
        }
        health_.setParentCryptosReady(0);
        return;
    }
    std::vector<ParentCrypto> built;
    for (const auto& parent : parents) {
        if (auto crypto = makeParentCrypto(parent, *key)) built.push_back(std::move(*crypto));
    }
    const std::size_t ready = built.size();
    {
        std::lock_guard lock(mutex_);
        parentCryptos_ = std::move(built);
    }
    log_.info("rebuildCryptos: " + std::to_string(ready) + " parent(s) ready");
    health_.setParentCryptosReady(static_cast<int>(ready));
}

std::optional<ReportSender::ParentCrypto> ReportSender::makeParentCrypto(const DaemonParentInfo& parent,
                                                                         const KeyPair& deviceKey) {
    const std::string& k = parent.publicKeyBase64;
    const std::string keyHead = head(k, 16);
    auto raw = base64::decode(k);
    if (!raw) {
        diag("rebuildCryptos: invalid base64 pubkey parent=" + keyHead + kEllipsis);
        log_.error("rebuildCryptos: invalid base64 pubkey " + keyHead);
        return std::nullopt;
    }
    auto shared = E2ECrypto::deriveSharedSecret(deviceKey, *raw);
    if (!shared) {
        diag("rebuildCryptos: deriveSharedSecret FAILED parent=" + keyHead + kEllipsis +
             " error=" + describe(shared.error()));
        log_.error("rebuildCryptos: failed to derive key for " + keyHead);
        return std::nullopt;
    }
    std::optional<SMPQueuePair> pair;
    {
        std::lock_guard lock(mutex_);
        if (auto it = queuePairs_.find(k); it != queuePairs_.end()) pair = it->second;
    }
    if (!pair) {
        diag("rebuildCryptos: no queue pair yet parent=" + keyHead + kEllipsis);
        log_.info("rebuildCryptos: no queue pair yet for " + keyHead);
        return std::nullopt;
    }
    return ParentCrypto{k, std::move(*pair), std::move(*shared)};
}

std::map<std::string, SMPQueuePair> ReportSender::queuePairs() const {
    std::lock_guard lock(mutex_);
    return queuePairs_;
}

std::size_t ReportSender::parentCryptoCount() const {
    std::lock_guard lock(mutex_);
    return parentCryptos_.size();
}

std::vector<std::string> ReportSender::parentCryptoKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& c : parentCryptos_) keys.push_back(c.publicKeyBase64);
    return keys;
}

// ---- Delivery ----

void ReportSender::encryptAndSend(MLReport report, std::optional<std::string> toParent,
                                  std::optional<std::int64_t> ttlSeconds) {
    sendPool_->post([this, report = std::move(report), toParent = std::move(toParent), ttlSeconds]() mutable {
        deliver(std::move(report), std::move(toParent), ttlSeconds);
    });
}

void ReportSender::deliver(MLReport report, std::optional<std::string> toParent,
                           std::optional<std::int64_t> ttlSeconds) {
    const std::string type = typeText(report.type);
    const std::string target = toParent ? head(*toParent, 12) : std::string("<broadcast>");
    // An answer to a command (a parent's, through the server) is said within
    // the server's budget: a flood of commands must not write a line each.
    // The daemon's own reports (alerts, lockdown, screen time) always are.
    const bool answer = toParent || report.type == MLReport::ReportType::ruleAck;
    const auto diag = [&](const std::string& text) {
        if (answer) diagLogQuoting(opLog_, text);
        else this->diag(text);
    };

    auto [key, roster] = state_.read([](const DaemonState::Fields& f) { return std::pair{f.keyPair, f.familyParents}; });
    if (!key) {
        diag("report dropped \u2014 no keyPair type=" + type + " target=" + target + kEllipsis);
        log_.info("report dropped \u2014 no keyPair");
        return;
    }
    if (!report.deviceName) report.deviceName = displayName();

    std::vector<std::string> targets;
    if (toParent) {
        targets.push_back(*toParent);
    } else {
        targets.assign(roster.begin(), roster.end());
    }
    if (targets.empty()) {
        diag("report dropped \u2014 no target parents in roster type=" + type + " target=" + target + kEllipsis +
             " familyParents=" + std::to_string(roster.size()));
        log_.info("report dropped \u2014 no target parents in roster");
        return;
    }

    auto plaintext = wireJSONEncoder().encode(report);
    if (!plaintext) {
        const std::string error = plaintext.error().description;
        diag("report encode FAILED type=" + type + " error=" + error);
        log_.error("report encode FAILED: " + error);
        return;
    }

    for (const auto& parent : targets) {
        const std::string p12 = head(parent, 12), p16 = head(parent, 16);
        auto raw = base64::decode(parent);
        if (!raw) {
            diag("report send FAILED \u2014 invalid base64 pubkey type=" + type + " parent=" + p12 + kEllipsis);
            log_.error("encryptAndSend: invalid base64 pubkey " + p16 + kEllipsis);
            continue;
        }
        auto shared = E2ECrypto::deriveSharedSecret(*key, *raw);
        if (!shared) {
            const std::string error = describe(shared.error());
            diag("report send FAILED \u2014 deriveSharedSecret type=" + type + " parent=" + p12 + kEllipsis +
                 " error=" + error);
            log_.error("encryptAndSend: deriveSharedSecret FAILED for " + p16 + kEllipsis + ": " + error);
            continue;
        }
        std::optional<SMPQueuePair> pair;
        std::size_t pairCount;
        {
            std::lock_guard lock(mutex_);
            pairCount = queuePairs_.size();
            if (auto it = queuePairs_.find(parent); it != queuePairs_.end()) pair = it->second;
        }
        if (!pair) {
            diag("report dropped \u2014 no queuePair (smp_paired hasn't arrived) type=" + type + " parent=" + p12 +
                 kEllipsis + " queuePairs=" + std::to_string(pairCount));
            log_.info("encryptAndSend: no queuePair yet for " + p16 + kEllipsis + ", skipping this send");
            continue;
        }
        auto failed = [&](const std::string& error) {
            diag("report send FAILED type=" + type + " parent=" + p12 + kEllipsis + " error=" + error);
            log_.error("report send FAILED to " + p12 + kEllipsis + ": " + error);
        };
        auto sealed = E2ECrypto::encrypt(crypto::view(*plaintext), *shared);
        if (!sealed) {
            failed(crypto::describe(sealed.error()));
            continue;
        }
        log_.info("encryptAndSend: to=" + p12 + kEllipsis + " plaintext=" + std::to_string(plaintext->size()) +
                  "B ciphertext=" + std::to_string(sealed->size()) + "B");
        const std::string& queue = pair->childToParentQueue;
        auto sent = smpSend(queue, base64::encode(*sealed), ttlSeconds);
        if (!sent) {
            failed(sent.error().description);
            continue;
        }
        diag("report sent type=" + type + " parent=" + p12 + kEllipsis + " queue=" + head(queue, 8) + kEllipsis);
        log_.info("report sent type=" + type + " queue=" + head(queue, 8));
    }
}

std::expected<void, RelayClient::Error> ReportSender::smpSend(const std::string& queueId,
                                                              const std::string& ciphertext,
                                                              std::optional<std::int64_t> ttlSeconds) {
    auto key = deviceKey(state_);
    if (!key) return {};
    auto request = RelaySendRequest::make(*key, queueId, ciphertext, ttlSeconds, clock_.now());
    auto sent = relay_.send(request);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

void ReportSender::sendSysextApprovalNeeded(std::optional<std::string> currentVersion, const std::string& newVersion) {
    auto key = deviceKey(state_);
    if (!key) {
        diag("sendSysextApprovalNeeded skipped (keyPair not loaded): newVersion=" + newVersion);
        return;
    }
    MLReport report;
    report.deviceId = key->publicKeyBase64();
    report.timestamp = clock_.now();
    report.type = MLReport::ReportType::sysextApprovalNeeded;
    report.data = ReportData(SysextApprovalAlert{currentVersion, newVersion});
    deliver(std::move(report));
    diag("sendSysextApprovalNeeded sent: " + currentVersion.value_or("?") + " \u2192 " + newVersion);
}

// ---- Daily-summary throttle ----

bool ReportSender::claimSummarySlot(const std::string& parent, Date now) {
    std::lock_guard lock(mutex_);
    auto it = lastSummarySentByParent_.find(parent);
    if (it != lastSummarySentByParent_.end() && now - it->second < perParentSummaryCooldown) return false;
    lastSummarySentByParent_[parent] = now;
    return true;
}

}  // namespace mirelane
