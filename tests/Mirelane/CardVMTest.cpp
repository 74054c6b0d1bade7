// The system extensions card without widgets: each state's label, marker and
// colour, the action by state, the error box, the copied text, the settings
// link, the rows built from the manager's fields, and the refresh loop on
// driven time (it stops when hidden, and show, hide, show leaves one loop).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "AppTestSupport.h"
#include "DiagnosticRows.h"
#include "Mirelane/viewmodels/mainwindow/CardVM.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "support/MacTerms.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using S = ExtensionApprovalState;
using C = CardVM::Colour;
using M = CardVM::Marker;
using A = CardVM::Action;

TEST(CardLook, EachStateHasItsLabelMarkerAndColour) {
    struct Case {
        S state;
        CardVM::Look look;
        A action;
    };
    const Case cases[] = {
        {S::idle, {"no data yet", M::dot, C::secondary}, A::none},
        {S::checking, {"checking\u2026", M::spinner, C::secondary}, A::none},
        {S::pendingFirstInstall, {"approval needed in Settings", M::dot, C::yellow}, A::openSettings},
        {S::pendingUpdate, {"approve the dialog", M::dot, C::yellow}, A::none},
        {S::applying, {"applying update\u2026", M::spinner, C::secondary}, A::none},
        {S::staleNeedsRestart, {"running stale \u2014 restart Mac", M::dot, C::orange}, A::none},
        {S::cancelled, {"approval cancelled", M::dot, C::orange}, A::retry},
        {S::activationFailed, {"installation failed", M::dot, C::red}, A::none},
        {S::uninstalling, {"pending uninstall \u2014 restart Mac", M::dot, C::orange}, A::none},
        {S::upToDate, {"up to date", M::dot, C::green}, A::none},
    };
    const CardVM::Look retrying{"recovering\u2026 approve the macOS prompt", M::spinner, C::secondary};
    for (const Case& c : cases) {
        SCOPED_TRACE(approvalStateName(c.state));
        EXPECT_EQ(CardVM::look(c.state, false), c.look);
        // Retrying changes the label, never the button.
        EXPECT_EQ(CardVM::look(c.state, true), retrying);
        EXPECT_EQ(CardVM::action(c.state), c.action);
    }
    EXPECT_EQ(CardVM::actionTitle(A::retry), "Retry");
    EXPECT_EQ(CardVM::actionTitle(A::openSettings), "Open Settings");
    EXPECT_EQ(CardVM::actionTitle(A::none), std::nullopt);
    // Linux has no settings to allow an extension in: nothing to open, and the
    // label says what the row waits for.
    testing::WordingFor linux(PlatformKind::linuxBackends);
    EXPECT_EQ(CardVM::action(S::pendingFirstInstall), A::none);
    EXPECT_EQ(CardVM::look(S::pendingFirstInstall, false).label, "waiting for its service to start");
    for (const S state : {S::idle, S::checking, S::pendingFirstInstall, S::pendingUpdate, S::applying,
                          S::staleNeedsRestart, S::cancelled, S::activationFailed, S::uninstalling, S::upToDate}) {
        EXPECT_EQ(testing::macTermsIn(CardVM::look(state, false).label), std::vector<std::string>{})
            << approvalStateName(state);
        EXPECT_EQ(testing::macTermsIn(CardVM::look(state, true).label), std::vector<std::string>{});
    }
}

TEST(CardLook, ErrorBoxOnlyForAFailedActivationWithTextWhileNotRetrying) {
    struct Case {
        S state;
        std::optional<std::string> error;
        bool retrying;
        bool shown;
    };
    const Case cases[] = {
        {S::activationFailed, "Extension blocked", false, true},
        {S::activationFailed, "Extension blocked", true, false},
        {S::activationFailed, std::nullopt, false, false},
        {S::cancelled, "Extension blocked", false, false},
        {S::upToDate, "Extension blocked", false, false},
    };
    for (const Case& c : cases) {
        CardVM::Row row;
        row.state = c.state;
        row.errorDetail = c.error;
        EXPECT_EQ(CardVM::showsErrorBox(row, c.retrying), c.shown)
            << approvalStateName(c.state) << " " << c.error.value_or("-") << " " << c.retrying;
    }
}

