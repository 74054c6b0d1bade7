#pragma once

// The main window over an app state whose fields the test writes, on the
// offscreen platform. The client answers on the main thread with the
// simulated administrator prompt; its daemon is whatever listens on the
// socket (or nothing), or the exchange the fixture puts in its place.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AppStateSteps.h"
#include "Mirelane/WindowEnvironment.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

class WindowFixture : public ::testing::Test {
protected:
    WindowFixture() {
        qtApp();
        root.makeSystemFolders();
    }
    ~WindowFixture() override { endWindow(); }

    // The client on `executor` (the main thread's unless given) and the
    // state over it.
    void makeState(const StateOptions& options = {}, std::shared_ptr<MainExecutor> executor = nullptr) {
        client = std::make_unique<DaemonClient>(clientOnMain(prompt, log, std::move(executor)));
        state = appStateWithoutAccounts(*client, log, options);
    }
    // The window's model over the state; no extension is retried.
    MainWindowVM::Environment modelEnvironment() {
        auto environment = windowEnvironment(*state, log, defaults);
        environment.retryExtension = [](const std::string&) {};
        return environment;
    }
    // The window over `environment`, shown at `size` and drawn.
    MainView& showWindow(MainWindowVM::Environment environment, QSize size) {
        view = std::make_unique<MainView>(std::make_unique<MainWindowVM>(std::move(environment)));
        view->resize(size);
        view->show();
        QApplication::processEvents();
        return *view;
    }
    // Ends the window, the state and the client, in that order. A fixture
    // whose window uses members of its own calls this from its destructor,
    // while they still exist. Work they queued on the main thread runs then
    // too, while the fixture's log still exists, and widgets left to be
    // deleted later are deleted.
    void endWindow() { endAppObjects(view, state, client); }
    void setFields(std::vector<AppState::Field> changed, std::function<void(AppState::Fields&)> change) {
        setFieldsNow(*state, std::move(changed), std::move(change));
    }
    void refresh() { refreshOnce(*client); }
    // How many administrator prompts asked with `text`.
    std::size_t promptsWith(std::string_view text) {
        std::size_t n = 0;
        for (const auto& request : prompt.requests()) n += request.prompt == text;
        return n;
    }
    std::vector<std::string> save(QWidget* widget, const std::string& name) { return saveScreenTexts(widget, name); }

    TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    UserDefaults defaults{root.path() / "defaults.json"};
    SimAdminPrompt prompt;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainView> view;
};

}  // namespace mirelane::testing
