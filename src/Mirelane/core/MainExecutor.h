#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SleepClock.h"

namespace mirelane {

// The one serial executor on which the app's core delivers every result and
// changes every published field: the app's main thread (the GUI's event
// loop), a serial queue in tests and the command-line client. Work runs one
// item at a time, in order. Blocking work never runs here: it goes to a
// worker and comes back with post().
class MainExecutor {
public:
    // Work scheduled for later; cancel() stops it unless it has started.
    using Scheduled = SleepClock::Pending;

    virtual ~MainExecutor() = default;
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the executor once, `delay` from now on the executor's
    // clock (the one tests drive).
    virtual std::shared_ptr<Scheduled> postAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    // True when the calling thread is running this executor's work.
    virtual bool isCurrent() const = 0;
    // The time on the clock of postAfter(), for measuring waits built on it.
    virtual std::chrono::nanoseconds now() const = 0;
};

// An executor over a serial queue of the process's dispatcher; its delays run
// on `clock` (the machine's boot-time clock unless a test drives one).
class SerialQueueExecutor final : public MainExecutor {
public:
    explicit SerialQueueExecutor(SerialQueue& queue, SleepClock& clock = SleepClock::system())
        : queue_(queue), clock_(clock) {}
    void post(std::function<void()> work) override { queue_.async(std::move(work)); }
    std::shared_ptr<Scheduled> postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
        return clock_.after(queue_, delay, std::move(work));
    }
    bool isCurrent() const override { return queue_.isCurrent(); }
    std::chrono::nanoseconds now() const override { return clock_.now(); }
    SerialQueue& queue() { return queue_; }

private:
    SerialQueue& queue_;
    SleepClock& clock_;
};

// A repeating timer on an executor: the handler runs there every `interval`
// (measured from the previous tick) until cancel() or destruction. A tick that
// has started finishes; none starts after cancel() returns on the executor.
class ExecutorTimer {
public:
    static std::shared_ptr<ExecutorTimer> every(std::shared_ptr<MainExecutor> executor, std::chrono::nanoseconds interval,
                                                std::function<void()> handler);
    ~ExecutorTimer();
    ExecutorTimer(const ExecutorTimer&) = delete;
    ExecutorTimer& operator=(const ExecutorTimer&) = delete;

    void cancel();
    std::chrono::nanoseconds interval() const { return interval_; }

private:
    struct State;
    ExecutorTimer(std::shared_ptr<MainExecutor> executor, std::chrono::nanoseconds interval);
    static void arm(const std::shared_ptr<State>& state);

    std::chrono::nanoseconds interval_;
    std::shared_ptr<State> state_;
};

}  // namespace mirelane
