#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelaneSharedCore/EventLog.h"

namespace mirelane {

// Follows the shared event log and hands each new event of kind "block" to
// onBlockEvent, in file order. The history already in the log when it starts
// is not replayed. It neither de-duplicates nor filters by category: that is
// the receiver's business.
//
// The log's writers trim it when it grows past 2 MiB, which moves every line
// to a new offset. The monitor therefore remembers the last line it consumed
// as well as the offset after it, and publishes that line as the log's alert
// mark (read and mark under the log's read lock): a trim keeps the marked
// line and every later event of the system's own writers, so the monitor
// resumes right after the line's last occurrence and misses none of them,
// however much else was cut. When the line was cut away all the same (no
// mark, a log rewritten by other means), it reads the log from the start but
// alerts only block events of the last kRecentWindow (the receiver's
// de-duplication window), so a trim never re-alerts the kept history.
//
// Polls run on a serial queue of the monitor's own, so onBlockEvent never
// overlaps itself; all reading state lives on that queue.
class EventAlertMonitor {
public:
    static constexpr std::chrono::seconds kRecentWindow{300};

    explicit EventAlertMonitor(const Clock& clock = Clock::system());
    ~EventAlertMonitor();
    EventAlertMonitor(const EventAlertMonitor&) = delete;
    EventAlertMonitor& operator=(const EventAlertMonitor&) = delete;

    // Set before start(); not changed once polling runs.
    std::function<void(const MirelaneEvent&)> onBlockEvent;

    // Takes the log's end as the starting point (0 when the log cannot be
    // opened), then polls every `interval`, the first time `interval` after
    // the start. Called once (the daemon passes 5 s).
    void start(std::chrono::milliseconds interval);
    // One read of the log (the timer's work; tests call it directly).
    void poll();
    // The byte offset up to which the log has been consumed.
    std::uint64_t lastOffset();

private:
    void startAtEnd();
    void startAtEndLocked();
    void pollOnQueue();
    // Reads what was appended since the last poll and moves the offset past
    // it, collecting its block events of the system's own writers; true when
    // only recent ones may be alerted (the remembered line was cut away).
    bool consume(std::vector<MirelaneEvent>& blocks);
    // Tells the log's trims which line was consumed last.
    void publishMark();

    const Clock& clock_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Timer> timer_;
    // Only touched on queue_:
    std::uint64_t lastOffset_ = 0;
    // The bytes of the last line consumed (with its line feed), which end at
    // lastOffset_; empty when nothing was consumed yet.
    std::string lastLine_;
    // False when lastLine_ may begin in the middle of a line (a read that
    // began inside a line), so a search for it cannot insist on a line start.
    bool lastLineIsWhole_ = true;
    // The line the published mark names (empty: none).
    std::string markedLine_;
};

}  // namespace mirelane
