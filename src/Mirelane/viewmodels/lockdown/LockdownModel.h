#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// What the lock screens of a screen-time lockdown show: the daemon's reason
// and minutes left. Every lock screen observes the one model of the overlay,
// so a change of reason redraws each of them in place. Main thread only.
class LockdownModel {
public:
    enum class Field { reason, minutesRemaining, endsAt };

    // One lock screen's content: a symbol name, a title and a message.
    struct Content {
        const char* symbol;
        const char* title;
        const char* message;
        bool operator==(const Content&) const = default;
    };

    const std::optional<std::string>& reason() const { return reason_; }
    const std::optional<std::int64_t>& minutesRemaining() const { return minutesRemaining_; }
    // Observers hear of a field only when its value changed.
    void setReason(std::optional<std::string> reason);
    void setMinutesRemaining(std::optional<std::int64_t> minutes);
    // When a bedtime lockdown ends, as the daemon's status says.
    const std::optional<Date>& endsAt() const { return endsAt_; }
    void setEndsAt(std::optional<Date> endsAt);
    // Returns a handle for removeObserver (views come and go with the lockdowns).
    std::uint64_t addObserver(std::function<void(Field)> observer);
    void removeObserver(std::uint64_t handle);

    // Exact, case-sensitive matches: any other reason (the daemon also sends
    // "budget") or none is the end of the day's screen time.
    static bool isPaused(const std::optional<std::string>& reason);
    static bool isBedtime(const std::optional<std::string>& reason);
    static Content content(const std::optional<std::string>& reason);
    Content content() const { return content(reason_); }
    // The lock screen's message: the content's, and for bedtime with a known
    // end, "Bedtime ends at HH:MM." in the local time `utcOffsetSeconds` east
    // of UTC.
    static std::string message(const std::optional<std::string>& reason, const std::optional<Date>& endsAt,
                               long utcOffsetSeconds);
    // The same in this computer's local time.
    std::string message() const;

private:
    void notify(Field field);

    std::optional<std::string> reason_;
    std::optional<std::int64_t> minutesRemaining_;
    std::optional<Date> endsAt_;
    std::vector<std::pair<std::uint64_t, std::function<void(Field)>>> observers_;
    std::uint64_t nextHandle_ = 1;
};

}  // namespace mirelane
