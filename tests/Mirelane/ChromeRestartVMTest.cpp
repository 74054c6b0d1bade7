// The Chrome restart prompt's view-model on driven time with the simulated
// process table and service manager: the polite quit to the main processes,
// the forced quit 2 s later only to those same processes still running, the
// reopening 1 s after that with the app's flag cleared, and "Dismiss".

#include <gtest/gtest.h>

#include <csignal>

#include "DashboardChangesSupport.h"
#include "Mirelane/viewmodels/dashboard/ChromeRestartVM.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimServiceManager.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Signals = std::vector<std::pair<pid_t, int>>;

class ChromeRestartTest : public testing::DashboardChangesFixture {
protected:
    ChromeRestartTest() {
        setField({AppState::Field::chromeRestartPending}, [](AppState::Fields& f) { f.chromeRestartPending = true; });
        app.queue.sync([&] {
            vm = std::make_unique<ChromeRestartVM>(ChromeRestartVM::Environment{state.get(), &processes, &services, 501});
        });
    }
    void destroyModels() override {
        app.queue.sync([&] { vm.reset(); });
    }
    bool pending() { return state->fields().chromeRestartPending; }
    // Runs the next delayed step; how long after the previous one it came.
    std::chrono::nanoseconds nextStep() {
        const auto before = app.clock.monotonicNow();
        EXPECT_TRUE(app.sleep.runNext());
        app.settle();
        return app.clock.monotonicNow() - before;
    }
    std::vector<SimServiceManager::Open> chromeOpened() {
        return {{501, Paths::under(ChromeRestartVM::kAppPath).string()}};
    }

    SimAppProcesses processes;
    SimServiceManager services;
    std::unique_ptr<ChromeRestartVM> vm;
};

TEST_F(ChromeRestartTest, OnlyTheProcessThatOutlivedTheQuitIsForcedThenChromeOpensAndTheFlagDrops) {
    processes.setApp(ChromeRestartVM::kBundleId, {101, 102});
    processes.ignoreTerm(102);
    onMain([&] {
        vm->askToRestart();
        EXPECT_TRUE(vm->showConfirm());
        vm->restartChrome();
        EXPECT_FALSE(vm->showConfirm());  // "Restart now" closes the alert
    });
    EXPECT_EQ(processes.signals(), (Signals{{101, SIGTERM}, {102, SIGTERM}}));
    EXPECT_TRUE(pending());

    EXPECT_EQ(nextStep(), 2s);
    EXPECT_EQ(processes.signals(), (Signals{{101, SIGTERM}, {102, SIGTERM}, {102, SIGKILL}}));
    EXPECT_TRUE(services.opens().empty());
    EXPECT_TRUE(pending());

    EXPECT_EQ(nextStep(), 1s);
    EXPECT_EQ(services.opens(), chromeOpened());
    EXPECT_FALSE(pending());
    EXPECT_EQ(processes.signals().size(), 3u);
}

TEST_F(ChromeRestartTest, WithNoChromeRunningOnlyTheOpenHappensEvenWithThePageGone) {
    onMain([&] {
        vm->restartChrome();
        vm.reset();  // the page goes; the steps hold what they need
    });
    EXPECT_EQ(nextStep(), 2s);
    EXPECT_EQ(nextStep(), 1s);
    EXPECT_TRUE(processes.signals().empty());
    EXPECT_EQ(services.opens(), chromeOpened());
    EXPECT_FALSE(pending());
}

TEST_F(ChromeRestartTest, HelpersAndAChromeStartedAfterTheQuitAreLeftAlone) {
    processes.setApp(ChromeRestartVM::kBundleId, {201, 202, 203});
    // 202 is a helper of the browser 201; 203 a second browser of its own.
    processes.setProcesses({{201, 1, 501, "/opt/google/chrome/chrome", std::nullopt, false},
                            {202, 201, 501, "/opt/google/chrome/chrome", std::nullopt, false},
                            {203, 1, 501, "/opt/google/chrome/chrome", std::nullopt, false}});
    processes.ignoreTerm(201);
    onMain([&] { vm->restartChrome(); });
    EXPECT_EQ(processes.signals(), (Signals{{201, SIGTERM}, {203, SIGTERM}}));
    // A Chrome the user starts during the wait is a new process: never forced.
    processes.setApp(ChromeRestartVM::kBundleId, {201, 202, 204});
    EXPECT_EQ(nextStep(), 2s);
    EXPECT_EQ(processes.signals(), (Signals{{201, SIGTERM}, {203, SIGTERM}, {201, SIGKILL}}));
    EXPECT_EQ(nextStep(), 1s);
    EXPECT_EQ(services.opens(), chromeOpened());
}

TEST_F(ChromeRestartTest, DismissClearsTheAppsFlagOnlyAndTheNextStatusRaisesItAgain) {
    onMain([&] { vm->dismiss(); });
    EXPECT_FALSE(pending());
    EXPECT_TRUE(sent("/").empty());  // nothing to the daemon
    onMain([&] {
        vm->askToRestart();
        vm->closeConfirm();  // "Not now"
    });
    EXPECT_FALSE(vm->showConfirm());
    EXPECT_TRUE(processes.signals().empty());
    EXPECT_TRUE(services.opens().empty());

    DaemonStatus status;
    status.connectionStatus = "connected";
    status.chromeRestartPending = true;
    onMain([&] { state->apply(status); });
    EXPECT_TRUE(pending());
}

}  // namespace
}  // namespace mirelane