TEST(CardLook, TheErrorBoxSaysTheSystemsErrorInAParentsWords) {
    struct Case {
        std::string detail;
        std::string sentence;  // a part of what the parent reads
    };
    const Case cases[] = {
        {"Extension not allowed by the system (SystemExtension 8)", "signature"},
        {"Validation failed (SystemExtension 9)", "signature"},
        {"Forbidden by system policy (SystemExtension 10)", "don't allow"},
        {"Something odd happened (NEFilter 5)", "couldn't be started"},
        {"Unknown error (SomeOtherDomain 1)", "couldn't be started"},
    };
    for (const auto& c : cases) {
        CardVM::Row row;
        row.name = "Network Filter";
        row.errorDetail = c.detail;
        const auto shown = CardVM::errorSentence(row);
        EXPECT_NE(shown.find(c.sentence), std::string::npos) << c.detail << " -> " << shown;
        EXPECT_EQ(shown.find('('), std::string::npos) << shown;
        EXPECT_EQ(shown.find("SystemExtension"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("NEFilter"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Network Filter"), std::string::npos) << shown;
        EXPECT_TRUE(shown.ends_with(".")) << shown;
    }
    // A sentence already written for the parent is kept as it is.
    CardVM::Row row;
    row.name = "Network Filter";
    row.errorDetail = "Filter binding is stuck after update. Content blocking is not active.";
    EXPECT_EQ(CardVM::errorSentence(row), *row.errorDetail);
}

TEST(CardLook, CopyTextHasThreeLinesWithQuestionMarksForMissingVersions) {
    CardVM::Row row;
    row.identifier = "local.mirelane.mac.Siftwall";
    row.errorDetail = "Extension not allowed (SystemExtension 8)";
    BundleInfo app;
    app.shortVersion = "1.0.1";
    app.version = "421";
    EXPECT_EQ(CardVM::copyText(app, row), "Mirelane 1.0.1 (421)\nExtension: local.mirelane.mac.Siftwall\n"
                                          "Error: Extension not allowed (SystemExtension 8)");
    app.version.reset();
    EXPECT_EQ(CardVM::copyText(app, row), "Mirelane 1.0.1 (?)\nExtension: local.mirelane.mac.Siftwall\n"
                                          "Error: Extension not allowed (SystemExtension 8)");
    app.shortVersion.reset();
    EXPECT_TRUE(CardVM::copyText(app, row).starts_with("Mirelane ? (?)\n"));
}

SystemExtensionManager::DiagnosticRow diagnostic(const std::string& identifier, const std::string& name) {
    SystemExtensionManager::DiagnosticRow d = testing::cardRow("ROW-" + identifier, identifier, name, "0123456789ab");
    d.installedFunctionalShort = "fv-420";
    return d;
}

class CardVMTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::DrivenApp app;
    SimSystemExtensions sim;
    SimWorkspace workspace;
    std::shared_ptr<SystemExtensionManager> manager;
    std::atomic<int> refreshes{0};
    std::vector<std::string> copied;
    std::mutex workersMutex;
    std::vector<std::thread> workers;
    std::unique_ptr<CardVM> vm;

    void SetUp() override {
        SystemExtensionManager::Environment env;
        env.executor = app.executor;
        env.extensions = &sim;
        env.sleepClock = &app.sleep;
        env.clock = &app.clock;
        env.appLog = &app.log;
        env.appBundle = Paths::applications() / "Mirelane.app";
        env.runningBuild = [](bool) { return std::nullopt; };
        manager = SystemExtensionManager::create(std::move(env));
        CardVM::Environment card;
        card.executor = app.executor;
        card.manager = manager.get();
        card.diagnosticRows = [this] {
            ++refreshes;
            return std::vector{diagnostic(kSiftwallIdentifier, "Network Filter"),
                               diagnostic(kExecwardenIdentifier, "App Launch Guard")};
        };
        card.runningBuild = [](bool security) -> std::optional<std::string> {
            if (security) return std::nullopt;
            return "1.0.1/421";
        };
        card.workspace = &workspace;
        card.runInBackground = [this](std::function<void()> work) {
            std::lock_guard lock(workersMutex);
            workers.emplace_back(std::move(work));
        };
        card.copyToClipboard = [this](const std::string& text) { copied.push_back(text); };
        BundleInfo bundle;
        bundle.shortVersion = "1.0.1";
        card.appBundle = bundle;
        vm = std::make_unique<CardVM>(std::move(card));
        app.settle();
    }
    void TearDown() override {
        app.queue.sync([this] { vm.reset(); });
        // A retry waits on the manager until it stops.
        manager->shutdown();
        {
            std::lock_guard lock(workersMutex);
            for (auto& worker : workers) worker.join();
        }
        sim.waitForDeliveries();
        app.settleAnswers();
    }
    template <class Work>
    void onMain(Work work) {
        app.queue.sync(work);
    }
    std::size_t pendingLoops() {
        const auto delays = app.sleep.pendingDelays();
        return static_cast<std::size_t>(std::count(delays.begin(), delays.end(), std::chrono::nanoseconds(5s)));
    }
};

TEST_F(CardVMTest, RowsComeFromTheDiagnosticRowsAndTheManagersFields) {
    onMain([&] {
        auto& published = manager->publishedForUpdate();
        published.approvalStates[kExecwardenIdentifier] = S::activationFailed;
        published.lastActivationError[kExecwardenIdentifier] = "Extension blocked";
        manager->notifyObservers();
    });
    EXPECT_TRUE(vm->rows().empty());
    std::atomic<bool> done{false};
    onMain([&] { vm->refresh([&] { done = true; }); });
    ASSERT_TRUE(testing::waitUntil([&] { return done.load(); }));
    onMain([&] {
        const auto& rows = vm->rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].identifier, kSiftwallIdentifier);
        EXPECT_EQ(rows[0].name, "Network Filter");
        EXPECT_EQ(rows[0].bundled, "1.0.1/421");
        EXPECT_EQ(rows[0].bundledHash, "fv-421");
        EXPECT_EQ(rows[0].running, "1.0.1/421");
        EXPECT_EQ(rows[0].runningHash, "fv-420");
        EXPECT_EQ(rows[0].state, S::idle);  // no state published for it
        EXPECT_FALSE(rows[0].errorDetail);
        EXPECT_EQ(rows[1].state, S::activationFailed);
        EXPECT_EQ(rows[1].running, std::nullopt);
        EXPECT_EQ(rows[1].errorDetail, "Extension blocked");
        EXPECT_TRUE(CardVM::showsErrorBox(rows[1], vm->isRetrying(rows[1].identifier)));
        vm->copyDiagnosticInfo(kExecwardenIdentifier);
    });
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0], "Mirelane 1.0.1 (?)\nExtension: local.mirelane.mac.Execwarden\nError: Extension blocked");
    // A retry in progress shows at once, without a refresh, and hides the box.
    onMain([&] {
        manager->publishedForUpdate().retryInProgress.insert(kExecwardenIdentifier);
        manager->notifyObservers();
    });
    onMain([&] {
        EXPECT_TRUE(vm->isRetrying(kExecwardenIdentifier));
        EXPECT_FALSE(vm->isRetrying(kSiftwallIdentifier));
        EXPECT_FALSE(CardVM::showsErrorBox(vm->rows()[1], vm->isRetrying(kExecwardenIdentifier)));
    });
}

