#include "mirelaned/core/DaemonState.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/RuleMutations.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

std::atomic<DaemonState*> gProcessWide{nullptr};

std::string lowercased(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmedBlanks(std::string_view s) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

DaemonState* DaemonState::processWide() { return gProcessWide.load(); }
void DaemonState::setProcessWide(DaemonState* state) { gProcessWide.store(state); }

DaemonState::DaemonState() : DaemonState(Environment{}) {}

DaemonState::DaemonState(Environment environment)
    : clock_(environment.clock ? environment.clock : &Clock::system()),
      processRunner_(environment.processRunner ? environment.processRunner : &ProcessRunner::shared()),
      systemProtections_(environment.systemProtections ? environment.systemProtections : &SystemProtections::shared()),
      health_(environment.health ? environment.health : &DaemonHealth::shared()),
      opLog_(environment.opLog ? environment.opLog : &OpLog::shared()),
      notifyCenter_(environment.notifyCenter),
      appGroup_(environment.appGroup),
      appProcesses_(environment.appProcesses),
      tabCloser_(std::move(environment.tabCloser)),
      loadDetailedTabs_(std::move(environment.loadDetailedTabs)),
      wallClockRecheck_(environment.wallClockRecheck > std::chrono::milliseconds::zero()
                            ? environment.wallClockRecheck
                            : std::chrono::milliseconds(1)),
      console_(environment.console),
      users_(environment.users),
      hardware_(environment.hardware),
      serviceManager_(environment.serviceManager),
      timerQueue_("local.mirelane.daemon.state-timers") {
    construct();
}

DaemonState::~DaemonState() {
    shuttingDown_.store(true);
    std::vector<std::shared_ptr<Timer>> timers = update([](Fields& f) {
        return std::vector<std::shared_ptr<Timer>>{std::exchange(f.timeLimitTimer, nullptr),
                                                   std::exchange(f.competitionExpiryTimer, nullptr),
                                                   std::exchange(f.allowExpiryTimer, nullptr)};
    });
    for (auto& t : timers)
        if (t) t->cancel();
    // A handler already running finishes before the fields go away; one that
    // armed a new timer meanwhile has it cancelled here.
    if (!timerQueue_.isCurrent()) timerQueue_.sync([] {});
    for (auto& t : update([](Fields& f) {
             return std::vector<std::shared_ptr<Timer>>{std::exchange(f.timeLimitTimer, nullptr),
                                                        std::exchange(f.competitionExpiryTimer, nullptr),
                                                        std::exchange(f.allowExpiryTimer, nullptr)};
         }))
        if (t) t->cancel();
    // Pending SIGKILL follow-ups go with the state.
    std::vector<KillFollowUp> followUps;
    {
        std::lock_guard lock(killFollowUpsMutex_);
        followUps.swap(killFollowUps_);
    }
    for (auto& followUp : followUps) followUp.timer->cancel();
    if (processWide() == this) setProcessWide(nullptr);
}

std::shared_ptr<Timer> DaemonState::scheduleAt(Date when, std::function<void()> handler) {
    if (shuttingDown_.load()) return nullptr;
    // The moment is on the wall clock. The timer is one-shot and aimed at the
    // moment itself, but never sleeps longer than wallClockRecheck_ at once:
    // each wake measures the wall clock again and aims anew, so it fires on
    // time and, after the clock jumps or the machine sleeps, at most one
    // recheck late.
    const auto untilDue = [this, when] {
        const Date now = clock_->now();
        Date::duration delay = when <= now ? Date::duration::zero() : when - now;
        if (delay > wallClockRecheck_) delay = wallClockRecheck_;
        return std::chrono::ceil<std::chrono::milliseconds>(delay);
    };
    return Timer::rearming(timerQueue_, untilDue(),
                           [this, when, untilDue, handler = std::move(handler)]()
                               -> std::optional<std::chrono::milliseconds> {
                               if (shuttingDown_.load()) return std::nullopt;
                               if (clock_->now() < when) return untilDue();
                               handler();
                               return std::nullopt;
                           });
}

// ---------------------------------------------------------------- construction

void DaemonState::construct() {
    // 1. Every field has its default (Fields' initialisers).
    // 2. Device key.
    loadOrCreateDeviceKey();

    // 3. The persisted state.
    const std::optional<PersistedState> persisted = loadState();
    if (persisted) applyPersisted(*persisted);

    // 4. Competition window: a future expiry turns the mode on whatever the
    // stored flag said; a past one turns it off.
    if (persisted && persisted->competitionModeExpiresAt) {
        const Date expiry = *persisted->competitionModeExpiresAt;
        const bool future = expiry > clock_->now();
        update([&](Fields& f) {
            f.competitionMode = future;
            f.competitionModeExpiresAt = future ? std::optional<Date>(expiry) : std::nullopt;
        });
    }

    migrateWWWDomainRules();  // 5
    dedupeRules();            // 6
    resolveChildName();       // 7
    seedDefaultCategoryRules();  // 8
    rebuildBlockedApps();     // 9
    (void)makePolicySyncPayload();  // 10: brings cachedBlockedDomains up to date
    purgeVPNDetectedEvents();  // 11

    // 12. Competition expiry timer.
    const bool competitionWithExpiry =
        read([](const Fields& f) { return f.competitionMode && f.competitionModeExpiresAt.has_value(); });
    if (competitionWithExpiry) scheduleCompetitionExpiryTimer();
    // 13.
    scheduleAllowExpiryTimer();
    // 14. An allow that expired while the daemon was down: quit the apps its
    // end blocks again, once however many such rules exist.
    const Date now = clock_->now();
    const bool expiredAllow = read([&](const Fields& f) {
        return std::any_of(f.rules.begin(), f.rules.end(), [&](const PolicyRule& r) {
            return r.action == PolicyRule::RuleAction::allow && r.isExpired(now);
        });
    });
    if (expiredAllow) terminateBlockedRunningApps();

    // 15.
    const std::string summary = read([](const Fields& f) {
        return "DaemonState loaded: setup=" + std::string(f.isSetupComplete ? "true" : "false") +
               " rules=" + std::to_string(f.rules.size()) + " parents=" + std::to_string(f.pairedParents.size()) +
               " kid=" + (f.kidName ? *f.kidName : std::string("nil"));
    });
    stateLog().info(summary);

    // 16.
    saveCoordinationState();
}

void DaemonState::loadOrCreateDeviceKey() {
    DaemonDeviceKeyOutcome outcome = KeyPair::loadOrCreateDaemonDeviceKey(*clock_);
    if (outcome.movedAside)
        stateLog().error("device key file unusable (" +
                         (outcome.loadError ? outcome.loadError->description() : std::string("unknown")) +
                         "); kept as " + outcome.movedAside->filename().string());
    if (outcome.keyPair) {
        if (outcome.generated)
            stateLog().info("generated new device key: " + outcome.keyPair->publicKeyBase64().substr(0, 16) + "...");
        update([&](Fields& f) { f.keyPair = std::move(outcome.keyPair); });
        return;
    }
    std::string why;
    if (outcome.saveError)
        why = outcome.saveError->message();
    else if (outcome.moveAsideError)
        why = "could not keep the unusable key file: " + outcome.moveAsideError->message();
    else if (outcome.loadError)
        why = outcome.loadError->description();
    else
        why = "unknown error";
    stateLog().error("failed to create device key: " + why);
}

void DaemonState::applyPersisted(const PersistedState& p) {
    update([&](Fields& f) {
        f.isSetupComplete = p.isSetupComplete;
        f.kidName = p.kidName;
        f.kidAccountUsername = p.kidAccountUsername;
        f.deviceName = p.deviceName;
        f.rules = p.rules;
        f.pairedParents = p.pairedParents;
        f.savedQueuePairs = p.queuePairs.value_or(std::map<std::string, SMPQueuePair>{});
        f.familyParents.clear();
        if (p.familyParents) f.familyParents.insert(p.familyParents->begin(), p.familyParents->end());
        f.filterDebugDisarmed = p.filterDebugDisarmed;
        f.esDebugDisarmed = p.esDebugDisarmed;
        f.dnsDebugDisarmed = p.dnsDebugDisarmed;
        f.chromePrefsDebugDisarmed = p.chromePrefsDebugDisarmed;
        // The expiry is applied by construction step 4.
        f.competitionMode = p.competitionMode;
        f.competitionModeExpiresAt.reset();
        f.blocklistVersions = p.blocklistVersions;
        f.kidId = p.kidId;
        f.policyVersion = p.policyVersion.value_or(0);
        f.aiClassifiedAllowedDomains.clear();
        if (p.aiClassifiedAllowedDomains)
            f.aiClassifiedAllowedDomains.insert(p.aiClassifiedAllowedDomains->begin(),
                                                p.aiClassifiedAllowedDomains->end());
        f.uninstallRequested = p.uninstallRequested.value_or(false);
        f.wasEnrolled = p.wasEnrolled.value_or(false);
        f.appOpenedForEnrollment = p.appOpenedForEnrollment.value_or(false);
        f.lastOpenedBuild = p.lastOpenedBuild;
        f.isMDMProfileBasedSetup = p.isMDMProfileBasedSetup;
        f.screenTimeBonusMinutes = p.screenTimeBonusMinutes.value_or(0);
        f.screenTimeBonusDay = p.screenTimeBonusDay;
        f.pairingCodeShownAt = p.pairingCodeShownAt;
    });
}

void DaemonState::migrateWWWDomainRules() {
    const std::size_t replaced = update([](Fields& f) {
        std::size_t n = 0;
        for (PolicyRule& rule : f.rules) {
            if (rule.type != PolicyRule::RuleType::domain) continue;
            std::string normalized = RuleMutations::normalizeDomain(rule.target);
            if (normalized == lowercased(rule.target)) continue;
            // Same rule on the apex domain; the exception list does not carry over.
            rule.target = std::move(normalized);
            rule.except.reset();
            ++n;
        }
        return n;
    });
    if (replaced == 0) return;
    stateLog().info("migrated " + std::to_string(replaced) + " www.X domain rule(s) to apex");
    saveState();
    syncPolicyToDisk();
}

void DaemonState::dedupeRules() {
    const auto counts = update([](Fields& f) {
        const std::size_t before = f.rules.size();
        std::set<std::string> seen;
        std::vector<PolicyRule> kept;
        kept.reserve(before);
        for (PolicyRule& rule : f.rules) {
            std::string key = std::string(wireText(rule.type)) + "|" + std::string(wireText(rule.action)) + "|" +
                              lowercased(rule.target);
            if (seen.insert(std::move(key)).second) kept.push_back(std::move(rule));
        }
        f.rules = std::move(kept);
        return std::pair{f.rules.size(), before};
    });
    if (counts.first < counts.second)
        stateLog().info("deduped rules: " + std::to_string(counts.first) + " (was " + std::to_string(counts.second) +
                        ")");
}

void DaemonState::resolveChildName() {
    const auto account = read([](const Fields& f) -> std::optional<std::string> {
        if (f.kidName && !f.kidName->empty()) return std::nullopt;
        if (!f.kidAccountUsername || f.kidAccountUsername->empty()) return std::nullopt;
        return f.kidAccountUsername;
    });
    if (!account) return;
    const std::optional<std::string> name = realName(*account);
    if (!name || name->empty()) return;
    update([&](Fields& f) {
        f.kidName = *name;
        f.deviceName.reset();
    });
    stateLog().info("init migration: kidName resolved to '" + *name + "' from account '" + *account +
                    "'; cleared stale deviceName");
    saveState();
}

void DaemonState::seedDefaultCategoryRules() {
    const Date now = clock_->now();
    update([&](Fields& f) {
        for (std::string_view category : kDefaultCategories) {
            const bool named = std::any_of(f.rules.begin(), f.rules.end(), [&](const PolicyRule& r) {
                return r.type == PolicyRule::RuleType::category && lowercased(r.target) == category;
            });
            if (named) continue;
            PolicyRule rule;
            rule.id = newUUIDString();
            rule.type = PolicyRule::RuleType::category;
            rule.target = std::string(category);
            rule.action = PolicyRule::RuleAction::block;
            rule.createdAt = now;
            rule.enabled = true;
            f.rules.push_back(std::move(rule));
        }
    });
}

void DaemonState::rebuildBlockedApps() {
    update([](Fields& f) {
        f.blockedApps.clear();
        for (const PolicyRule& rule : f.rules) {
            if (rule.type != PolicyRule::RuleType::app || rule.action != PolicyRule::RuleAction::block) continue;
            if (const auto* app = AppSignature::lookup(rule.target)) f.blockedApps.insert(app->teamId);
        }
    });
}

void DaemonState::purgeVPNDetectedEvents() {
    MirelaneEventLog::filter([](const MirelaneEvent& e) { return !(e.cat == "vpn" && e.kind == "detected"); });
}

// ------------------------------------------------------------------ accounts

std::optional<std::string> DaemonState::parseRealName(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = output.find('\n', start);
        lines.push_back(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    static constexpr std::string_view kPrefix = "RealName:";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with(kPrefix)) continue;
        std::string sameLine = trimmedBlanks(std::string_view(lines[i]).substr(kPrefix.size()));
        if (!sameLine.empty()) return sameLine;
        if (i + 1 < lines.size()) {
            std::string next = trimmedBlanks(lines[i + 1]);
            if (!next.empty()) return next;
        }
    }
    return std::nullopt;
}

std::optional<std::string> DaemonState::realName(const std::string& account) const {
    ProcessRequest request;
    request.argv = {"/usr/bin/dscl", ".", "-read", "/Users/" + account, "RealName"};
    auto result = processRunner_->run(request);
    if (!result || !result->succeeded()) return std::nullopt;
    return parseRealName(result->standardOutput);
}

// ------------------------------------------------------------------ pending

void DaemonState::recordPendingUnenforced(const std::string& requestedBy, const std::string& summary) {
    std::lock_guard lock(pendingLock);
    if (pendingUnenforced_.size() >= pendingUnenforcedCap) return;
    pendingUnenforced_.emplace_back(requestedBy, summary);
}

std::size_t DaemonState::pendingUnenforcedCount() {
    std::lock_guard lock(pendingLock);
    return pendingUnenforced_.size();
}

std::vector<std::pair<std::string, std::string>> DaemonState::takePendingUnenforced() {
    std::lock_guard lock(pendingLock);
    return std::exchange(pendingUnenforced_, {});
}

}  // namespace mirelane
