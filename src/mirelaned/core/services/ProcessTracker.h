#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace mirelane {

// Meters front-app time per app for screen time.
//
// MINIMAL FORM. Only what start-up hands the tracker exists here: its
// accrualUser source and start(interval), which records the interval and
// polls nothing (no front-app source exists on this platform layer yet). The
// screen-time subsystem replaces this file with the whole tracker (restoring
// today's usage, the synchronous first poll, the repeating poll timer); keep
// these names when it does.
class ProcessTracker {
public:
    // The short name of the user to whom front-app time is accrued, or none.
    std::function<std::optional<std::string>()> accrualUser;

    void start(std::chrono::seconds interval) { interval_ = interval; }
    std::chrono::seconds interval() const { return interval_; }

private:
    std::chrono::seconds interval_{0};
};

}  // namespace mirelane
