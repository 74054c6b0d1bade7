#include "mirelaned/core/DaemonCallbacks.h"

#include <algorithm>

#include "MirelaneApple/policy/RuleMutations.h"
#include "MirelaneApple/report/DeviceIdentitySource.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/channel/RuleAckSending.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/activity/HostCategorizer.h"
#include "mirelaned/serverlink/PolicyClient.h"

namespace mirelane {

namespace {
const SystemLogger& reportLog() {
    static const SystemLogger log("local.mirelane.daemon", "report");
    return log;
}
}  // namespace

const std::set<std::string, std::less<>>& DaemonCallbacks::domainEventCategories() {
    static const std::set<std::string, std::less<>> categories{"filter", "safesearch", "games"};
    return categories;
}

DaemonCallbacks::DaemonCallbacks(Dependencies deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : Clock::system()),
      tasks_(deps_.tasks ? *deps_.tasks : Dispatcher::shared()),
      blockDedupQueue_("local.mirelane.daemon.blockDedup") {}

void DaemonCallbacks::task(std::function<void()> work) { tasks_.post(std::move(work)); }

void DaemonCallbacks::sendParentReport(ReportData data, MLReport::ReportType type) {
    task([this, data = std::move(data), type]() mutable {
        const auto key = deps_.state.read([](const DaemonState::Fields& f) { return f.keyPair; });
        if (!key) return;  // no device key: dropped without a trace
        MLReport report;
        report.deviceId = key->publicKeyBase64();
        report.timestamp = clock_.now();
        report.type = type;
        report.data = std::move(data);
        deps_.reportSender.encryptAndSend(std::move(report));
    });
}

// ---- Block events.

bool DaemonCallbacks::blockEventDedupAllows(const std::string& key) {
    const Date now = clock_.now();
    std::erase_if(blockDedupExpiry_, [&](const auto& entry) { return entry.second <= now; });
    if (blockDedupExpiry_.contains(key)) return false;
    blockDedupExpiry_[key] = addSaturating(now, blockDedupWindow);
    return true;
}

std::string DaemonCallbacks::blockReason(const std::optional<std::string>& target,
                                         const std::optional<std::string>& detail) {
    if (!detail) return "blocked";
    std::string reason = *detail;
    if (target) {
        const std::string prefix = *target + " \u2014 ";
        if (detail->starts_with(prefix)) reason = detail->substr(prefix.size());
    }
    return reason.empty() ? "blocked" : reason;
}

void DaemonCallbacks::handleBlockEvent(const MirelaneEvent& event) {
    const bool domainEvent = domainEventCategories().contains(event.cat) || event.cat.starts_with("category:");
    std::optional<std::string> keyTarget;
    if (event.target) {
        if (domainEvent) {
            const auto listed = deps_.state.read([](const DaemonState::Fields& f) { return f.cachedBlockedDomains; });
            keyTarget = RuleMutations::matchedDomain(*event.target, listed);
        } else {
            keyTarget = event.target;
        }
    }
    const std::string key = event.cat + "|" + keyTarget.value_or("");
    bool allowed = false;
    blockDedupQueue_.sync([&] { allowed = blockEventDedupAllows(key); });
    if (!allowed) return;

    BlockedAttemptReport report;
    if (domainEvent)
        report.domain = keyTarget;
    else
        report.appName = keyTarget;
    report.reason = blockReason(event.target, event.detail);
    sendParentReport(ReportData(std::move(report)), MLReport::ReportType::blockedAttempt);
}

// ---- Other component callbacks.

void DaemonCallbacks::handleTimeLimitReached(const std::string& app, std::int64_t usedMinutes,
                                             std::int64_t limitMinutes) {
    sendParentReport(ReportData(TimeLimitReport{app, limitMinutes, usedMinutes}),
                     MLReport::ReportType::timeLimitReached);
}

void DaemonCallbacks::handleScreenTimeStatus(const ScreenTimeStatusReport& status, std::int64_t ttlSeconds) {
    if (deps_.sendScreenTimeStatus) {
        task([this, status, ttlSeconds] { deps_.sendScreenTimeStatus(status, ttlSeconds); });
        return;
    }
    task([this, status, ttlSeconds] {
        const auto key = deps_.state.read([](const DaemonState::Fields& f) { return f.keyPair; });
        if (!key) {
            reportLog().info(std::string("sendScreenTimeStatus skipped (keyPair not loaded) locked=") +
                             (status.lockdownActive ? "true" : "false"));
            return;
        }
        MLReport report;
        report.deviceId = key->publicKeyBase64();
        report.timestamp = clock_.now();
        report.type = MLReport::ReportType::screenTimeStatus;
        report.data = ReportData(status);
        deps_.reportSender.encryptAndSend(std::move(report), std::nullopt, ttlSeconds);
    });
}

void DaemonCallbacks::handleDwellThreshold(const std::string& host, std::int64_t minutes,
                                           const std::optional<DwellSampler::HostCategory>& category,
                                           const std::optional<std::string>& route) {
    task([this, host, minutes, category, route] {
        if (category)
            deps_.hostCategorizer.handleCategorizedDwell(host, category->category, category->recreational, minutes,
                                                         route);
        else
            deps_.hostCategorizer.handleUncategorizedDwell(host, minutes);
    });
}

void DaemonCallbacks::handleVPNDetected(const std::string& owner) {
    sendParentReport(ReportData(BlockedAttemptReport{"VPN", std::nullopt, owner}),
                     MLReport::ReportType::blockedAttempt);
}

void DaemonCallbacks::handleDNSTampered(const std::vector<std::string>& services) {
    std::string reason = "DNS tampered on: ";
    for (std::size_t i = 0; i < services.size(); ++i) reason += (i ? ", " : "") + services[i];
    sendParentReport(ReportData(BlockedAttemptReport{"DNS Protection", std::nullopt, std::move(reason)}),
                     MLReport::ReportType::blockedAttempt);
}

// ---- Timer handlers.

void DaemonCallbacks::summaryUploadTick() {
    if (!deps_.uploadSummaryCache) return;
    task([this] { deps_.uploadSummaryCache(); });
}

void DaemonCallbacks::policyPollTick() {
    // Claiming the in-flight mark is atomic, so polls never overlap each
    // other or a refresh the server link started.
    if (!deps_.policyClient.tryBeginRefresh()) return;
    task([this] { deps_.policyClient.refresh(); });
}

std::string DaemonCallbacks::protectionsActiveMessage(const std::optional<std::string>& deviceName,
                                                      const std::vector<std::string>& summaries) {
    std::string message = "Protections are now active on " + deviceName.value_or("this Mac") + ". Now enforced:\n\u2022 ";
    for (std::size_t i = 0; i < summaries.size(); ++i) message += (i ? "\n\u2022 " : "") + summaries[i];
    return message;
}

void DaemonCallbacks::protectionActivationWatchTick() {
    if (deps_.state.pendingUnenforcedCount() == 0) return;
    if (!deps_.protectionsReady || !deps_.protectionsReady()) return;
    const auto taken = deps_.state.takePendingUnenforced();
    if (taken.empty()) return;
    std::vector<std::pair<std::string, std::vector<std::string>>> byParent;
    for (const auto& [requestedBy, summary] : taken) {
        auto it = std::ranges::find_if(byParent, [&](const auto& e) { return e.first == requestedBy; });
        if (it == byParent.end()) it = byParent.insert(byParent.end(), {requestedBy, {}});
        it->second.push_back(summary);
    }
    const auto deviceName = deps_.state.read([](const DaemonState::Fields& f) { return f.deviceName; });
    for (auto& [parent, summaries] : byParent) {
        if (deps_.ruleAcks) {
            task([this, parent, message = protectionsActiveMessage(deviceName, summaries)] {
                deps_.ruleAcks->sendRuleAck(std::nullopt, "policy_snapshot", "ok", message, std::nullopt, parent);
            });
            continue;
        }
        task([this, parent, message = protectionsActiveMessage(deviceName, summaries)] {
            const auto key = deps_.state.read([](const DaemonState::Fields& f) { return f.keyPair; });
            if (!key) return;
            const DaemonState::PolicySnapshot snapshot = deps_.state.policySnapshot();
            RuleAckReport ack;
            ack.tool = "policy_snapshot";
            ack.status = "ok";
            ack.summary = message;
            ack.blockedApps = snapshot.blockedApps;
            ack.blockedDomains = snapshot.blockedDomains;
            ack.blockedCategories = snapshot.blockedCategories;
            ack.allowedApps = snapshot.allowedApps;
            ack.timeLimits = snapshot.timeLimits;
            MLReport report;
            report.deviceId = key->publicKeyBase64();
            report.timestamp = clock_.now();
            report.type = MLReport::ReportType::ruleAck;
            report.data = ReportData(std::move(ack));
            deps_.reportSender.encryptAndSend(std::move(report), parent);
        });
    }
}

}  // namespace mirelane
