// The screen-time evaluation and its 60-second tick.
//
// MINIMAL FORMS. The screen-time subsystem replaces this file with the whole
// evaluation (budget, downtime, pause, grants, entering and leaving lockdown,
// the periodic status report). Until then the evaluation decides nothing and
// startTimeLimitTimer() keeps the tick running every 60 seconds, first after
// 60 seconds, on the state's timer queue, so the console-user watch and the
// tick already reach the one place the full evaluation will live.

#include <chrono>

#include "mirelaned/core/DaemonState.h"

namespace mirelane {

void DaemonState::evaluateScreenTime() {
    // Minimal form: see the file comment. Serialised as the full form is.
    std::lock_guard lock(lockdownLock);
}

void DaemonState::startTimeLimitTimer() {
    std::shared_ptr<Timer> previous = update([](Fields& f) { return std::exchange(f.timeLimitTimer, nullptr); });
    if (previous) previous->cancel();
    if (shuttingDown_.load()) return;
    auto timer = Timer::every(timerQueue_, std::chrono::seconds(60), std::chrono::seconds(60), [this] {
        if (!shuttingDown_.load()) evaluateScreenTime();
    });
    std::shared_ptr<Timer> replaced = update([&](Fields& f) { return std::exchange(f.timeLimitTimer, timer); });
    if (replaced) replaced->cancel();
}

}  // namespace mirelane
