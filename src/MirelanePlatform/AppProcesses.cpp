#include "MirelanePlatform/AppProcesses.h"

#include <unistd.h>

#include <csignal>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

std::int64_t AppProcesses::startTimeMillis(Date startTime) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(startTime.time_since_epoch()).count();
}

std::unique_ptr<ProcessHandle> AppProcesses::openStartedAt(pid_t pid, Date expected) {
    auto handle = open(pid);
    if (!handle) return nullptr;
    const auto started = startTime(pid);
    if (!started || startTimeMillis(*started) != startTimeMillis(expected)) return nullptr;
    return handle;
}

std::optional<pid_t> AppProcesses::pidForBundleId(const std::string& bundleId) {
    const std::vector<pid_t> pids = pidsForBundleId(bundleId);
    if (pids.empty()) return std::nullopt;
    return pids.front();
}

std::size_t AppProcesses::terminateApp(const std::string& bundleId) {
    const std::vector<pid_t> pids = pidsForBundleId(bundleId);
    simcontrol::appendLog("processes", "terminateApp " + bundleId + " (" + std::to_string(pids.size()) + " running)");
    std::size_t asked = 0;
    for (pid_t pid : pids) {
        if (auto handle = open(pid); handle && handle->signal(SIGTERM)) ++asked;
    }
    return asked;
}

bool AppProcesses::isSignallable(pid_t pid) { return pid > 1 && pid != ::getpid(); }

}  // namespace mirelane
