#pragma once

#include <chrono>

namespace mirelane {

class DaemonState;
class ReportSending;

// Watches continuous browser sessions and alerts the parents past a threshold.
//
// MINIMAL FORM. Start-up's settings and start() exist; start() polls nothing
// (no per-app usage source exists yet). The screen-time subsystem replaces
// this file; keep these names when it does.
class BrowserSessionTracker {
public:
    struct Settings {
        int thresholdMinutes = 45;
        int idleResetSeconds = 900;
        int pollIntervalSeconds = 60;
    };

    BrowserSessionTracker(Settings settings, DaemonState& state, ReportSending* reportSender)
        : settings_(settings), state_(state), reportSender_(reportSender) {}

    void start() { started_ = true; }
    bool started() const { return started_; }
    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    [[maybe_unused]] DaemonState& state_;
    [[maybe_unused]] ReportSending* reportSender_;
    bool started_ = false;
};

}  // namespace mirelane
