// The lockdown: entering it (the child's apps stopped, the extension told,
// the app opened on its lock screen), leaving it, and putting right at
// start-up what a previous daemon of the same boot left stopped.

#include <csignal>
#include <cstdint>
#include <tuple>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/screentime/AppFreezer.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// The file as JSON; null when missing, unreadable, not JSON or an empty object.
nlohmann::json readLockdownFile() {
    const auto text = files::readFile(DaemonState::lockdownStatePath(), kMaxFileBytes);
    if (!text) return nullptr;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object() || parsed.empty()) return nullptr;
    return parsed;
}

}  // namespace

std::filesystem::path DaemonState::lockdownStatePath() { return Paths::appSupport() / "screen_time_lockdown.json"; }

std::int64_t DaemonState::currentBootTime() const {
    if (!appProcesses_) return 0;
    return appProcesses_->bootTime().value_or(0);
}

void DaemonState::continueProcess(std::int32_t pid, std::optional<std::int64_t> startMillis,
                                  std::optional<std::uint32_t> kidUID) {
    if (!appProcesses_ || !AppProcesses::isSignallable(pid)) return;
    if (startMillis) {
        if (auto handle = appProcesses_->openStartedAt(pid, Date(std::chrono::milliseconds(*startMillis))))
            handle->signal(SIGCONT);
        return;
    }
    // No start time recorded: only a process that is stopped and runs as the
    // child can be one the lockdown stopped.
    if (!kidUID) return;
    for (const auto& p : appProcesses_->list()) {
        if (p.pid != pid) continue;
        if (!p.stopped || p.uid != *kidUID) return;
        auto handle = p.startTime ? appProcesses_->openStartedAt(pid, *p.startTime) : appProcesses_->open(pid);
        if (handle) handle->signal(SIGCONT);
        return;
    }
}

void DaemonState::enterLockdown(const std::string& reason, std::uint32_t kidUID) {
    const Date now = clock().now();
    const auto allowlist = update([&](Fields& f) {
        f.lockdownActive = true;
        f.lockdownReason = reason;
        f.lockdownStartedAt = f.restoredLockSince.value_or(now);
        f.restoredLockSince.reset();
        return f.lockdownAllowlist;
    });
    AppFreezer::FreezeReport report;
    if (appProcesses_) report = AppFreezer::freezeUserProcesses(*appProcesses_, kidUID, allowlist);
    update([&](Fields& f) {
        f.frozenPids.clear();
        f.frozenStartTimes.clear();
        for (const auto& frozen : report.frozen) {
            f.frozenPids.push_back(frozen.pid);
            if (frozen.startTime) f.frozenStartTimes[frozen.pid] = AppProcesses::startTimeMillis(*frozen.startTime);
        }
    });
    const auto limit = deviceTimeLimitMinutes();
    const auto frozenCount = static_cast<std::int64_t>(report.frozen.size());
    diagLogEnforcement(*opLog_, "screen-time lockdown ENTER reason=" + reason + " kidUID=" + std::to_string(kidUID) +
                         " used=" + std::to_string(totalUsageMinutesToday()) + "m budget=" +
                         (limit ? std::to_string(*limit) : std::string("none")) + " froze=" +
                         std::to_string(frozenCount) + "/" + std::to_string(report.candidateCount) +
                         " procs (gui-app=" + std::to_string(report.guiAppCount) +
                         " webkit-render=" + std::to_string(report.webkitRenderCount) +
                         " other=" + std::to_string(frozenCount - report.guiAppCount - report.webkitRenderCount) + ")");
    persistLockdownState();
    syncPolicyToDisk();
    if (notifyCenter_) notifyCenter_->post(kLockdownChangedNotification);
    launchLockdownOverlay(kidUID);
    if (const auto status = screenTimeStatusReport()) {
        const auto send = read([](const Fields& f) { return f.onScreenTimeStatus; });
        if (send) send(*status, 86400);
    }
}

void DaemonState::exitLockdown(const std::string& reason) {
    const auto [pids, starts] = read([](const Fields& f) { return std::pair{f.frozenPids, f.frozenStartTimes}; });
    const auto kidUID = kidAccountUID();
    for (const std::int32_t pid : pids) {
        const auto it = starts.find(pid);
        continueProcess(pid, it == starts.end() ? std::nullopt : std::optional<std::int64_t>(it->second), kidUID);
    }
    diagLogEnforcement(*opLog_, "screen-time lockdown EXIT reason=" + reason + " — resumed " + std::to_string(pids.size()) +
                         " procs");
    update([](Fields& f) {
        f.frozenPids.clear();
        f.frozenStartTimes.clear();
        f.lockdownActive = false;
        f.lockdownReason.reset();
        f.lockdownStartedAt.reset();
    });
    persistLockdownState();
    syncPolicyToDisk();
    if (notifyCenter_) notifyCenter_->post(kLockdownChangedNotification);
    sendScreenTimeStatusAfterExit(86400);
}

