#pragma once

#include <map>
#include <mutex>
#include <string_view>

#include "MirelanePlatform/ConsoleSession.h"

namespace mirelane {

// A console scripted by tests: starts at the login window (owner root), with
// no application in front, the screen unlocked and the display awake.
// Changing the owner runs the watchers on the calling thread, in the order
// they were added; setting the same owner again notifies nobody.
//
// From outside, <root>/var/db/mirelane/sim/console.json overrides what it
// names, read at each call: "owner" ({"uid": N, "name": "..."}, or null: it
// cannot be told), "frontApp" (text or null), "screenLocked" (true, false or
// null) and "displayAsleep" (true or false). Watchers are not told of
// changes made in the file; the daemon's own timers pick them up.
class SimConsoleSession final : public ConsoleSession {
public:
    SimConsoleSession();
    ~SimConsoleSession() override;

    std::optional<Owner> consoleOwner() const override;
    std::unique_ptr<Watch> watch(std::function<void()> onChange) override;
    std::optional<std::string> frontApplicationId() const override;
    std::optional<bool> screenLocked() const override;
    bool displayAsleep() const override;

    static constexpr std::string_view kFacility = "console";

    // A user logs in at the screen (or the fast-user switch brings them there).
    void logIn(uid_t uid, std::optional<std::string> name);
    // Back to the login window: root owns the console; "showLoginWindow" is
    // appended to console.log.
    void showLoginWindow() override;
    // The session service cannot be reached: the owner cannot be told.
    void setUnavailable();
    void setOwner(std::optional<Owner> owner);
    void setFrontApplication(std::optional<std::string> id);
    void setScreenLocked(std::optional<bool> locked);
    void setDisplayAsleep(bool asleep);

private:
    class SimWatch;
    void remove(int id);

    mutable std::mutex mutex_;
    std::optional<Owner> owner_;                       // guarded by mutex_
    std::optional<std::string> frontApp_;              // guarded by mutex_
    std::optional<bool> screenLocked_ = false;         // guarded by mutex_
    bool displayAsleep_ = false;                       // guarded by mutex_
    std::map<int, std::shared_ptr<std::function<void()>>> watchers_;  // guarded by mutex_
    int nextId_ = 0;                                   // guarded by mutex_
    std::shared_ptr<SimConsoleSession*> self_;         // lets a watch outlive the session safely
};

}  // namespace mirelane
