// Screen time decides: pause, downtime, bonus minutes, per-app limits, the
// 60-second tick and the evaluation that locks and unlocks the Mac.

#include <charconv>
#include <chrono>
#include <limits>

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/enforcement/ChromeProbes.h"

namespace mirelane {

namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool isDeviceBlock(const PolicyRule& rule) {
    return rule.enabled && rule.type == PolicyRule::RuleType::device && rule.action == PolicyRule::RuleAction::block;
}

}  // namespace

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
            if (!isDeviceBlock(rule)) continue;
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
            if (isDeviceBlock(rule) && rule.schedule && rule.schedule->isActive(now)) return true;
        return false;
    });
}

std::optional<std::string> DaemonState::lockdownReasonNow() const {
    // The cause that holds the lock now, in the evaluation's order (a pause
    // over downtime, downtime over the budget): a downtime that began since
    // the last evaluation names the lock at once. With no such cause, the
    // reason the evaluation locked for, until the evaluation that lifts the
    // lock: a cause gone since (a pause past midnight, a rule removed) still
    // names the lock it holds.
    const auto [active, stored] =
        read([](const Fields& f) { return std::pair{f.lockdownActive, f.lockdownReason}; });
    if (!active) return std::nullopt;
    if (isPauseActive()) return "paused";
    if (isDowntimeActive()) return "downtime";
    if (stored) return stored;
    return "budget";
}

