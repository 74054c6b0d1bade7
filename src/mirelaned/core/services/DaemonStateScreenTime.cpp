// The screen-time operations of DaemonState that the state itself calls
// (construction and the status snapshot).
//
// MINIMAL FORMS. The screen-time subsystem replaces this file with the whole
// set of operations (metering, budget, downtime, lockdown, the 60-second
// tick). What is here:
//   - scheduleCompetitionExpiryTimer(), isPauseActive(), isDowntimeActive(),
//     isChromeRestartPending() and bonusMinutesToday() are the full behaviour
//     (the usage source lives in screentime/DaemonStateUsage.cpp);
//   - sendScreenTimeStatusAfterExit() sends the status as far as the state
//     knows it without the evaluation: lock flag, budget with today's bonus,
//     used and remaining minutes, and whether a budget or downtime is set.
//     The full report (reason, lock start, downtime end, grant, the child's
//     presence) comes with the evaluation.

#include <unistd.h>

#include <limits>

#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"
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

std::int64_t DaemonState::bonusMinutesToday() const {
    const std::string today = LocalCalendar::dayString(clock().now());
    return read([&](const Fields& f) -> std::int64_t {
        return f.screenTimeBonusDay == today ? f.screenTimeBonusMinutes : 0;
    });
}

void DaemonState::sendScreenTimeStatusAfterExit(std::int64_t ttlSeconds) {
    // Minimal form: see the file comment.
    const std::optional<std::int64_t> budget = deviceTimeLimitMinutes();
    const std::int64_t bonus = bonusMinutesToday();
    const std::int64_t used = totalUsageMinutesToday();
    const bool downtime = read([](const Fields& f) {
        for (const PolicyRule& rule : f.rules)
            if (rule.enabled && rule.type == PolicyRule::RuleType::device &&
                rule.action == PolicyRule::RuleAction::block && rule.schedule)
                return true;
        return false;
    });
    ScreenTimeStatusReport report;
    report.usedMinutes = used;
    if (budget) {
        report.budgetMinutes = addSaturating(*budget, bonus);
        report.minutesRemaining =
            std::max<std::int64_t>(0, addSaturating(*report.budgetMinutes, -std::max<std::int64_t>(used, 0)));
    }
    report.configured = budget.has_value() || downtime;
    auto [locked, callback] = read([](const Fields& f) { return std::pair{f.lockdownActive, f.onScreenTimeStatus}; });
    report.lockdownActive = locked;
    if (callback) callback(report, ttlSeconds);
}

}  // namespace mirelane
