#include "mirelaned/core/DaemonHealth.h"

#include <chrono>

namespace mirelane {

DaemonHealth& DaemonHealth::shared() {
    static DaemonHealth* instance = new DaemonHealth(Clock::system());
    return *instance;
}

DaemonHealth::DaemonHealth(const Clock& clock) : clock_(clock), startTime_(clock.now()) {}

std::int64_t DaemonHealth::uptimeSeconds(Date now) const {
    if (now <= startTime_) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - startTime_).count();
}

std::optional<Date> DaemonHealth::lastSummaryUpload() const {
    std::lock_guard lock(mutex_);
    return lastSummaryUpload_;
}

void DaemonHealth::setLastSummaryUpload(Date when) {
    std::lock_guard lock(mutex_);
    lastSummaryUpload_ = when;
}

}  // namespace mirelane
