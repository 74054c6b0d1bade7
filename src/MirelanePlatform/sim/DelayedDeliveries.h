#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace mirelane {

// Answers a sim hands out later, each on a thread of its own that waits out
// its delay first. Once stopped, nothing waiting is delivered and nothing new
// is taken; the owner stops it before the state the answers use goes away.
class DelayedDeliveries {
public:
    DelayedDeliveries() = default;
    ~DelayedDeliveries() { stop(); }
    DelayedDeliveries(const DelayedDeliveries&) = delete;
    DelayedDeliveries& operator=(const DelayedDeliveries&) = delete;

    // Runs `work` after `delay` unless stopped in the meantime.
    void deliver(std::chrono::milliseconds delay, std::function<void()> work);
    // Drops every answer still waiting and joins every thread.
    void stop();
    // Joins the deliveries handed out so far; false when there were none.
    bool joinPending();

private:
    struct Delivery {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinished();

    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::list<Delivery> deliveries_;
};

}  // namespace mirelane