void DaemonState::persistLockdownState() {
    const auto [active, pids, starts, startedAt] = read([](const Fields& f) {
        return std::tuple{f.lockdownActive, f.frozenPids, f.frozenStartTimes, f.lockdownStartedAt};
    });
    nlohmann::json file = {{"lockdownActive", active}, {"frozenPids", pids}, {"bootTime", currentBootTime()}};
    // Beside each pid its start time (null when unknown), so that only the
    // very process that was stopped is ever continued.
    nlohmann::json startTimes = nlohmann::json::array();
    for (const auto pid : pids) {
        const auto it = starts.find(pid);
        startTimes.push_back(it == starts.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second));
    }
    file["frozenStartTimes"] = std::move(startTimes);
    if (startedAt)
        file["lockdownStartedAt"] =
            std::chrono::duration_cast<std::chrono::seconds>(startedAt->time_since_epoch()).count();
    if (auto written = files::writeFileAtomically(lockdownStatePath(), file.dump(), 0600); !written)
        diagLog(*opLog_, "screen-time: failed to persist lockdown state: " + written.error().message());
}

std::vector<std::pair<std::int32_t, std::optional<std::int64_t>>> DaemonState::frozenPidsFromPriorRun() const {
    std::vector<std::pair<std::int32_t, std::optional<std::int64_t>>> out;
    const auto file = readLockdownFile();
    if (file.is_null()) return out;
    const auto pids = file.find("frozenPids");
    if (pids == file.end() || !pids->is_array()) return out;
    for (const auto& pid : *pids)
        if (!pid.is_number_integer()) return out;
    if (const auto boot = file.find("bootTime"); boot != file.end() && boot->is_number_integer())
        if (boot->get<std::int64_t>() != currentBootTime()) return out;
    const auto starts = file.find("frozenStartTimes");
    for (std::size_t i = 0; i < pids->size(); ++i) {
        const auto& pid = (*pids)[i];
        // Outside the 32-bit range: not one this daemon wrote; skipped.
        if (pid.is_number_unsigned() ? pid.get<std::uint64_t>() > 0x7FFFFFFFu
                                     : (pid.get<std::int64_t>() < INT32_MIN || pid.get<std::int64_t>() > INT32_MAX))
            continue;
        std::optional<std::int64_t> start;
        if (starts != file.end() && starts->is_array() && i < starts->size() && (*starts)[i].is_number_integer())
            start = (*starts)[i].get<std::int64_t>();
        out.emplace_back(static_cast<std::int32_t>(pid.get<std::int64_t>()), start);
    }
    return out;
}

std::optional<Date> DaemonState::restoredLockdownStart() const {
    const auto file = readLockdownFile();
    if (file.is_null()) return std::nullopt;
    const auto active = file.find("lockdownActive");
    const auto started = file.find("lockdownStartedAt");
    if (active == file.end() || !active->is_boolean() || !active->get<bool>()) return std::nullopt;
    if (started == file.end() || !started->is_number_integer()) return std::nullopt;
    if (const auto boot = file.find("bootTime"); boot != file.end() && boot->is_number_integer())
        if (boot->get<std::int64_t>() != currentBootTime()) return std::nullopt;
    const Date at = addSaturating(Date{}, secondsSaturating(started->get<std::int64_t>()));
    if (LocalCalendar::dayString(at) != LocalCalendar::dayString(clock().now())) return std::nullopt;
    return at;
}

void DaemonState::removeLockdownStateFile() {
    std::error_code ignored;
    std::filesystem::remove(lockdownStatePath(), ignored);
}

void DaemonState::reconcileLockdownAtStartup() {
    const auto pids = frozenPidsFromPriorRun();
    if (!pids.empty()) {
        const auto kidUID = kidAccountUID();
        for (const auto& [pid, start] : pids) continueProcess(pid, start, kidUID);
        diagLogEnforcement(*opLog_, "screen-time startup reconcile: resumed " + std::to_string(pids.size()) +
                             " pids left frozen by a prior daemon");
    }
    {
        std::lock_guard lock(lockdownLock);
        update([](Fields& f) {
            f.frozenPids.clear();
            f.frozenStartTimes.clear();
            f.lockdownActive = false;
            f.lockdownReason.reset();
        });
    }
    const auto restored = restoredLockdownStart();
    update([&](Fields& f) { f.restoredLockSince = restored; });
    removeLockdownStateFile();
    evaluateScreenTime();
}

void DaemonState::launchLockdownOverlay(std::uint32_t uid) {
    if (!serviceManager_) {
        diagLog(*opLog_, "screen-time: failed to launch overlay app: no service manager");
        return;
    }
    if (auto opened = serviceManager_->openAppAsUser(uid, Paths::appBundle().string()); !opened)
        diagLog(*opLog_, "screen-time: failed to launch overlay app: " + opened.error());
}

}  // namespace mirelane
