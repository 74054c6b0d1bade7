#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelaneSharedCore/EventLog.h"

namespace mirelane {

// Follows the shared event log and hands each new "block" event to
// onBlockEvent. The history already in the file when it starts is skipped.
// Polls on a serial queue of its own, so onBlockEvent never overlaps itself.
class EventAlertMonitor {
public:
    EventAlertMonitor() = default;
    ~EventAlertMonitor();
    EventAlertMonitor(const EventAlertMonitor&) = delete;
    EventAlertMonitor& operator=(const EventAlertMonitor&) = delete;

    // Set before start().
    std::function<void(const MirelaneEvent&)> onBlockEvent;

    // Skips the existing history, then polls every `interval`.
    void start(std::chrono::seconds interval);
    // One poll (the timer's work; tests call it directly).
    void poll();
    // Moves the read offset to the end of the event log.
    void skipHistory();

private:
    std::mutex mutex_;
    std::uint64_t offset_ = 0;  // guarded by mutex_
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Timer> timer_;
};

}  // namespace mirelane
