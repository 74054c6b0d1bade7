#pragma once

// The app's core as the window tests make it on the main thread (its client,
// state and filter manager), and the steps they take on the state, each
// followed by the redraws it causes.

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <memory>
#include <vector>

#include "Mirelane/AppStateSupport.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "QtTestApp.h"

namespace mirelane::testing {

// A client's environment answering on `executor` (the main thread's unless
// given) with the simulated administrator prompt and the test's log.
inline DaemonClient::Environment clientOnMain(AdminPrompt& prompt, AppLog& log,
                                              std::shared_ptr<MainExecutor> executor = nullptr) {
    DaemonClient::Environment environment;
    environment.executor = executor ? std::move(executor) : std::make_shared<QtMainExecutor>();
    environment.adminPrompt = &prompt;
    environment.appLog = &log;
    return environment;
}

// A filter configuration that loads as enabled.
class EnabledFilterStore final : public FilterConfigStore {
public:
    void load(LoadDone done) override {
        FilterConfig config;
        config.enabled = true;
        done(config);
    }
    void save(const FilterConfig&, Done done) override { done(std::nullopt); }
    void remove(Done done) override { done(std::nullopt); }
};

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

// Ends the filter manager, the state and the client, in that order (each
// works over the next), once the views over them have gone.
inline void endCore(std::shared_ptr<ContentFilterManager>& filter, std::unique_ptr<AppState>& state,
                    std::unique_ptr<DaemonClient>& client) {
    filter.reset();
    state.reset();
    client.reset();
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
