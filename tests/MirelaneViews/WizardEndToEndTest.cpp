// The whole setup wizard, welcome to Finish, on both routes: the real app
// (its window, its shared daemon client and managers on the sim platform)
// in this process under an X server of its own, the real mirelaned on a
// sandbox root, a loopback stand-in for the product's server, and only
// QtTest clicks. The test plays the two extensions by writing their
// heartbeat files bound to the daemon's current epoch. Each step passed is
// saved as build/screens/wizard-e2e-<route>-<nn>-<step>.png, and the run's
// sandbox root is kept beside them (wizard-e2e-<route>-root).
//
// The app's shared objects and its Qt application live for the whole
// process, so each route runs in a process of its own on an X server of its
// own: WizardEndToEnd.<route> starts this binary again for
// WizardOnXServer.<route>, which skips when run any other way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDialog>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Mirelane/app/MirelaneApp.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppStartup.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/setupwizard/PairingStep.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/DaemonProcess.h"
#include "support/FakeHttpServer.h"
#include "support/TempRoot.h"
#include "XvfbServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::fileContents;
using testing::processUntil;

#if defined(MIRELANED_BINARY)

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
}



std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : keys) out += "<key>" + key + "</key><string>" + value + "</string>";
    return out + "</dict></plist>\n";
}

// The installed app as scripts/run lays it out: its Info.plist, the build's
// resources, and both extensions as the app's copies and as the activated
// copies the simulated framework's default records name.
void installApp() {
    const auto bundle = Paths::applications() / "Mirelane.app";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy(MIRELANE_APP_BUNDLE_DIR, bundle,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    writeFile(bundle / "Contents/Info.plist", infoPlist({{"CFBundleIdentifier", "local.mirelane.mac"},
                                                         {"CFBundleName", "Mirelane"},
                                                         {"CFBundleShortVersionString", build::kVersion},
                                                         {"CFBundleVersion", build::kBuildNumber}}));
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"Siftwall", "5A1E0F7C-51F7-4A11-8000-000000000001"}, {"Execwarden", "5A1E0F7C-E8EC-4A11-8000-000000000002"}};
    for (const auto& [name, uuid] : extensions) {
        const std::string id = "local.mirelane.mac." + name;
        for (const auto& folder : {bundle / "Contents/Library/SystemExtensions", Paths::under("/Library/SystemExtensions/" + uuid)}) {
            const auto ext = folder / (id + ".systemextension");
            writeFile(ext / "Contents/MacOS" / name, "the " + name + " program of this build");
            writeFile(ext / "Contents/Info.plist", infoPlist({{"CFBundleExecutable", name},
                                                              {"CFBundleIdentifier", id},
                                                              {"CFBundleShortVersionString", build::kVersion},
                                                              {"CFBundleVersion", build::kBuildNumber},
                                                              {"MLFunctionalVersion", build::kSourceRevision}}));
        }
    }
}

// Regular files and folders of `from` copied to `to` (sockets and fifos left).
void keepTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(from, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto target = to / std::filesystem::relative(it->path(), from);
        if (it->is_directory(ec)) std::filesystem::create_directories(target, ec);
        else if (it->is_regular_file(ec)) std::filesystem::copy_file(it->path(), target, ec);
    }
}

class WizardOnXServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::onOwnXServer()) {
            GTEST_SKIP() << "runs in a process of its own, started by the WizardEndToEnd test of the same name";
        }
        testing::qtApp();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        root = std::make_unique<testing::TempRoot>();
        root->makeSystemFolders();
        ::setenv("MIRELANE_PLATFORM", "sim", 1);
        // The product's server is the loopback stand-in, for the app and the daemon.
        ::setenv("MIRELANE_API_BASE", server.baseUrl().c_str(), 1);
        installApp();
        // One standard account for the child and the parent's administrator account.
        writeFile(simcontrol::scriptPath("accounts"),
                  R"({"ann":{"fullName":"Ann Lee","administrator":false,"shell":"/bin/zsh"},)"
                  R"("parent":{"fullName":"Pat Lee","administrator":true,"shell":"/bin/zsh"}})");
        writeFile(simcontrol::scriptPath("hardware"), R"({"model":"Macmini9,1"})");
        daemon = std::make_unique<testing::DaemonProcess>(
            MIRELANED_BINARY, root->path(), work.path() / "daemon.err",
            std::vector<std::string>{"TZ=UTC", "MIRELANE_PLATFORM=sim", "MIRELANE_API_BASE=" + server.baseUrl()});
        ASSERT_TRUE(processUntil([] { return std::filesystem::exists(Paths::daemonSocket()); }, 20s))
            << daemon->errorOutput();
    }

    void TearDown() override {
        if (!scene) return;
        SystemExtensionManager::shared().shutdown();
        scene.reset();
        state.reset();
    }

    // The app as main() builds it, on the sim platform.
    void startApp() {
        platform = new PlatformSet(PlatformSet::build(PlatformKind::sim, ProcessRunner::shared()));
        auto executor = std::make_shared<QtMainExecutor>();
        DaemonClient::Environment clientEnvironment;
        clientEnvironment.executor = executor;
        clientEnvironment.adminPrompt = platform->adminPrompt.get();
        clientEnvironment.notifyCenter = platform->notifyCenter.get();
        SystemExtensionManager::Environment extensionsEnvironment;
        extensionsEnvironment.executor = executor;
        extensionsEnvironment.extensions = platform->systemExtensions.get();
        extensionsEnvironment.codeSigning = platform->codeSigning.get();
        ContentFilterManager::Environment filterEnvironment;
        filterEnvironment.executor = executor;
        filterEnvironment.store = platform->filterConfig.get();
        if (!DaemonClient::configureShared(std::move(clientEnvironment)) ||
            !SystemExtensionManager::configureShared(std::move(extensionsEnvironment)) ||
            !ContentFilterManager::configureShared(std::move(filterEnvironment))) {
            FAIL() << "the app's shared objects already exist in this process";
        }
        state = startAppState(AppStartupEnvironment{});
        ASSERT_NE(state, nullptr);
        MirelaneApp::Options options;
        options.hardware = platform->hardware.get();
        options.processes = platform->processes.get();
        options.console = platform->console.get();
        options.services = platform->services.get();
        options.extensionManager = &SystemExtensionManager::shared();
        options.appNames = platform->appNames.get();
        options.scriptedDialogs = true;
        scene = std::make_unique<MirelaneApp>(*state, *platform->workspace, options);
        scene->show();
        // The extensions' part: fresh heartbeats bound to the current epoch.
        player = new QTimer(&scene->window());
        QObject::connect(player, &QTimer::timeout, [] { playExtensions(); });
        player->start(300);
        ASSERT_TRUE(processUntil([&] { return wizard() != nullptr; }, 30s)) << appLog() << daemon->errorOutput();
    }

    static void playExtensions() {
        std::string epoch = fileContents(Paths::appSupport() / "filter-bind-epoch");
        while (!epoch.empty() && (epoch.back() == '\n' || epoch.back() == ' ')) epoch.pop_back();
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        writeFile(Paths::appSupport() / "filter-state.json",
                  nlohmann::json{{"bindEpoch", epoch}, {"build", build::kBuildNumber}, {"ts", now}}.dump());
        writeFile(Paths::appSupport() / "es-state.json",
                  nlohmann::json{{"build", build::kBuildNumber}, {"ts", now}}.dump());
        writeFile(Paths::appSupport() / "es_heartbeat.txt", std::to_string(now));
    }

    SetupWizardView* wizard() { return dynamic_cast<SetupWizardView*>(scene->window().centralWidget()); }
    SetupStep step() { return wizard()->model().currentStepValue(); }
    std::string appLog() { return fileContents(Paths::userAppSupport(::getuid()) / "mirelane-app.log"); }

    // The onboarding events the stand-in received, "event/step".
    std::vector<std::string> received() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (r.target != "/api/v1/onboarding/event") continue;
            const auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object()) continue;
            out.push_back(body.value("event", "") + "/" + body.value("step", ""));
        }
        return out;
    }
    // Waits until the stand-in has `event` as often as expected so far: the
    // steps' views then reach it in the order the steps came.
    void expectEvent(const std::string& event) {
        expected.push_back(event);
        const auto wanted = std::ranges::count(expected, event);
        EXPECT_TRUE(processUntil([&] { return std::ranges::count(received(), event) >= wanted; }, 10s)) << event;
    }

    // Saves the step shown, then presses Next once it is enabled and waits
    // for the step after it.
    void saveStep(const std::string& name) {
        ++shown;
        char number[16];
        std::snprintf(number, sizeof number, "%02d", shown);
        testing::saveScreen(&scene->window(), "wizard-e2e-" + route + "-" + number + "-" + name);
    }
    void pass(const std::string& name, std::optional<SetupStep> then, std::chrono::milliseconds bound = 30s) {
        ASSERT_NE(wizard(), nullptr) << name;
        QPushButton* next = wizard()->nextButton();
        ASSERT_TRUE(processUntil([&] { return next->isEnabled(); }, bound))
            << name << "\n" << appLog() << daemon->errorOutput();
        saveStep(name);
        QTest::mouseClick(next, Qt::LeftButton);
        if (then) {
            ASSERT_TRUE(processUntil([&] { return wizard() && step() == *then; }, bound))
                << name << " did not lead to " << rawValue(*then) << "\n" << appLog();
            expectEvent("step_view/" + std::string(rawValue(*then)));
        }
    }
    // The beginning both routes share: welcome, the route, the child's account.
    void chooseRouteAndAccount(InstallMethod route) {
        expectEvent("wizard_start/welcome");
        pass("welcome", SetupStep::setupMethod);
        const char* card = route == InstallMethod::mdm ? "quickSetupCard" : "manualSetupCard";
        auto* chosen = wizard()->stepWidget()->findChild<QWidget*>(card);
        ASSERT_NE(chosen, nullptr);
        QTest::mouseClick(chosen, Qt::LeftButton);
        ASSERT_EQ(wizard()->model().state().installMethod, route);
        pass("setupMethod", SetupStep::kidAccount);
        expectEvent("method_chosen/setupMethod");
        QPushButton* ann = nullptr;
        ASSERT_TRUE(processUntil([&] {
            ann = wizard()->stepWidget()->findChild<QPushButton*>("accountRow-ann");
            return ann != nullptr;
        }));
        QTest::mouseClick(ann, Qt::LeftButton);
    }
    void finishChecks() {
        // The daemon reports setup complete and the window holds the main view.
        ASSERT_TRUE(processUntil([&] { return dynamic_cast<MainView*>(scene->window().centralWidget()) != nullptr; },
                                 30s))
            << appLog();
        EXPECT_TRUE(state->fields().isSetupComplete);
        // Events sent at the same moment travel on threads of their own, so
        // only the steps' views, each awaited, arrive in a fixed order.
        std::vector<std::string> got;
        for (const auto& e : received()) {
            if (e != "mac_app_launched/post_install") got.push_back(e);
        }
        auto views = [](const std::vector<std::string>& events) {
            std::vector<std::string> out;
            for (const auto& e : events) {
                if (e.starts_with("step_view/")) out.push_back(e);
            }
            return out;
        };
        EXPECT_EQ(views(got), views(expected));
        auto sortedGot = got;
        auto sortedExpected = expected;
        std::ranges::sort(sortedGot);
        std::ranges::sort(sortedExpected);
        EXPECT_EQ(sortedGot, sortedExpected);
        keepTree(root->path(), testing::screensFolder() / ("wizard-e2e-" + route + "-root"));
    }

    std::unique_ptr<testing::TempRoot> root;
    testing::TempDir work;
    testing::FakeHttpServer server;
    std::unique_ptr<testing::DaemonProcess> daemon;
    static inline PlatformSet* platform = nullptr;  // kept for the process, as the app keeps it
    std::unique_ptr<AppState> state;
    std::unique_ptr<MirelaneApp> scene;
    QTimer* player = nullptr;
    std::string route;
    int shown = 0;
    std::vector<std::string> expected;
};

