#pragma once

#include "MirelanePlatform/ConsoleSession.h"

namespace mirelane {

// The console user from systemd-logind: the user of the active session of
// seat0 when that is a session of class "user"; a greeter, a lock screen or no
// active session counts as nobody (uid 0), as the login window does on the
// Mac. Without logind (no /run/systemd/seats) the owner cannot be told.
class LogindConsoleSession final : public ConsoleSession {
public:
    std::optional<Owner> consoleOwner() const override;
    // A thread waits on logind's monitor and calls onChange when the owner
    // it reports differs from the one before.
    std::unique_ptr<Watch> watch(std::function<void()> onChange) override;
    // The class of the X window that is active on $DISPLAY (Wayland
    // sessions have no common way to tell).
    std::optional<std::string> frontApplicationId() const override;
    // logind's LockedHint of the active session of seat0 (set by the
    // session's screen locker); nothing without one.
    std::optional<bool> screenLocked() const override;
    // Linux has no common display sleep state: always false, so the lock
    // alone decides.
    bool displayAsleep() const override { return false; }
    // Starts "dm-tool switch-to-greeter" (LightDM), else "gdmflexiserver"
    // (GDM), without waiting for it.
    void showLoginWindow() override;
};

}  // namespace mirelane
