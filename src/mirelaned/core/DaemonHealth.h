#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// The daemon process's health counters, shown in the status snapshot and the
// operation log. Not persisted: every start begins afresh. Each field has one
// writer and is read from other queues, so every access is synchronised here.
class DaemonHealth final {
public:
    // The process's instance, created on first use and never released; its
    // start time is the moment of that first use.
    static DaemonHealth& shared();

    explicit DaemonHealth(const Clock& clock = Clock::system());
    DaemonHealth(const DaemonHealth&) = delete;
    DaemonHealth& operator=(const DaemonHealth&) = delete;

    Date startTime() const { return startTime_; }
    // Whole seconds from the start time to now, truncated (0 if the clock went back).
    std::int64_t uptimeSeconds(Date now) const;
    std::int64_t uptimeSeconds() const { return uptimeSeconds(clock_.now()); }

    // Set each time the summary-cache upload gets an HTTP answer, whatever its status.
    std::optional<Date> lastSummaryUpload() const;
    void setLastSummaryUpload(Date when);

    // Number of parents with a channel key after the last rebuild (0 without a device key).
    int parentCryptosReady() const { return parentCryptosReady_.load(); }
    void setParentCryptosReady(int n) { parentCryptosReady_.store(n); }

private:
    const Clock& clock_;
    const Date startTime_;
    mutable std::mutex mutex_;
    std::optional<Date> lastSummaryUpload_;  // guarded by mutex_
    std::atomic<int> parentCryptosReady_{0};
};

}  // namespace mirelane
