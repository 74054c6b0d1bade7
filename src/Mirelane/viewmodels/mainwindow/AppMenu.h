#pragma once

// The main window's gear menu: which entries it holds, in order, with their
// symbols, whether each can be chosen and which is destructive.

#include <optional>
#include <string>
#include <vector>

namespace mirelane {

struct AppMenuEntry {
    enum class Action { checkForUpdates, helpAndSupport, divider, about, uninstall };
    Action action = Action::divider;
    std::string title;   // empty for a divider
    std::string symbol;  // the system symbol's name; empty for a divider
    bool enabled = true;
    bool destructive = false;
    bool operator==(const AppMenuEntry&) const = default;
};

// The update entry only while no update is known; it reads "Checking…" and
// is disabled while a check runs, its result line included.
std::vector<AppMenuEntry> appMenuEntries(bool updateKnown, bool isCheckingForUpdate);

}  // namespace mirelane
