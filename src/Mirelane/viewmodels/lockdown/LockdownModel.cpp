#include "Mirelane/viewmodels/lockdown/LockdownModel.h"

namespace mirelane {

void LockdownModel::setReason(std::optional<std::string> reason) {
    if (reason == reason_) return;
    reason_ = std::move(reason);
    notify(Field::reason);
}

void LockdownModel::setMinutesRemaining(std::optional<std::int64_t> minutes) {
    if (minutes == minutesRemaining_) return;
    minutesRemaining_ = minutes;
    notify(Field::minutesRemaining);
}

std::uint64_t LockdownModel::addObserver(std::function<void(Field)> observer) {
    observers_.emplace_back(nextHandle_, std::move(observer));
    return nextHandle_++;
}

void LockdownModel::removeObserver(std::uint64_t handle) {
    std::erase_if(observers_, [handle](const auto& entry) { return entry.first == handle; });
}

void LockdownModel::notify(Field field) {
    const auto copy = observers_;
    for (const auto& [handle, observer] : copy) observer(field);
}

bool LockdownModel::isPaused(const std::optional<std::string>& reason) { return reason && *reason == "paused"; }

bool LockdownModel::isBedtime(const std::optional<std::string>& reason) { return reason && *reason == "downtime"; }

LockdownModel::Content LockdownModel::content(const std::optional<std::string>& reason) {
    if (isPaused(reason)) {
        return {"pause.circle.fill", "Paused",
                "Your parent paused the laptop. Everything you had open is saved \u2014 you'll pick up right where you "
                "left off."};
    }
    if (isBedtime(reason)) {
        return {"moon.stars.fill", "Bedtime",
                "The laptop is paused for now. Everything you had open is saved \u2014 you'll pick up right where you "
                "left off."};
    }
    return {"hourglass", "Time's up",
            "You've used up today's screen time. Everything you had open is saved \u2014 you'll pick up right where "
            "you left off."};
}

}  // namespace mirelane
