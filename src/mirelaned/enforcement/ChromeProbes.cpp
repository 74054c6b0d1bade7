#include "mirelaned/enforcement/ChromeProbes.h"

#include "MirelanePlatform/AppProcesses.h"

namespace mirelane {

namespace {
constexpr const char* kChrome = "Google Chrome";
}

bool isChromeRunning(AppProcesses* processes) { return processes && processes->anyCommandLineContains(kChrome); }

std::optional<pid_t> chromeProcessIDs(AppProcesses* processes) {
    if (!processes) return std::nullopt;
    return processes->firstPidNamed(kChrome);
}

}  // namespace mirelane
