#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MirelanePlatform/NotifyCenter.h"

namespace mirelane {

namespace detail {
class NotifyObservers;
}

// Notifications within one process, for unit tests: a post reaches the
// observers of this instance only, each on its own queue, and is recorded.
class SimNotifyCenter final : public NotifyCenter {
public:
    SimNotifyCenter();
    ~SimNotifyCenter() override;

    bool post(std::string_view name) override;
    std::unique_ptr<Observation> observe(std::string_view name, SerialQueue& queue,
                                         std::function<void()> callback) override;

    // Every name posted so far, oldest first.
    std::vector<std::string> posts() const;
    // How many times `name` was posted.
    std::size_t postCount(std::string_view name) const;

private:
    std::shared_ptr<detail::NotifyObservers> observers_;
    mutable std::mutex mutex_;
    std::vector<std::string> posts_;  // guarded by mutex_
};

}  // namespace mirelane
