#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "MirelanePlatform/base/SleepClock.h"
#include "support/FakeClock.h"

namespace mirelane::testing {

// A SleepClock on a FakeClock's monotonic time: nothing fires until the test
// runs it. runNext() moves the clock to the earliest pending deadline, runs
// that handler on its queue and waits for it to finish.
class DrivenSleepClock final : public SleepClock {
public:
    explicit DrivenSleepClock(FakeClock& clock) : clock_(clock) {}

    std::chrono::nanoseconds now() const override { return clock_.monotonicNow().time_since_epoch(); }
    std::shared_ptr<Pending> after(SerialQueue& queue, std::chrono::nanoseconds delay,
                                   std::function<void()> fn) override;

    // Waits (in real time, up to `wait`) for a pending handler, then runs the
    // earliest. Returns how far the clock moved, or nothing when none came.
    std::optional<std::chrono::nanoseconds> runNext(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The delays, from now, of the handlers still pending, earliest first.
    std::vector<std::chrono::nanoseconds> pendingDelays();
    // Waits (real time) until pred(pendingDelays()) holds.
    bool waitUntil(const std::function<bool(const std::vector<std::chrono::nanoseconds>&)>& pred,
                   std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    struct Entry;
    void prune();

    FakeClock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t sequence_ = 0;
};

}  // namespace mirelane::testing
