#include "MirelanePlatform/NotifyObservers.h"

#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

bool NotifyCenter::isValidName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace detail {

class NotifyObservers::Handle final : public NotifyCenter::Observation {
public:
    Handle(std::weak_ptr<NotifyObservers> owner, std::shared_ptr<Registration> registration)
        : owner_(std::move(owner)), registration_(std::move(registration)) {}
    ~Handle() override {
        if (auto owner = owner_.lock()) owner->remove(registration_);
        // Inside its own callback the lock is already held by this thread.
        if (registration_->runningOn.load() == std::this_thread::get_id()) {
            registration_->active = false;
            return;
        }
        std::lock_guard lock(registration_->mutex);
        registration_->active = false;
    }

private:
    std::weak_ptr<NotifyObservers> owner_;
    std::shared_ptr<Registration> registration_;
};

std::unique_ptr<NotifyCenter::Observation> NotifyObservers::add(std::string_view name, SerialQueue& queue,
                                                                std::function<void()> callback) {
    auto registration = std::make_shared<Registration>();
    registration->name = std::string(name);
    registration->queue = &queue;
    registration->callback = std::move(callback);
    {
        std::lock_guard lock(mutex_);
        registrations_.emplace(registration->name, registration);
    }
    return std::make_unique<Handle>(weak_from_this(), std::move(registration));
}

void NotifyObservers::remove(const std::shared_ptr<Registration>& registration) {
    std::lock_guard lock(mutex_);
    auto [first, last] = registrations_.equal_range(registration->name);
    for (auto it = first; it != last; ++it)
        if (it->second == registration) {
            registrations_.erase(it);
            return;
        }
}

void NotifyObservers::deliver(std::string_view name) {
    // Queued under the list's lock: once an observation is removed, nothing
    // touches its queue any more, so the queue may go right after.
    std::lock_guard lock(mutex_);
    auto [first, last] = registrations_.equal_range(name);
    for (auto it = first; it != last; ++it) {
        const std::shared_ptr<Registration>& registration = it->second;
        registration->queue->async([registration] {
            std::lock_guard running(registration->mutex);
            if (!registration->active) return;
            registration->runningOn.store(std::this_thread::get_id());
            registration->callback();
            registration->runningOn.store(std::thread::id{});
        });
    }
}

bool NotifyObservers::observes(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return registrations_.find(name) != registrations_.end();
}

std::vector<std::string> NotifyObservers::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, registration] : registrations_)
        if (out.empty() || out.back() != name) out.push_back(name);
    return out;
}

bool NotifyObservers::empty() const {
    std::lock_guard lock(mutex_);
    return registrations_.empty();
}

}  // namespace detail
}  // namespace mirelane
