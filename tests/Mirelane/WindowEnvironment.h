#pragma once

// The main window's model's environment as the tests start from it.

#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"

namespace mirelane::testing {

// Over `state`, with the test's log and stored settings; the rest unset.
inline MainWindowVM::Environment windowEnvironment(AppState& state, AppLog& log, UserDefaults& defaults) {
    MainWindowVM::Environment environment;
    environment.appState = &state;
    environment.appLog = &log;
    environment.defaults = &defaults;
    return environment;
}

}  // namespace mirelane::testing
