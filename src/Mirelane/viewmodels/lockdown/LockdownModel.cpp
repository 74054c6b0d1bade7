#include "Mirelane/viewmodels/lockdown/LockdownModel.h"

#include "Mirelane/viewmodels/PlatformWording.h"

#include <cstdio>
#include <ctime>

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

void LockdownModel::setEndsAt(std::optional<Date> endsAt) {
    if (endsAt == endsAt_) return;
    endsAt_ = endsAt;
    notify(Field::endsAt);
}

std::string LockdownModel::message(const std::optional<std::string>& reason, const std::optional<Date>& endsAt,
                                   long utcOffsetSeconds) {
    std::string text = content(reason).message;
    if (!isBedtime(reason) || !endsAt) return text;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(endsAt->time_since_epoch()).count() + utcOffsetSeconds;
    const auto ofDay = ((seconds % 86400) + 86400) % 86400;
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(ofDay / 3600), static_cast<int>(ofDay % 3600 / 60));
    return text + " Bedtime ends at " + clock + ".";
}

std::string LockdownModel::message() const {
    long offset = 0;
    if (endsAt_) {
        const std::time_t at = std::chrono::system_clock::to_time_t(*endsAt_);
        std::tm local{};
        if (::localtime_r(&at, &local)) offset = local.tm_gmtoff;
    }
    return message(reason_, endsAt_, offset);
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
        return {"pause.circle.fill", "Paused", phrase(Phrase::lockPausedMessage, wordingPlatform()).data()};
    }
    if (isBedtime(reason)) {
        return {"moon.stars.fill", "Bedtime", phrase(Phrase::lockBedtimeMessage, wordingPlatform()).data()};
    }
    return {"hourglass", "Time's up",
            "You've used up today's screen time. Everything you had open is saved \u2014 you'll pick up right where "
            "you left off."};
}

}  // namespace mirelane
