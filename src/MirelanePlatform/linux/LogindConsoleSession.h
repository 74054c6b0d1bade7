#pragma once

#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/linux/ProcessApplications.h"

namespace mirelane {

// The console user from systemd-logind: the user of the active session of
// seat0 when that is a session of class "user"; a greeter, a lock screen or no
// active session counts as nobody (uid 0), as the login window does on the
// Mac. Without logind (no /run/systemd/seats) the owner cannot be told.
class LogindConsoleSession final : public ConsoleSession {
public:
    // `signing` names programs by their content (the signer table); without
    // it the front application is named by its desktop entry or its path.
    explicit LogindConsoleSession(const CodeSigning* signing = nullptr) : applications_(signing) {}
    std::optional<Owner> consoleOwner() const override;
    // A thread waits on logind's monitor and calls onChange when the owner
    // it reports differs from the one before.
    std::unique_ptr<Watch> watch(std::function<void()> onChange) override;
    // The application behind the X window that is active on $DISPLAY,
    // named from its process (the X server's word on who made the window,
    // else its _NET_WM_PID) as ProcessApplications does; the window's class
    // only when no process can be told. A program can call its window
    // anything, not change what it runs. (Wayland sessions have no common
    // way to tell.)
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

private:
    ProcessApplications applications_;
};

}  // namespace mirelane
