#include "MirelanePlatform/sim/SimNotifyCenter.h"

#include <algorithm>

#include "MirelanePlatform/NotifyObservers.h"

namespace mirelane {

SimNotifyCenter::SimNotifyCenter() : observers_(std::make_shared<detail::NotifyObservers>()) {}

SimNotifyCenter::~SimNotifyCenter() = default;

bool SimNotifyCenter::post(std::string_view name) {
    if (!isValidName(name)) return false;
    {
        std::lock_guard lock(mutex_);
        posts_.emplace_back(name);
    }
    observers_->deliver(name);
    return true;
}

std::unique_ptr<NotifyCenter::Observation> SimNotifyCenter::observe(std::string_view name, SerialQueue& queue,
                                                                    std::function<void()> callback) {
    if (!isValidName(name)) return nullptr;
    return observers_->add(name, queue, std::move(callback));
}

std::vector<std::string> SimNotifyCenter::posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

std::size_t SimNotifyCenter::postCount(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(posts_, name));
}

}  // namespace mirelane