TEST_F(WizardOnXServer, ManualRouteFromWelcomeToPairLater) {
    route = "manual";
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_NO_FATAL_FAILURE(chooseRouteAndAccount(InstallMethod::manual));
    ASSERT_NO_FATAL_FAILURE(pass("kidAccount", SetupStep::systemSetup));
    ASSERT_NO_FATAL_FAILURE(pass("systemSetup", SetupStep::networkExtension, 40s));
    ASSERT_NO_FATAL_FAILURE(pass("networkExtension", SetupStep::contentFilter));
    ASSERT_NO_FATAL_FAILURE(pass("contentFilter", SetupStep::networkExtensionSettings));
    ASSERT_NO_FATAL_FAILURE(pass("networkExtensionSettings", SetupStep::appLaunchGuard));
    ASSERT_NO_FATAL_FAILURE(pass("appLaunchGuard", SetupStep::fullDiskAccess));
    // The extension diagnostic of both extensions, as the manager reads them.
    ASSERT_TRUE(processUntil([&] {
        const auto& s = wizard()->model().state();
        return s.fdaSysextEnabled && s.fdaDiagnosticRows.size() == 2;
    }));
    EXPECT_EQ(wizard()->model().state().fdaDiagnosticRows[0].identifier, kSiftwallIdentifier);
    ASSERT_NO_FATAL_FAILURE(pass("fullDiskAccess", SetupStep::browser));
    ASSERT_NO_FATAL_FAILURE(pass("browser", SetupStep::pairing));
    auto* pairing = dynamic_cast<PairingStep*>(wizard()->stepWidget());
    ASSERT_NE(pairing, nullptr);
    // The daemon's code on screen before the parent decides to pair later.
    ASSERT_TRUE(processUntil([&] { return pairing->pairingCode() != nullptr; }, 20s)) << appLog();
    ASSERT_NO_FATAL_FAILURE(expectEvent("pair_qr_shown/pairing"));
    ASSERT_NO_FATAL_FAILURE(saveStep("pairing"));
    QTest::mouseClick(pairing->pairLaterButton(), Qt::LeftButton);
    ASSERT_TRUE(pairing->alert()->isVisible());
    ASSERT_NO_FATAL_FAILURE(expectEvent("pair_later_clicked/pairing"));
    QTest::mouseClick(pairing->alertPairLater(), Qt::LeftButton);
    ASSERT_NO_FATAL_FAILURE(expectEvent("pair_later_confirmed/pairing"));
    ASSERT_NO_FATAL_FAILURE(finishChecks());
}