std::optional<Date> DaemonState::downtimeEndDate() const {
    const Date now = clock().now();
    const auto endTime = read([&](const Fields& f) -> std::optional<std::string> {
        for (const PolicyRule& rule : f.rules)
            if (isDeviceBlock(rule) && rule.schedule && rule.schedule->isActive(now)) return rule.schedule->endTime;
        return std::nullopt;
    });
    if (!endTime) return std::nullopt;
    std::vector<int> numbers;
    std::string_view rest = *endTime;
    while (true) {
        const auto colon = rest.find(':');
        const auto piece = rest.substr(0, colon);
        int value = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (numbers.size() != 2) return std::nullopt;
    const auto today = LocalCalendar::breakDown(now);
    const auto end = LocalCalendar::fromLocal(today.year, today.month, today.day, numbers[0], numbers[1], 0);
    if (!end) return std::nullopt;
    if (*end > now) return end;
    return LocalCalendar::fromLocal(today.year, today.month, today.day + 1, numbers[0], numbers[1], 0);
}

std::int64_t DaemonState::bonusMinutesToday() const {
    const std::string today = LocalCalendar::dayString(clock().now());
    return read([&](const Fields& f) -> std::int64_t {
        return f.screenTimeBonusDay && *f.screenTimeBonusDay == today ? f.screenTimeBonusMinutes : 0;
    });
}

bool DaemonState::isScreenTimeConfigured() const {
    if (deviceTimeLimitMinutes()) return true;
    return read([](const Fields& f) {
        for (const PolicyRule& rule : f.rules)
            if (isDeviceBlock(rule)) return true;
        return false;
    });
}

void DaemonState::checkTimeLimits() {
    const std::string today = LocalCalendar::dayString(clock().now());
    // Yesterday's limits are lifted at the first check of a new day. The
    // limits live only in timeLimitBlockedApps: a parent's own block of the
    // same app (blockedApps) is left alone.
    const bool newDay = update([&](Fields& f) {
        const bool lifted = f.timeLimitExhaustedDay && *f.timeLimitExhaustedDay != today &&
                            !f.timeLimitBlockedApps.empty();
        if (lifted) f.timeLimitBlockedApps.clear();
        f.timeLimitExhaustedDay = today;
        return lifted;
    });
    if (newDay) syncPolicyToDisk();

    struct Limit {
        std::string target;
        std::int64_t dailyMinutes;
    };
    const auto limits = read([](const Fields& f) {
        std::vector<Limit> out;
        // A switched-off limit blocks nothing, as every switched-off rule.
        for (const PolicyRule& rule : f.rules)
            if (rule.enabled && rule.action == PolicyRule::RuleAction::timeLimit && rule.timeLimit)
                out.push_back({rule.target, rule.timeLimit->dailyMinutes});
        return out;
    });
    if (limits.empty()) return;
    const auto usage = appUsageMinutesToday();
    for (const Limit& limit : limits) {
        const AppSignature* app = AppSignature::lookup(limit.target);
        if (!app) continue;
        const auto it = usage.find(app->bundleId);
        const std::int64_t used = it == usage.end() ? 0 : it->second;
        if (used < limit.dailyMinutes) continue;
        const auto [added, reached] = update([&](Fields& f) {
            return std::pair{f.timeLimitBlockedApps.insert(app->teamId).second, f.onTimeLimitReached};
        });
        if (!added) continue;
        syncPolicyToDisk();
        if (reached) reached(limit.target, used, limit.dailyMinutes);
    }
}

void DaemonState::startTimeLimitTimer() {
    reconcileLockdownAtStartup();
    std::shared_ptr<Timer> previous = update([](Fields& f) { return std::exchange(f.timeLimitTimer, nullptr); });
    if (previous) previous->cancel();
    if (shuttingDown_.load()) return;
    auto timer = Timer::every(timerQueue_, std::chrono::seconds(60), std::chrono::seconds(60), [this] {
        if (!shuttingDown_.load()) screenTimeTick();
    });
    std::shared_ptr<Timer> replaced = update([&](Fields& f) { return std::exchange(f.timeLimitTimer, timer); });
    if (replaced) replaced->cancel();
}

void DaemonState::screenTimeTick() {
    checkTimeLimits();
    evaluateScreenTime();
    const bool report = update([](Fields& f) {
        if (++f.screenTimeHeartbeatTick < 5) return false;
        f.screenTimeHeartbeatTick = 0;
        return true;
    });
    if (report) sendPeriodicScreenTimeStatus();
}

void DaemonState::evaluateScreenTime() {
    std::lock_guard lock(lockdownLock);
    const Date now = clock().now();

    // 1.-4. The budget and whether it wants the Mac locked.
    const auto limit = deviceTimeLimitMinutes();
    std::optional<std::int64_t> budget;
    bool over = false;
    if (limit) {
        budget = saturatingAdd(*limit, bonusMinutesToday());
        over = totalUsageMinutesToday() >= *budget;
    }
    struct Step {
        bool budgetLock = false;
        bool dipLine = false;
        bool lockdownActive = false;
        bool wasPause = false;
        bool relaxed = false;
    };
    const Step s = update([&](Fields& f) {
        Step out;
        const std::int64_t previous = f.lastEffectiveBudgetMinutes.value_or(0);
        f.lastEffectiveBudgetMinutes = budget;
        if (over || !limit)
            f.budgetUnderSince.reset();
        else if (!f.budgetUnderSince)
            f.budgetUnderSince = now;
        if (!limit || !f.lockdownActive || over) {
            out.budgetLock = over;
            if (over) f.budgetDipLogged = false;
        } else if (!f.budgetWantedLock || previous < *budget || !f.budgetUnderSince ||
                   now - *f.budgetUnderSince >= std::chrono::seconds(90)) {
            out.budgetLock = false;
        } else {
            // Under the budget again while the budget holds the lock: held
            // for 90 s, so that a lagging meter cannot open and close the
            // lock in turn. A lock held only for a pause or a downtime is
            // never held by it: the budget did not lock.
            out.budgetLock = true;
            out.dipLine = !f.budgetDipLogged;
            f.budgetDipLogged = true;
        }
        f.budgetWantedLock = out.budgetLock;
        out.lockdownActive = f.lockdownActive;
        out.wasPause = f.lockdownReasonWasPause;
        out.relaxed = f.competitionMode;
        return out;
    });
    if (s.dipLine)
        diagLogEnforcement(*opLog_, "screen-time budget dip — holding lockdown used=" + std::to_string(totalUsageMinutesToday()) +
                             "m budget=" + std::to_string(*budget) + " debounce=90s");

    // 5.-6.
    const bool downtime = isDowntimeActive();
    const auto kidUID = kidAccountUID();
    const auto consoleUID = consoleUserUID();
    const bool kidActive = kidUID && consoleUID && *kidUID == *consoleUID;
    const bool paused = isPauseActive();
    std::optional<std::string> reason;
    bool applies = false;
    if (paused) {
        reason = "paused";
        applies = kidActive;
    } else if (s.budgetLock || downtime) {
        reason = downtime ? "downtime" : "budget";
        applies = kidActive && !s.relaxed;
    }
    // 7.
    if (reason && (paused || !s.relaxed) && !kidActive)
        diagLogEnforcement(*opLog_, "screen-time NOT applied — console uid " +
                             (consoleUID ? std::to_string(*consoleUID) : std::string("none")) + " != kid uid " +
                             (kidUID ? std::to_string(*kidUID) : std::string("unset")) + " reason=" + *reason);
    // 8.-9.
    if (applies) {
        if (!s.lockdownActive) enterLockdown(*reason, *kidUID);
        else update([&](Fields& f) { f.lockdownReason = reason; });
    } else if (s.lockdownActive) {
        exitLockdown(!kidActive ? "user-switched" : s.relaxed ? "relaxed" : s.wasPause ? "resumed" : "budget-reset");
    }
    // 10.
    update([&](Fields& f) { f.lockdownReasonWasPause = paused; });
}

std::optional<ScreenTimeStatusReport> DaemonState::screenTimeStatusReport() {
    if (!isScreenTimeConfigured()) return std::nullopt;
    ScreenTimeStatusReport r;
    const auto [active, since] = read([](const Fields& f) { return std::pair{f.lockdownActive, f.lockdownStartedAt}; });
    r.lockdownActive = active;
    r.usedMinutes = totalUsageMinutesToday();
    if (const auto limit = deviceTimeLimitMinutes()) {
        r.budgetMinutes = saturatingAdd(*limit, bonusMinutesToday());
        r.minutesRemaining = std::max<std::int64_t>(0, saturatingAdd(*r.budgetMinutes, -r.usedMinutes));
    }
    if (active) {
        r.reason = lockdownReasonNow();
        r.lockedSince = since;
        if (r.reason == std::optional<std::string>("downtime")) r.downtimeEndsAt = downtimeEndDate();
    }
    const auto kidUID = kidAccountUID();
    const auto consoleUID = consoleUserUID();
    r.kidActive = kidUID && consoleUID && *kidUID == *consoleUID;
    r.configured = true;
    return r;
}

void DaemonState::sendPeriodicScreenTimeStatus() {
    const auto report = screenTimeStatusReport();
    if (!report) return;
    const auto send = read([](const Fields& f) { return f.onScreenTimeStatus; });
    if (send) send(*report, 300);
}

void DaemonState::sendScreenTimeStatusAfterExit(std::int64_t ttl) {
    auto report = screenTimeStatusReport();
    if (!report) {
        ScreenTimeStatusReport r;
        r.lockdownActive = false;
        r.usedMinutes = totalUsageMinutesToday();
        const auto kidUID = kidAccountUID();
        const auto consoleUID = consoleUserUID();
        r.kidActive = kidUID && consoleUID && *kidUID == *consoleUID;
        r.configured = false;
        report = r;
    }
    const auto send = read([](const Fields& f) { return f.onScreenTimeStatus; });
    if (send) send(*report, ttl);
}

}  // namespace mirelane
