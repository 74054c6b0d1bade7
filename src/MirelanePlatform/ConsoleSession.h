#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mirelane {

// Who is logged in at the computer's screen, and what that session shows. On
// the Mac the owner is the owner of /dev/console (root while the login window
// shows); on Linux /dev/console is always root's, so the Linux backend asks
// logind for the active session of seat0 instead.
class ConsoleSession {
public:
    struct Owner {
        uid_t uid = 0;                    // 0: nobody is logged in at the screen
        std::optional<std::string> name;  // the account's short name, when known
        bool operator==(const Owner&) const = default;
    };

    // Stops a watch when destroyed.
    class Watch {
    public:
        virtual ~Watch() = default;
    };

    virtual ~ConsoleSession() = default;

    // The console's owner now, or nothing when it cannot be told (the
    // session service is unreachable).
    virtual std::optional<Owner> consoleOwner() const = 0;

    // Calls onChange after each change of the console's owner, on a thread of
    // the backend, until the returned watch is destroyed. onChange must not
    // destroy the watch.
    virtual std::unique_ptr<Watch> watch(std::function<void()> onChange) = 0;

    // The application in front of the console session: its bundle identifier
    // on the Mac (on Linux, the program behind the active window, named by
    // the signer table, its desktop entry or its path, or one stand-in
    // entry while the session is in use but its front program cannot be
    // told); nothing when no application is in front or it cannot be told.
    // The login window is "com.apple.loginwindow".
    virtual std::optional<std::string> frontApplicationId() const = 0;

    // Whether the console session's screen is locked; nothing when the
    // session cannot tell.
    virtual std::optional<bool> screenLocked() const = 0;

    // Whether the main display sleeps (false where it cannot be told).
    virtual bool displayAsleep() const = 0;

    // Brings up the login window while the logged-in users' programs keep
    // running (fast user switching). Not waited for; a failure to start the
    // switch is not reported.
    virtual void showLoginWindow() = 0;
};

}  // namespace mirelane
