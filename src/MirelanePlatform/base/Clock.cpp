#include "MirelanePlatform/base/Clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace mirelane {

namespace {
class SystemClock final : public Clock {
public:
    Date now() const override { return std::chrono::system_clock::now(); }
    MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }

    // The coarse clock lags the exact one by at most a tick or so. Far enough
    // from the next second, both lie in the same second; close to it the
    // exact clock decides.
    Date nowToTheSecond() const override {
        timespec coarse{};
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0 || coarse.tv_nsec >= 1'000'000'000L - margin_) {
            return now();
        }
        return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(coarse.tv_sec) +
                                                               std::chrono::nanoseconds(coarse.tv_nsec)));
    }

private:
    static long coarseMargin() {
        timespec resolution{};
        if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0 || resolution.tv_sec != 0) {
            return 1'000'000'000L;  // no usable coarse clock: always the exact one
        }
        // Several ticks and at least 50 ms: a busy or virtual machine may
        // update the coarse clock late.
        return std::max(resolution.tv_nsec * 8, 50'000'000L);
    }
    long margin_ = coarseMargin();
};
}  // namespace

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

double toUnixSeconds(Date d) {
    using namespace std::chrono;
    return duration_cast<duration<double>>(d.time_since_epoch()).count();
}

Date fromUnixSeconds(double seconds) {
    using namespace std::chrono;
    using Rep = system_clock::duration;
    const double maxSeconds = duration_cast<duration<double>>(Rep::max()).count();
    if (std::isnan(seconds)) return Date{};
    if (seconds >= maxSeconds) return Date::max();
    if (seconds <= -maxSeconds) return Date::min();
    return Date(duration_cast<Rep>(duration<double>(seconds)));
}

std::int64_t toUnixSecondsFloor(Date d) {
    using namespace std::chrono;
    return floor<seconds>(d.time_since_epoch()).count();
}

std::chrono::seconds secondsSaturating(std::int64_t seconds) {
    return std::chrono::seconds(seconds);
}

std::chrono::seconds minutesToSecondsSaturating(std::int64_t minutes) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 60;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 60;
    if (minutes > kMax) return std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
    if (minutes < kMin) return std::chrono::seconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::seconds(minutes * 60);
}

Date addSaturating(Date d, std::chrono::seconds s) {
    using namespace std::chrono;
    using Rep = system_clock::duration;
    // Date counts nanoseconds: clamp the addend in seconds first.
    const std::int64_t maxS = duration_cast<seconds>(Rep::max()).count();
    const std::int64_t cur = duration_cast<seconds>(d.time_since_epoch()).count();
    const std::int64_t add = s.count();
    if (add > 0 && cur > maxS - add) return Date::max();
    if (add < 0 && cur < -maxS - add) return Date::min();
    return d + duration_cast<Rep>(s);
}

}  // namespace mirelane
