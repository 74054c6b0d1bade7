#pragma once

// Steps the window tests take on the app's state, each followed by the
// redraws it causes.

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "QtTestApp.h"

namespace mirelane::testing {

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
