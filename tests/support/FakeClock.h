#pragma once

#include <atomic>
#include <chrono>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane::testing {

// A clock that moves only when told to. Safe to read from several threads.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Date start = fromUnixSeconds(1'767'225'600))  // 2026-01-01 00:00:00 UTC
        : wall_(start.time_since_epoch().count()), mono_(0) {}

    Date now() const override { return Date(Date::duration(wall_.load())); }
    MonoTime monotonicNow() const override { return MonoTime(MonoTime::duration(mono_.load())); }

    void set(Date d) { wall_.store(d.time_since_epoch().count()); }
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        wall_.fetch_add(std::chrono::duration_cast<Date::duration>(by).count());
        mono_.fetch_add(std::chrono::duration_cast<MonoTime::duration>(by).count());
    }

private:
    std::atomic<Date::rep> wall_;
    std::atomic<MonoTime::rep> mono_;
};

}  // namespace mirelane::testing
