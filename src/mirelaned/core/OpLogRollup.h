#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

class OpLog;
class DaemonHealth;

// Turns the running totals that the two system extensions publish, and the
// block events of the shared event log, into one operation-log entry per
// window: "daemon_start" on the first tick (which also takes the baselines),
// then "counters" with the growth since the tick before.
class OpLogRollup final {
public:
    // The daemon state's flags, read at each tick (start-up binds this to the
    // DaemonState: competitionMode and the four debug-disarm flags).
    struct Flags {
        bool competition = false;
        bool filterDisarmed = false;
        bool esDisarmed = false;
        bool dnsDisarmed = false;
        bool chromePrefsDisarmed = false;
    };
    using FlagsSource = std::function<Flags()>;

    struct FilterCounters {
        std::int64_t flows = 0, blocks = 0, sniAttempts = 0, sniResolved = 0;
    };
    struct ESCounters {
        std::int64_t authExec = 0, blocks = 0;
    };
    struct BlockCounts {
        std::map<std::string, std::int64_t> byCategory;
        std::uint64_t newOffset = 0;
    };

    OpLogRollup(OpLog& oplog, FlagsSource flags, const DaemonHealth& health);
    ~OpLogRollup();  // stops the timer; a tick in progress finishes first
    OpLogRollup(const OpLogRollup&) = delete;
    OpLogRollup& operator=(const OpLogRollup&) = delete;

    // Starts (or restarts) the timer: first tick one window from now, then one
    // every window. Restarting keeps the baselines.
    void start(std::int64_t windowSeconds);
    // One tick (the timer's work; tests call it directly).
    void tick(std::int64_t windowSeconds);

    // filter-state.json and es-state.json: each member as an integer; a
    // missing, non-integer member or an unreadable file reads as 0.
    static FilterCounters readFilterCounters();
    static ESCounters readESCounters();
    // The block events appended to the event log since offset, by category.
    static BlockCounts countBlockEvents(std::uint64_t offset);

    // "<marketing version>/<build number>".
    static std::string buildText();
    // The operating system's name and version.
    static std::string osVersionText();

private:
    void tickOnQueue(std::int64_t windowSeconds);

    SystemLogger log_;
    OpLog& oplog_;
    FlagsSource flags_;
    const DaemonHealth& health_;
    SerialQueue queue_;
    std::shared_ptr<Timer> timer_;  // touched by start() and the destructor only
    std::mutex timerMutex_;
    // Touched only on queue_.
    FilterCounters prevFilter_;
    ESCounters prevES_;
    std::uint64_t prevEventsOffset_ = 0;
    bool firstTickDone_ = false;
};

}  // namespace mirelane
