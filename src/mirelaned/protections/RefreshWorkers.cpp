#include "mirelaned/protections/RefreshWorkers.h"

namespace mirelane {

RefreshWorkers::~RefreshWorkers() { stop(); }

void RefreshWorkers::start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        work();
        done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
}

void RefreshWorkers::waitForRunning() {
    std::list<Worker> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(workers_);
    }
    for (auto& w : running) w.thread.join();
}

void RefreshWorkers::stop() {
    std::list<Worker> running;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        running.swap(workers_);
    }
    stopped_.notify_all();
    for (auto& w : running) w.thread.join();
}

bool RefreshWorkers::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace mirelane
