#pragma once

// The main window's model on driven time against a recording daemon
// exchange, for the tests without widgets: every exchange is recorded before
// the test's own answer is asked for, the plain challenge file is written,
// and the model is made, used and ended on the executor.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppStateSupport.h"
#include "AppTestSupport.h"
#include "FakeDaemonReplies.h"
#include "WindowEnvironment.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "MirelanePlatform/Workspace.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

// Records the addresses it is asked to open.
class RecordingWorkspace final : public Workspace {
public:
    std::expected<void, std::string> openURL(const std::string& url) override {
        urls.push_back(url);
        return {};
    }
    std::expected<void, std::string> openFile(const std::filesystem::path&) override { return {}; }
    std::vector<std::string> urls;
};

class WindowModelFixture : public ::testing::Test {
protected:
    using Reply = std::expected<std::string, DaemonClientError>;

    WindowModelFixture() {
        root.makeSystemFolders();
        overwriteFile(challengeFile(), "plain");
    }
    ~WindowModelFixture() override { endWindow(); }

    // The client, whose exchanges `answer` replies to on the client's
    // workers under `mutex`, once recorded; the state over it.
    void makeClient(std::function<Reply(const DaemonExchange&)> answer, const StateOptions& options = {}) {
        auto environment = app.environment();
        environment.exchange = [this, answer = std::move(answer)](const DaemonExchange& exchange) -> Reply {
            std::lock_guard lock(mutex);
            exchanges.push_back(exchange);
            return answer(exchange);
        };
        client = std::make_unique<DaemonClient>(environment);
        state = appStateWithoutAccounts(*client, app.log, options);
    }
    // Ends the model, then the state, then the client (which waits for its
    // exchanges in flight). A fixture whose answer reads members of its own
    // calls this from its destructor, while they still exist.
    void endWindow() {
        if (vm) app.queue.sync([this] { vm.reset(); });
        state.reset();
        client.reset();
    }
    // The model's environment with the recording workspace.
    MainWindowVM::Environment modelEnvironment() {
        auto environment = windowEnvironment(*state, app.log, defaults);
        environment.workspace = &workspace;
        return environment;
    }
    void start(MainWindowVM::Environment environment) {
        app.queue.sync([&] { vm = std::make_unique<MainWindowVM>(std::move(environment)); });
    }
    template <class Work>
    void onMain(Work work) {
        app.queue.sync([&] { work(*vm); });
    }
    MainWindowVM::State vmState() {
        MainWindowVM::State copy;
        app.queue.sync([&] { copy = vm->state(); });
        return copy;
    }
    std::vector<DaemonExchange> sent(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return startingWith(exchanges, prefix);
    }

    TempRoot root;
    DrivenApp app;
    UserDefaults defaults{root.path() / "defaults.json"};
    RecordingWorkspace workspace;
    std::mutex mutex;
    std::vector<DaemonExchange> exchanges;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainWindowVM> vm;
};

}  // namespace mirelane::testing
