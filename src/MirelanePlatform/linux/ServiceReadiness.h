#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace mirelane {

// Tells the service manager that started this program (systemd, through
// NOTIFY_SOCKET, for a unit of Type=notify) that it is ready: its socket
// accepts, its filter decides, its guard answers. Nothing when no service
// manager asked (a sandbox, a terminal, a test): the call is always safe.
void notifyServiceReady();
// Tells the service manager that `successor`, a child this program started
// to take its place, is now the service's main process and ready (this
// program ends next). Nothing when no service manager asked.
void notifyServiceHandedOver(pid_t successor);

// How often the service manager's watchdog (a unit's WatchdogSec=, given to
// this process as WATCHDOG_USEC) wants to hear that the program is alive:
// half its limit, as systemd advises. None when no watchdog watches it.
std::optional<std::chrono::milliseconds> serviceWatchdogFeedInterval();
// Tells the watchdog the program is alive (WATCHDOG=1); safe without one.
void notifyServiceAlive();

}  // namespace mirelane
