#include "MirelanePlatform/sim/DelayedDeliveries.h"

namespace mirelane {

void DelayedDeliveries::reapFinished() {
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = deliveries_.erase(it);
        } else {
            ++it;
        }
    }
}

void DelayedDeliveries::deliver(std::chrono::milliseconds delay, std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    reapFinished();
    std::thread thread([this, delay, work = std::move(work), done] {
        bool dropped = false;
        {
            std::unique_lock wait(mutex_);
            dropped = stopping_.wait_for(wait, delay, [this] { return stopped_; });
        }
        if (!dropped) work();
        done->store(true);
    });
    deliveries_.push_back(Delivery{std::move(thread), std::move(done)});
}

void DelayedDeliveries::stop() {
    std::list<Delivery> pending;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        pending.swap(deliveries_);
    }
    stopping_.notify_all();
    for (auto& d : pending) d.thread.join();
}

bool DelayedDeliveries::joinPending() {
    std::list<Delivery> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(deliveries_);
    }
    for (auto& d : pending) d.thread.join();
    return !pending.empty();
}

}  // namespace mirelane
