#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "MirelanePlatform/base/ServerURL.h"

namespace mirelane {

// The daemon's own repeating timers: first fire and period of each.
struct DaemonTimerSpec {
    std::string_view name;
    std::chrono::seconds firstFire;
    std::chrono::seconds period;
};
inline constexpr std::array<DaemonTimerSpec, 6> kDaemonTimers{{
    {"summaryUploadTimer", std::chrono::seconds(900), std::chrono::seconds(900)},
    {"challengeSweepTimer", std::chrono::seconds(60), std::chrono::seconds(60)},
    {"policyPollTimer", std::chrono::seconds(300), std::chrono::seconds(300)},
    {"protectionActivationTimer", std::chrono::seconds(10), std::chrono::seconds(10)},
    {"appAutoOpenTimer", std::chrono::seconds(5), std::chrono::seconds(20)},
    {"enrollmentWatchTimer", std::chrono::seconds(10), std::chrono::seconds(5)},
}};

// The product's server, when MIRELANE_API_BASE does not name another.
inline constexpr std::string_view kDefaultServerBaseURL = kProductServerBaseURL;

// The daemon's entry point: creates every long-lived component once, in
// start-up order, wires them together, starts their timers and then runs the
// main loop, whose only work is SIGTERM (logged; the socket file removed;
// exit status 0). Returns only on a fatal start-up failure, with status 1:
// the run folder cannot be created, or the socket cannot be bound (for
// instance because another daemon serves it).
int daemonMain();

}  // namespace mirelane
