// The screen-time operations of DaemonState that the state itself calls
// (construction and the status snapshot).
//
// MINIMAL FORMS. The screen-time subsystem replaces this file with the whole
// set of operations (metering, budget, downtime, lockdown, the 60-second
// tick). What is here:
//   - scheduleCompetitionExpiryTimer(), isPauseActive(), isDowntimeActive() and
//     totalUsageMinutesToday() are the full behaviour;
//   - appUsageMinutesToday() has no usage source yet (neither the system's
//     screen-time snapshot nor the process tracker exists), so a computation
//     finds no minutes; the 20-second cache works as in the full form;
//   - isChromeRestartPending() is the full behaviour;
//   - deviceDisplayName() has no model lookup yet (the platform layer has no
//     hardware-model facility), so the model name is "Mac"; the host's name
//     is the kernel's host name.

#include <unistd.h>

#include <limits>

#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/enforcement/ChromeProbes.h"

namespace mirelane {

void DaemonState::scheduleCompetitionExpiryTimer() {
    std::shared_ptr<Timer> previous =
        update([](Fields& f) { return std::exchange(f.competitionExpiryTimer, nullptr); });
    if (previous) previous->cancel();
    if (shuttingDown_.load()) return;
    const std::optional<Date> expiry = read([](const Fields& f) { return f.competitionModeExpiresAt; });
    if (!expiry) return;
    auto timer = scheduleAt(*expiry, [this] {
        // A timer armed for a far expiry can fire early (its delay is bounded):
        // end the mode only once its moment has come.
        const auto current = read([](const Fields& f) { return f.competitionModeExpiresAt; });
        if (current && *current > clock().now())
            scheduleCompetitionExpiryTimer();
        else
            endCompetitionMode();
    });
    std::shared_ptr<Timer> replaced = update([&](Fields& f) { return std::exchange(f.competitionExpiryTimer, timer); });
    if (replaced) replaced->cancel();
}

bool DaemonState::isChromeRestartPending() {
    const auto [pending, since] =
        read([](const Fields& f) { return std::pair{f.chromeRestartPending, f.chromeRestartPendingSince}; });
    if (!pending) return false;
    if (!since) return true;
    // The browser's processes are looked at only while a restart is pending.
    const std::optional<pid_t> pid = chromeProcessIDs(appProcesses_);
    std::optional<Date> started;
    if (pid) {
        started = appProcesses_->startTime(*pid);
        if (!started) return true;
        if (*started <= *since) return true;
    }
    // Gone, or started again since the change: nothing is pending any more
    // (unless the reminder was set anew meanwhile).
    update([&](Fields& f) {
        if (f.chromeRestartPendingSince != since) return;
        f.chromeRestartPending = false;
        f.chromeRestartPendingSince.reset();
    });
    return false;
}

bool DaemonState::isPauseActive() const {
    const Date now = clock().now();
    const std::string today = LocalCalendar::dayString(now);
    return read([&](const Fields& f) {
        for (const PolicyRule& rule : f.rules) {
            if (!rule.enabled || rule.type != PolicyRule::RuleType::device ||
                rule.action != PolicyRule::RuleAction::block)
                continue;
            if (rule.target == "pauseUntilResume") return true;
            if (rule.target == "pauseUntilMidnight" && LocalCalendar::dayString(rule.createdAt) == today) return true;
        }
        return false;
    });
}

bool DaemonState::isDowntimeActive() const {
    const Date now = clock().now();
    return read([&](const Fields& f) {
        for (const PolicyRule& rule : f.rules)
            if (rule.enabled && rule.type == PolicyRule::RuleType::device &&
                rule.action == PolicyRule::RuleAction::block && rule.schedule && rule.schedule->isActive(now))
                return true;
        return false;
    });
}

std::map<std::string, std::int64_t> DaemonState::appUsageMinutesToday() {
    const Date now = clock().now();
    return withUsageCache([&](UsageCache& cache) {
        // In doubles: the cache starts at the distant past, and subtracting
        // that from now in integer nanoseconds would overflow.
        const double age = toUnixSeconds(now) - toUnixSeconds(cache.usageCacheAt);
        if (cache.usageCache && cache.usageCacheAt != Date::min() && age >= 0 && age < cache.usageCacheTTL)
            return *cache.usageCache;
        // Minimal form: no usage source exists yet (see the file comment).
        std::map<std::string, std::int64_t> usage;
        cache.usageCache = usage;
        cache.usageCacheAt = now;
        return usage;
    });
}

std::int64_t DaemonState::totalUsageMinutesToday() {
    std::int64_t total = 0;
    for (const auto& [bundle, minutes] : appUsageMinutesToday()) {
        if (minutes <= 0) continue;
        total = minutes > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                             : total + minutes;
    }
    return total;
}

std::string DaemonState::deviceDisplayName() const {
    const auto [kidName, deviceName] = read([](const Fields& f) { return std::pair{f.kidName, f.deviceName}; });
    if (kidName && !kidName->empty()) return *kidName + "'s Mac";
    if (deviceName) return *deviceName;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Mac";
}

}  // namespace mirelane