TEST_F(CardVMTest, OpenSettingsRecordsTheExtensionsSettingsLink) {
    struct Case {
        const char* identifier;
        const char* url;
    };
    const Case cases[] = {
        {kSiftwallIdentifier, "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
                              "com.apple.system_extension.network_extension"},
        {kExecwardenIdentifier, "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
                                "com.apple.system_extension.endpoint_security"},
        {"local.other", "x-apple.systempreferences:com.apple.ExtensionsPreferences"},
    };
    std::string expected;
    for (const Case& c : cases) {
        onMain([&] { vm->openSettings(c.identifier); });
        expected += std::string("openURL ") + c.url + "\n";
        // Each line after its time stamp.
        std::string logged;
        std::istringstream lines(testing::fileContents(simcontrol::logPath("workspace")));
        for (std::string line; std::getline(lines, line);) logged += line.substr(line.find(' ') + 1) + "\n";
        EXPECT_EQ(logged, expected);
    }
}

TEST_F(CardVMTest, RetryGoesThroughTheManager) {
    onMain([&] { vm->retry(kExecwardenIdentifier); });
    EXPECT_TRUE(testing::waitUntil([&] { return sim.activationCount() == 1; }));
}

TEST_F(CardVMTest, RefreshLoopRunsOnlyWhileShownAndNeverTwice) {
    onMain([&] { vm->onAppear(); });
    ASSERT_TRUE(testing::waitUntil([&] { return pendingLoops() == 1; }));
    EXPECT_EQ(refreshes.load(), 1);
    ASSERT_TRUE(app.sleep.runNext());
    ASSERT_TRUE(testing::waitUntil([&] { return refreshes.load() == 2 && pendingLoops() == 1; }));

    // Hidden: the waiting refresh never comes.
    onMain([&] { vm->onDisappear(); });
    EXPECT_EQ(pendingLoops(), 0u);
    EXPECT_FALSE(app.sleep.runNext(50ms));
    EXPECT_EQ(refreshes.load(), 2);

    // Show, hide, show: one refresh per showing, then one loop.
    onMain([&] {
        vm->onAppear();
        vm->onDisappear();
        vm->onAppear();
    });
    ASSERT_TRUE(testing::waitUntil([&] { return refreshes.load() == 4 && pendingLoops() == 1; }));
    app.settle();
    EXPECT_EQ(pendingLoops(), 1u);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(app.sleep.runNext());
        ASSERT_TRUE(testing::waitUntil([&] { return refreshes.load() == 5 + round && pendingLoops() == 1; }))
            << refreshes.load() << " " << pendingLoops();
    }
    app.settle();
    EXPECT_EQ(refreshes.load(), 7);
    EXPECT_EQ(pendingLoops(), 1u);
}

}  // namespace
}  // namespace mirelane
