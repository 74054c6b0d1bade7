#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// What a local user other than root and the daemon's own may add to the
// shared event log through POST /api/event-alert: a burst of kBurst events,
// then one every kRefillInterval, each text at most kMaxTextBytes. Beyond it
// the events are not recorded, so no one user can grow the log fast enough
// to crowd out the system's own events or its alerts.
class EventAlertBudget {
public:
    static constexpr double kBurst = 20;
    static constexpr std::chrono::seconds kRefillInterval{3};
    static constexpr std::size_t kMaxTextBytes = 256;
    // How often a caller over its budget is named in the log.
    static constexpr std::chrono::seconds kReportInterval{60};

    explicit EventAlertBudget(const Clock& clock = Clock::system()) : clock_(clock) {}

    // Takes one event from the caller's budget (none: a caller the kernel
    // would not name, who shares one budget with every such caller); false
    // when it has none left. `report` is set when the refusal should be
    // logged (once per kReportInterval and caller).
    bool take(std::optional<uid_t> uid, bool& report);

    // The text cut to kMaxTextBytes, at a character boundary.
    static void cap(std::string& text);
    static void cap(std::optional<std::string>& text) {
        if (text) cap(*text);
    }

private:
    struct Bucket {
        double tokens = kBurst;
        MonoTime refilledAt{};
        std::optional<MonoTime> reportedAt;
    };
    const Clock& clock_;
    std::mutex mutex_;
    std::map<std::optional<uid_t>, Bucket> buckets_;
};

}  // namespace mirelane
