#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace mirelane {

class ConsoleSession;
class UserDirectory;

// The uid of the user logged in at the screen; absent while nobody is (the
// console belongs to root) and when the console's owner cannot be told.
std::optional<uid_t> consoleUserUID(const ConsoleSession& console);

// The short name of the user logged in at the screen, or absent: the account
// database's name for the console's uid (the session's own name, or the C
// library's, when no database is given).
std::optional<std::string> consoleUserName(const ConsoleSession& console, const UserDirectory* users = nullptr);

// The user to whom front-app usage is accrued. With a kid account configured
// that is the kid, but only while the kid is the one at the screen (or while
// neither the console user nor the kid's uid can be told); without one it is
// whoever is at the screen. Absent means: accrue to nobody.
//   kidAccountUsername: the state's configured kid account (absent or empty: none)
//   kidAccountUID: the kid account's uid, when the user database resolves it
std::optional<std::string> trackedConsoleUser(const ConsoleSession& console,
                                              const std::optional<std::string>& kidAccountUsername,
                                              const std::optional<uid_t>& kidAccountUID,
                                              const UserDirectory* users = nullptr);

}  // namespace mirelane