TEST_F(WizardOnXServer, QuickRouteFromWelcomeToFinish) {
    route = "quick";
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_NO_FATAL_FAILURE(chooseRouteAndAccount(InstallMethod::mdm));
    ASSERT_NO_FATAL_FAILURE(pass("kidAccount", SetupStep::mdmProfileInstall));
    // The machine's device management (as scripts/run sets it up) installs
    // the setup profile the app opens and then delivers the policies.
    writeFile(simcontrol::scriptPath(SimWorkspace::kDeviceManagement),
              R"({"approveProfiles": true, "delivers": ["local.mirelane.policies.rules"]})");
    auto* open = wizard()->stepWidget()->findChild<QPushButton*>("openProfileInstaller");
    ASSERT_NE(open, nullptr);
    QTest::mouseClick(open, Qt::LeftButton);
    ASSERT_NO_FATAL_FAILURE(pass("mdmProfileInstall", SetupStep::systemSetup));
    ASSERT_NO_FATAL_FAILURE(pass("systemSetup", SetupStep::browser, 60s));
    ASSERT_NO_FATAL_FAILURE(pass("browser", SetupStep::pairing));
    auto* pairing = dynamic_cast<PairingStep*>(wizard()->stepWidget());
    ASSERT_NE(pairing, nullptr);
    ASSERT_TRUE(processUntil([&] { return pairing->pairingCode() != nullptr; }, 20s)) << appLog();
    ASSERT_NO_FATAL_FAILURE(expectEvent("pair_qr_shown/pairing"));
    ASSERT_EQ(wizard()->nextButton()->text().toStdString(), "Finish");
    ASSERT_NO_FATAL_FAILURE(pass("pairing", std::nullopt));
    ASSERT_NO_FATAL_FAILURE(finishChecks());
}

// Each route in a process of its own, on an X server of its own.
TEST(WizardEndToEnd, ManualRouteFromWelcomeToPairLater) {
    testing::runOnOwnXServer("WizardOnXServer.ManualRouteFromWelcomeToPairLater");
}

TEST(WizardEndToEnd, QuickRouteFromWelcomeToFinish) {
    testing::runOnOwnXServer("WizardOnXServer.QuickRouteFromWelcomeToFinish");
}

#endif

}  // namespace
}  // namespace mirelane
