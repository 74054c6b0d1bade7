#pragma once

#include <map>
#include <mutex>

#include "MirelanePlatform/ConsoleSession.h"

namespace mirelane {

// A console scripted by tests: starts at the login window (owner root).
// Changing the owner runs the watchers on the calling thread, in the order
// they were added; setting the same owner again notifies nobody.
class SimConsoleSession final : public ConsoleSession {
public:
    SimConsoleSession();
    ~SimConsoleSession() override;

    std::optional<Owner> consoleOwner() const override;
    std::unique_ptr<Watch> watch(std::function<void()> onChange) override;

    // A user logs in at the screen (or the fast-user switch brings them there).
    void logIn(uid_t uid, std::optional<std::string> name);
    // Back to the login window: root owns the console.
    void showLoginWindow();
    // The session service cannot be reached: the owner cannot be told.
    void setUnavailable();
    void setOwner(std::optional<Owner> owner);

private:
    class SimWatch;
    void remove(int id);

    mutable std::mutex mutex_;
    std::optional<Owner> owner_;                       // guarded by mutex_
    std::map<int, std::shared_ptr<std::function<void()>>> watchers_;  // guarded by mutex_
    int nextId_ = 0;                                   // guarded by mutex_
    std::shared_ptr<SimConsoleSession*> self_;         // lets a watch outlive the session safely
};

}  // namespace mirelane
