#pragma once

#include <functional>
#include <memory>

#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

// The one serial executor on which the app's core delivers every result and
// changes every published field (the app's main thread; a serial queue in
// tests and the command-line client). Work runs one item at a time, in order.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

// An executor over a serial queue of the process's dispatcher.
class SerialQueueExecutor final : public Executor {
public:
    explicit SerialQueueExecutor(SerialQueue& queue) : queue_(queue) {}
    void post(std::function<void()> work) override { queue_.async(std::move(work)); }
    SerialQueue& queue() { return queue_; }

private:
    SerialQueue& queue_;
};

}  // namespace mirelane
