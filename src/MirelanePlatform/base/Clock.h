#pragma once

#include <chrono>
#include <cstdint>

namespace mirelane {

// A point on the wall clock. Records, events and schedules all use it.
using Date = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// The time source injected wherever time decides something, so tests can run
// hours in microseconds with a fake clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    // The wall clock where only its whole seconds count: the same second
    // now() would give, read more cheaply where the system keeps a coarse
    // clock beside the exact one (for stamps taken on every hot-path call).
    virtual Date nowToTheSecond() const { return now(); }
    virtual MonoTime monotonicNow() const = 0;

    // The real clocks of the machine.
    static const Clock& system();
};

// Seconds since 1970 as a double, and back (the wire form of signing times).
double toUnixSeconds(Date d);
Date fromUnixSeconds(double seconds);
// Whole seconds since 1970, rounding towards minus infinity.
std::int64_t toUnixSecondsFloor(Date d);

// Saturating conversions for durations that arrive from outside as 64-bit
// integers: they never overflow, they stop at the largest representable value.
std::chrono::seconds secondsSaturating(std::int64_t seconds);
std::chrono::seconds minutesToSecondsSaturating(std::int64_t minutes);
// d + s, clamped to the representable range of Date.
Date addSaturating(Date d, std::chrono::seconds s);

}  // namespace mirelane
