// The system extensions card's widgets on the offscreen platform: loading;
// both up to date; a first install waiting with Open Settings; a cancelled
// approval with Retry; a failed activation with its error box; a retry in
// progress. Pictures go to build/screens/card-*.png.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/SystemExtensionsCard.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "Mirelane/DiagnosticRows.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using testing::processUntil;
using S = ExtensionApprovalState;

using testing::contains;
std::size_t count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

SystemExtensionManager::DiagnosticRow diagnostic(bool security) {
    SystemExtensionManager::DiagnosticRow d =
        testing::cardRow(security ? "ROW-EW" : "ROW-SW", security ? kExecwardenIdentifier : kSiftwallIdentifier,
                         security ? "App Launch Guard" : "Network Filter", "37ad48a3fe9f");
    d.installedBuildNumber = "421";
    d.installedFunctionalShort = "fv-421";
    return d;
}

class CardScreens : public ::testing::Test {
protected:
    CardScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        SystemExtensionManager::Environment env;
        env.executor = executor;
        env.extensions = &sim;
        env.appLog = &log;
        env.appBundle = Paths::applications() / "Mirelane.app";
        env.runningBuild = [](bool) { return std::nullopt; };
        manager = SystemExtensionManager::create(std::move(env));
        CardVM::Environment card;
        card.executor = executor;
        card.manager = manager.get();
        card.diagnosticRows = [this] {
            std::unique_lock lock(gateMutex);
            gateChanged.wait(lock, [this] { return gateOpen; });
            ++refreshes;
            return std::vector{diagnostic(false), diagnostic(true)};
        };
        // Execwarden reports no build: "—".
        card.runningBuild = [](bool security) -> std::optional<std::string> {
            if (security) return std::nullopt;
            return "1.0.1/421";
        };
        card.workspace = &workspace;
        card.runInBackground = [this](std::function<void()> work) { workers.emplace_back(std::move(work)); };
        BundleInfo bundle;
        bundle.shortVersion = "1.0.1";
        bundle.version = "421";
        card.appBundle = bundle;
        view = std::make_unique<SystemExtensionsCard>(std::move(card));
        view->resize(460, 300);
    }
    ~CardScreens() override {
        openGate();
        view.reset();
        manager->shutdown();
        for (auto& worker : workers) worker.join();
        sim.waitForDeliveries();
        testing::endAppObjects(manager);
    }
    void openGate() {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
        gateChanged.notify_all();
    }
    void setStates(std::map<std::string, S> states, std::map<std::string, std::string> errors = {}) {
        auto& published = manager->publishedForUpdate();
        published.approvalStates = std::move(states);
        published.lastActivationError = std::move(errors);
        manager->notifyObservers();
        bool done = false;
        view->model().refresh([&] { done = true; });
        ASSERT_TRUE(processUntil([&] { return done; }));
        QApplication::processEvents();
    }
    std::vector<std::string> save(const std::string& name) { return testing::saveScreenTexts(view.get(), name); }
    const SystemExtensionsCard::Block& block(std::size_t index) {
        EXPECT_GT(view->blocks().size(), index);
        return view->blocks().at(index);
    }

    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    std::shared_ptr<QtMainExecutor> executor = std::make_shared<QtMainExecutor>();
    SimSystemExtensions sim;
    SimWorkspace workspace;
    std::shared_ptr<SystemExtensionManager> manager;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    std::atomic<int> refreshes{0};
    std::vector<std::thread> workers;
    std::unique_ptr<SystemExtensionsCard> view;
};

TEST_F(CardScreens, LoadingThenBothUpToDate) {
    view->show();
    QApplication::processEvents();
    auto texts = save("card-loading");
    EXPECT_TRUE(contains(texts, "System Extensions"));
    EXPECT_TRUE(contains(texts, "Loading\u2026"));
    EXPECT_TRUE(view->blocks().empty());

    // The states are read when the first rows come back.
    manager->publishedForUpdate().approvalStates = {{kSiftwallIdentifier, S::upToDate},
                                                    {kExecwardenIdentifier, S::upToDate}};
    openGate();
    ASSERT_TRUE(processUntil([&] { return view->blocks().size() == 2u; }));
    texts = save("card-up-to-date");
    EXPECT_FALSE(view->loading()->isVisible());
    EXPECT_EQ(count(texts, "up to date"), 2u);
    for (const char* text : {"Network Filter", "App Launch Guard", "Bundled", "Running", "1.0.1/421", "fv-421", "\u2014"})
        EXPECT_TRUE(contains(texts, text)) << text;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(block(i).dot->property("colour").toString(), "green");
        EXPECT_TRUE(block(i).dot->isVisible());
        EXPECT_FALSE(block(i).spinner->isVisible());
        EXPECT_EQ(block(i).action, nullptr);
    }
    view->hide();
}

