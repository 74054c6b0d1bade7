#include "MirelanePlatform/AppProcesses.h"

#include <unistd.h>

#include <csignal>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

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
