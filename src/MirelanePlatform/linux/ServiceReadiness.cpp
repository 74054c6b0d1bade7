#include "MirelanePlatform/linux/ServiceReadiness.h"

#include <algorithm>
#include <cstdint>

#include <systemd/sd-daemon.h>

namespace mirelane {

void notifyServiceReady() {
    // The variable is left set: the programs start no children that are
    // services of their own, and a later readiness call stays harmless.
    (void)sd_notify(0, "READY=1");
}

void notifyServiceHandedOver(pid_t successor) {
    (void)sd_notifyf(0, "MAINPID=%d\nREADY=1", static_cast<int>(successor));
}

std::optional<std::chrono::milliseconds> serviceWatchdogFeedInterval() {
    std::uint64_t usec = 0;
    // 0 leaves WATCHDOG_USEC and WATCHDOG_PID set: the feeding thread is
    // this process's own.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::milliseconds(std::max<std::uint64_t>(usec / 2000, 1));
}

void notifyServiceAlive() { (void)sd_notify(0, "WATCHDOG=1"); }

}  // namespace mirelane