TEST_F(CardScreens, FirstInstallWaitingOffersOpenSettings) {
    openGate();
    view->show();
    ASSERT_TRUE(processUntil([&] { return view->blocks().size() == 2u; }));
    setStates({{kSiftwallIdentifier, S::pendingFirstInstall}, {kExecwardenIdentifier, S::upToDate}});
    const auto texts = save("card-pending-first-install");
    EXPECT_TRUE(contains(texts, "approval needed in Settings"));
    EXPECT_EQ(block(0).state->property("colour").toString(), "yellow");
    ASSERT_NE(block(0).action, nullptr);
    EXPECT_EQ(block(0).action->text(), "Open Settings");
    QTest::mouseClick(block(0).action, Qt::LeftButton);
    const std::string logged = testing::fileContents(simcontrol::logPath("workspace"));
    EXPECT_EQ(logged.substr(logged.find(' ') + 1),
              "openURL x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
              "com.apple.system_extension.network_extension\n");
    view->hide();
}

TEST_F(CardScreens, CancelledOffersRetry) {
    openGate();
    view->show();
    ASSERT_TRUE(processUntil([&] { return view->blocks().size() == 2u; }));
    setStates({{kSiftwallIdentifier, S::upToDate}, {kExecwardenIdentifier, S::cancelled}});
    const auto texts = save("card-cancelled");
    EXPECT_TRUE(contains(texts, "approval cancelled"));
    EXPECT_EQ(block(1).dot->property("colour").toString(), "orange");
    ASSERT_NE(block(1).action, nullptr);
    EXPECT_EQ(block(1).action->text(), "Retry");
    EXPECT_EQ(block(1).errorBox, nullptr);
    view->hide();
}

TEST_F(CardScreens, FailedActivationShowsTheErrorBoxThenRetryingHidesIt) {
    openGate();
    view->show();
    ASSERT_TRUE(processUntil([&] { return view->blocks().size() == 2u; }));
    setStates({{kSiftwallIdentifier, S::activationFailed}, {kExecwardenIdentifier, S::activationFailed}},
              {{kSiftwallIdentifier, "Extension not allowed by the system (SystemExtension 8)"}});
    auto texts = save("card-activation-failed");
    EXPECT_EQ(count(texts, "installation failed"), 2u);
    ASSERT_NE(block(0).errorBox, nullptr);
    EXPECT_TRUE(block(0).errorBox->isVisible());
    // The parent reads a sentence; the system's own text goes into the copied info.
    EXPECT_TRUE(block(0).errorText->text().contains("signature couldn't be checked")) << block(0).errorText->text().toStdString();
    EXPECT_FALSE(contains(texts, "Extension not allowed by the system (SystemExtension 8)"));
    EXPECT_TRUE(contains(texts, "Copy Diagnostic Info"));
    EXPECT_EQ(block(0).dot->property("colour").toString(), "red");
    // Without an error text: the red dot and the label only.
    EXPECT_EQ(block(1).errorBox, nullptr);
    QTest::mouseClick(block(0).copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              "Mirelane 1.0.1 (421)\nExtension: local.mirelane.mac.Siftwall\n"
              "Error: Extension not allowed by the system (SystemExtension 8)");

    // A retry in progress: spinner and its label at once, the box hidden.
    manager->publishedForUpdate().retryInProgress.insert(kSiftwallIdentifier);
    manager->notifyObservers();
    ASSERT_TRUE(processUntil([&] { return view->model().isRetrying(kSiftwallIdentifier); }));
    QApplication::processEvents();
    texts = save("card-retrying");
    EXPECT_TRUE(contains(texts, "recovering\u2026 approve the macOS prompt"));
    EXPECT_TRUE(block(0).spinner->isVisible());
    EXPECT_FALSE(block(0).dot->isVisible());
    EXPECT_FALSE(block(0).errorBox->isVisible());
    EXPECT_FALSE(contains(texts, "Copy Diagnostic Info"));
    EXPECT_TRUE(contains(texts, "installation failed"));  // the other row is not retrying
    view->hide();
}

}  // namespace
}  // namespace mirelane
