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
};

}  // namespace mirelane
