#pragma once

// Steps the window tests take on the app's state, each followed by the
// redraws it causes.

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <memory>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "QtTestApp.h"

namespace mirelane::testing {

// The app's state over `client` on a machine with no user accounts.
inline std::unique_ptr<AppState> appStateWithoutAccounts(DaemonClient& client, AppLog& log) {
    AppState::Environment environment;
    environment.appLog = &log;
    environment.listUsers = [] { return std::vector<MacUser>{}; };
    return std::make_unique<AppState>(client, environment);
}

// A content-filter manager answering on `executor` that loads nothing until
// asked and finds the filter's heartbeat fresh.
inline std::shared_ptr<ContentFilterManager> quietFilter(std::shared_ptr<MainExecutor> executor,
                                                         FilterConfigStore& store, DaemonClient* client) {
    ContentFilterManager::Environment environment;
    environment.executor = std::move(executor);
    environment.store = &store;
    environment.daemonClient = client;
    environment.refreshOnCreate = false;
    environment.filterHeartbeatFresh = [] { return true; };
    return ContentFilterManager::create(std::move(environment));
}

// One status refresh of the client, waited for.
inline void refreshOnce(DaemonClient& client) {
    bool done = false;
    client.refreshStatus([&] { done = true; });
    ASSERT_TRUE(processUntil([&] { return done; }));
    QApplication::processEvents();
}

// Writes app-state fields; the bound views have redrawn when it returns.
inline void setFieldsNow(AppState& state, std::vector<AppState::Field> changed,
                         std::function<void(AppState::Fields&)> change) {
    state.update(std::move(changed), std::move(change));
    QApplication::processEvents();
}

}  // namespace mirelane::testing
