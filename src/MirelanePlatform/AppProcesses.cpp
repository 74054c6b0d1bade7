#include "MirelanePlatform/AppProcesses.h"

#include <unistd.h>

namespace mirelane {

std::optional<pid_t> AppProcesses::pidForBundleId(const std::string& bundleId) {
    const std::vector<pid_t> pids = pidsForBundleId(bundleId);
    if (pids.empty()) return std::nullopt;
    return pids.front();
}

bool AppProcesses::isSignallable(pid_t pid) { return pid > 1 && pid != ::getpid(); }

}  // namespace mirelane
