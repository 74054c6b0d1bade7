#pragma once

#include <mutex>
#include <string_view>

#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/linux/GnomeShellFocus.h"
#include "MirelanePlatform/linux/ProcessApplications.h"
#include "MirelanePlatform/linux/X11Authority.h"

namespace mirelane {

// The console user from systemd-logind: the user of the active session of
// seat0 when that is a session of class "user"; a greeter, a lock screen or no
// active session counts as nobody (uid 0), as the login window does on the
// Mac. Without logind (no /run/systemd/seats) the owner cannot be told.
class LogindConsoleSession final : public ConsoleSession {
public:
    // `signing` names programs by their content (the signer table); without
    // it the front application is named by its desktop entry or its path.
    // `shell` says where the GNOME Shell extension is asked (tests point it
    // elsewhere).
    explicit LogindConsoleSession(const CodeSigning* signing = nullptr, ShellFocusSource shell = {})
        : applications_(signing), shell_(std::move(shell)) {}

    // What the front application is called while the console session is in
    // use but what is in front cannot be told (a desktop other than GNOME
    // under Wayland, GNOME without the package's extension): the session's
    // time still counts, under this one entry.
    static constexpr std::string_view kUnknownFrontApplication = "local.mirelane.desktop-session";

    std::optional<Owner> consoleOwner() const override;
    // A thread waits on logind's monitor and calls onChange when the owner
    // it reports differs from the one before.
    std::unique_ptr<Watch> watch(std::function<void()> onChange) override;
    // The application in front of the active session of seat0 (logind
    // names the session, its user, type and display), named from its
    // process as ProcessApplications does; the window's class only when no
    // process can be told. A program can call its window anything, not
    // change what it runs.
    // - X11: the active window (_NET_ACTIVE_WINDOW) on the session's
    //   display, reached as root with the session's cookie: the X server's
    //   "-auth" file, else the XAUTHORITY of the session's processes.
    // - Wayland: the package's GNOME Shell extension on the user's session
    //   bus (gnomeShellFocus).
    // - Neither told, but the session unlocked and not idle (logind's
    //   LockedHint and IdleHint): kUnknownFrontApplication.
    // Without logind's state, the active window on $DISPLAY.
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
    std::optional<X11ActiveWindow> sessionWindow(const std::string& session, uid_t uid,
                                                 const std::string& display) const;

    ProcessApplications applications_;
    ShellFocusSource shell_;
    // The cookie that last let the daemon onto a session's display.
    mutable std::mutex cookieMutex_;
    mutable std::optional<std::pair<std::string, X11Cookie>> lastCookie_;
};

}  // namespace mirelane
