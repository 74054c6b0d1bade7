#pragma once

// The bookkeeping that every NotifyCenter backend shares: the observers of
// each name, and delivery of a post onto each observer's queue. Internal to
// the platform layer.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MirelanePlatform/NotifyCenter.h"

namespace mirelane::detail {

class NotifyObservers : public std::enable_shared_from_this<NotifyObservers> {
public:
    // One observation: its callback runs under `mutex` so that ending the
    // observation waits for a running callback.
    struct Registration {
        std::string name;
        SerialQueue* queue = nullptr;
        std::function<void()> callback;
        std::mutex mutex;
        bool active = true;  // guarded by mutex
        std::atomic<std::thread::id> runningOn{};
    };

    // Adds an observation; destroying the returned handle removes it.
    std::unique_ptr<NotifyCenter::Observation> add(std::string_view name, SerialQueue& queue,
                                                   std::function<void()> callback);
    // Queues one call to every observer of `name`.
    void deliver(std::string_view name);
    // Whether anyone observes `name` now.
    bool observes(std::string_view name) const;
    bool empty() const;
    // The names observed now.
    std::vector<std::string> names() const;

private:
    class Handle;
    void remove(const std::shared_ptr<Registration>& registration);

    mutable std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<Registration>, std::less<>> registrations_;  // guarded by mutex_
};

}  // namespace mirelane::detail
