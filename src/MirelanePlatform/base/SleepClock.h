#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace mirelane {

class SerialQueue;

// Delays measured on a clock that keeps counting while the machine is
// suspended (CLOCK_BOOTTIME), so a wait of 30 seconds never stretches into
// hours across a sleep. Components that wait or repeat take one of these, so
// tests can drive them on a fake clock.
class SleepClock {
public:
    // A scheduled handler; cancel() stops it unless it already started.
    class Pending {
    public:
        virtual ~Pending() = default;
        virtual void cancel() = 0;
    };

    virtual ~SleepClock() = default;

    // The time on this clock (since boot for the real one).
    virtual std::chrono::nanoseconds now() const = 0;
    // Runs fn on queue once, after delay.
    virtual std::shared_ptr<Pending> after(SerialQueue& queue, std::chrono::nanoseconds delay,
                                           std::function<void()> fn) = 0;

    // The machine's boot-time clock; its timers run on the queue's dispatcher.
    static SleepClock& system();
};

}  // namespace mirelane
