#pragma once

// The app's state as the tests make it over a client of their own: on a
// machine with no user accounts, with the app log the test keeps.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "Mirelane/core/AppState.h"

namespace mirelane::testing {

struct StateOptions {
    // Where the event reader keeps its cache; empty: its default.
    std::filesystem::path eventCacheFolder;
    // The launch update of the system extensions finishes at once, for the
    // tests about something else; otherwise the shared manager's update runs.
    bool skipExtensionsUpdate = false;
};

inline std::unique_ptr<AppState> appStateWithoutAccounts(DaemonClient& client, AppLog& log,
                                                         const StateOptions& options = {}) {
    AppState::Environment environment;
    environment.appLog = &log;
    environment.listUsers = [] { return std::vector<MacUser>{}; };
    environment.eventCacheFolder = options.eventCacheFolder;
    if (options.skipExtensionsUpdate) {
        environment.updateSystemExtensions = [](std::function<void()> done) { done(); };
    }
    return std::make_unique<AppState>(client, environment);
}

}  // namespace mirelane::testing
