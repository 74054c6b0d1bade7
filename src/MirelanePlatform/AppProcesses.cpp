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

namespace {
std::size_t signalApp(AppProcesses& processes, const std::string& bundleId, int signalNumber, const char* what) {
    const std::vector<pid_t> pids = processes.pidsForBundleId(bundleId);
    simcontrol::appendLog("processes", std::string(what) + " " + bundleId + " (" + std::to_string(pids.size()) +
                                           " running)");
    std::size_t signalled = 0;
    for (pid_t pid : pids) {
        if (auto handle = processes.open(pid); handle && handle->signal(signalNumber)) ++signalled;
    }
    return signalled;
}
}  // namespace

std::size_t AppProcesses::terminateApp(const std::string& bundleId) {
    return signalApp(*this, bundleId, SIGTERM, "terminateApp");
}

std::size_t AppProcesses::forceTerminateApp(const std::string& bundleId) {
    return signalApp(*this, bundleId, SIGKILL, "forceTerminateApp");
}

bool AppProcesses::isSignallable(pid_t pid) { return pid > 1 && pid != ::getpid(); }

}  // namespace mirelane
