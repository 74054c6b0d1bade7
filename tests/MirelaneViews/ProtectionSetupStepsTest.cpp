// The profile and system-setup steps' widgets on the offscreen platform:
// pictures of each panel and status (build/screens/wizard-profile-*.png and
// wizard-system-setup-*.png) against a stand-in daemon, then the steps against
// a real mirelaned on a temporary root with the built app bundle installed,
// driven by mouse clicks.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/setupwizard/ProtectionSetupSteps.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/linux/SystemDnsSettings.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "AppStateSteps.h"
#include "Mirelane/DiagnosticRows.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/DaemonProcess.h"
#include "support/MacTerms.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"
// The simulated process table names a member signals(), which Qt's keyword
// macro would rewrite; nothing below uses the keyword.
#undef signals
#include "MirelanePlatform/sim/SimAppProcesses.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::httpReply;
using testing::fileContents;
using testing::processUntil;
using WizardState = SetupWizardVM::State;

const std::string kNotInstalled =
    R"({"installed":false,"topic_matches":false,"identity_matches":false,"version_matches":false})";
const std::string kVerified =
    R"({"installed":true,"topic_matches":true,"identity_matches":true,"version_matches":true})";
const std::string kOtherBuild =
    R"({"installed":true,"topic_matches":false,"identity_matches":false,"version_matches":false})";

bool containsText(const std::vector<std::string>& texts, const std::string& part) {
    return std::ranges::any_of(texts, [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The bundle the build laid out, installed where the app and daemon read it.
void installAppBundle() {
    const auto target = Paths::applications() / "Mirelane.app";
    std::filesystem::create_directories(target);
    std::filesystem::copy(MIRELANE_APP_BUNDLE_DIR, target,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// A wizard whose daemon is either a stand-in answering /managed-state with
// `managedState` or, with realDaemon, whatever listens on the socket.
class ProtectionSteps : public ::testing::Test {
protected:
    ProtectionSteps() {
        testing::qtApp();
        root.makeSystemFolders();
        installAppBundle();
    }
    ~ProtectionSteps() override { testing::endAppObjects(view, state, client); }

    void serveStandIn() {
        testing::UnixHttpListener::Options options;
        options.respond = [this](const std::string& raw) {
            std::lock_guard lock(mutex);
            if (raw.starts_with("GET /status ") && !status.empty()) return httpReply("200 OK", status);
            if (!raw.starts_with("GET /managed-state ")) return httpReply("200 OK", R"({"ok":true})");
            // Empty: the daemon fails the request (the wizard keeps its record).
            if (managedState.empty()) return httpReply("500 Internal Server Error", R"({"error":"busy"})");
            return httpReply("200 OK", managedState);
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
    }

    SetupWizardView& makeView(const std::function<void(SetupWizardVM::Environment&)>& adjust = {}) {
        client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, log));
        state = testing::appStateWithoutAccounts(*client, log, {.skipExtensionsUpdate = true});
        SetupWizardVM::Environment wizard;
        wizard.appState = state.get();
        wizard.appLog = &log;
        wizard.workspace = &workspace;
        wizard.processes = &processes;
        wizard.activateApp = [] {};
        wizard.sendOnboardingEvent = [](const std::string&, const std::optional<std::string>&, const nlohmann::json*) {};
        wizard.activateForSetup = [](bool, std::function<void(std::optional<std::string>)> done) { done(std::nullopt); };
        wizard.recoverFilterBinding = [](const std::string&, std::function<void(bool)> done) { done(true); };
        wizard.filterHeartbeatFresh = [] { return true; };
        if (adjust) adjust(wizard);
        view = std::make_unique<SetupWizardView>(std::make_unique<SetupWizardVM>(std::move(wizard)));
        view->resize(900, 950);
        view->show();
        EXPECT_TRUE(processUntil([&] { return view->model().state().managedState.has_value(); }));
        return *view;
    }
    // The wizard's fields set as a route would have left them.
    void arrange(const std::function<void(WizardState&)>& change) {
        view->model().changeState(change);
        QApplication::processEvents();
    }
    std::vector<std::string> save(const std::string& name) { return testing::saveScreenTexts(view.get(), name); }
    // Within the step shown (a step left is deleted later, not at once).
    template <class W>
    W* child(const char* name) {
        return view->stepWidget()->findChild<W*>(name);
    }
    SetupStep step() { return view->model().currentStepValue(); }

    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    SimWorkspace workspace;
    SimAppProcesses processes;
    std::mutex mutex;
    std::string managedState = kNotInstalled;
    // The answer to /status; empty: a plain {"ok":true}, which reads as none.
    std::string status;
    std::unique_ptr<testing::UnixHttpListener> stub;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SetupWizardView> view;
};

TEST_F(ProtectionSteps, InstallGuideInEachStatus) {
    serveStandIn();
    makeView();
    arrange([](WizardState& s) {
        s.installMethod = InstallMethod::mdm;
        s.currentStep = 3;
    });
    ASSERT_EQ(step(), SetupStep::mdmProfileInstall);
    ASSERT_TRUE(processUntil([&] { return !view->model().state().managedStateInFlight; }));

    // Nothing shown before the parent has used the main button.
    auto texts = save("wizard-profile-empty");
    for (const char* text : {"Install Mirelane Profile", "Under <b>Downloaded</b>, double-click <b>Mirelane Family "
                                                         "Safety</b>",
                             "Step 2 \u2014 Device Management", "Step 3 \u2014 Enroll review",
                             "If asked for a certificate password, paste:", SetupWizardVM::kCertificatePassword,
                             "Open Settings to install Mirelane Family Safety profile"}) {
        EXPECT_TRUE(containsText(texts, text)) << text;
    }
    EXPECT_FALSE(child<QWidget>("profileStatus")->isVisible());
    EXPECT_NE(child<QLabel>("screenshot-mdm-device-management"), nullptr);
    EXPECT_NE(child<QLabel>("screenshot-mdm-enroll-dialog"), nullptr);
    EXPECT_FALSE(view->nextButton()->isEnabled());

    // The password is copied on click.
    QApplication::clipboard()->setText("something else");
    QTest::mouseClick(child<QPushButton>("certificatePassword"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), SetupWizardVM::kCertificatePassword);

    struct Case {
        const char* picture;
        std::optional<std::string> reply;  // "": the request fails
        std::string text;
    };
    const std::vector<Case> cases = {
        {"wizard-profile-checking", "", "Checking profile status\u2026"},
        {"wizard-profile-registering", kNotInstalled, "macOS is registering Mirelane"},
        {"wizard-profile-different", kOtherBuild, "A different Mirelane profile is installed"},
        {"wizard-profile-verified", kVerified, "Profile installed and verified"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            managedState = *c.reply;
        }
        if (!c.reply->empty()) {
            view->model().refreshManagedState();
            ASSERT_TRUE(processUntil([&] {
                return !view->model().state().managedStateInFlight &&
                       child<QLabel>("profileStatusText")->text().toStdString() == c.text;
            })) << c.picture;
        } else {
            arrange([](WizardState& s) {
                s.managedState.reset();
                s.profileInstallerOpenedAtLeastOnce = true;
            });
        }
        texts = save(c.picture);
        EXPECT_TRUE(containsText(texts, c.text)) << c.picture;
        EXPECT_TRUE(child<QWidget>("profileStatus")->isVisible()) << c.picture;
        const bool verified = *c.reply == kVerified;
        EXPECT_EQ(view->nextButton()->isEnabled(), verified) << c.picture;
        EXPECT_EQ(child<QPushButton>("openProfileInstaller")->isVisible(), !verified) << c.picture;
        EXPECT_EQ(child<QPushButton>("reopenProfileInstaller")->isVisible(), verified) << c.picture;
    }
}

TEST_F(ProtectionSteps, ConfirmationPanel) {
    managedState = kVerified;
    serveStandIn();
    makeView();
    // Reached through the auto-skip: no auto-advance, Next enabled.
    ASSERT_TRUE(processUntil([&] { return view->model().state().mdmAlreadyEnrolled; }));
    arrange([](WizardState& s) { s.currentStep = 2; });
    ASSERT_EQ(step(), SetupStep::mdmProfileInstall);
    const auto texts = save("wizard-profile-confirmation");
    for (const char* text : {"Install Mirelane Profile", "Profile already installed and verified",
                             "View in System Settings"}) {
        EXPECT_TRUE(containsText(texts, text)) << text;
    }
    EXPECT_TRUE(view->nextButton()->isEnabled());
    QTest::mouseClick(child<QPushButton>("viewInSystemSettings"), Qt::LeftButton);
    EXPECT_NE(fileContents(simcontrol::logPath("workspace")).find("Profiles-Settings.extension"), std::string::npos);
}

TEST_F(ProtectionSteps, SystemSetupInEachState) {
    serveStandIn();
    makeView();
    struct Case {
        const char* picture;
        InstallMethod route;
        std::function<void(WizardState&)> change;
        std::vector<std::string> texts;
        const char* shown;  // the status part on screen, or none
    };
    const std::vector<Case> cases = {
        {"wizard-system-setup-idle", InstallMethod::manual, [](WizardState&) {},
         {"System Protection", "Mirelane will configure SafeSearch, family-safe DNS"}, nullptr},
        {"wizard-system-setup-running", InstallMethod::mdm, [](WizardState& s) { s.isProcessing = true; },
         {"Activating Mirelane...", "A macOS dialog <b>may</b> appear"}, "systemSetupProgress"},
        // The quick route's policies wait: the time left, and a way out.
        {"wizard-system-setup-policies-wait", InstallMethod::mdm,
         [](WizardState& s) {
             s.isProcessing = true;
             s.policiesWaitSecondsLeft = 245;
         },
         {"Waiting for the policies profile from device management (4:05 left)\u2026", "Cancel"},
         "systemSetupProgress"},
        {"wizard-system-setup-cancelled", InstallMethod::mdm, [](WizardState& s) { s.systemSetupCancelled = true; },
         {"You stopped waiting for the policies profile. Protection is not on yet.",
          "Click Next to turn on protection again when you're ready."},
         "systemSetupCancelled"},
        {"wizard-system-setup-failure", InstallMethod::mdm, [](WizardState& s) { s.mdmFilterVerifyFailed = true; },
         {"Content filter not active \u2014 Mirelane can't continue without it.", "Try again"},
         "systemSetupFailure"},
        {"wizard-system-setup-done", InstallMethod::manual, [](WizardState& s) { s.systemSetupDone = true; },
         {"System protections configured"}, "systemSetupDone"},
        {"wizard-system-setup-done-with-errors", InstallMethod::manual,
         [](WizardState& s) {
             s.systemSetupDone = true;
             s.systemSetupHadErrors = true;
             s.errorMessage = "installProtections: dns busy";
         },
         // The failure reads as a sentence; the daemon's own text is its detail.
         {"System protections configured with errors", "Mirelane couldn't turn on all of its protections."},
         "systemSetupDone"},
        // What failed, in the parent's words, with Try again and the honest
        // way on; no tick anywhere on the step.
        {"wizard-system-setup-protection-failed", InstallMethod::manual,
         [](WizardState& s) {
             s.systemSetupHadErrors = true;
             s.systemSetupFailure = SetupWizardVM::protectionFailure("DNS set failed: eth0: Access denied");
         },
         {"Family DNS couldn't be turned on", "Try again", "Continue without Family DNS"}, "protectionFailure"},
        // The quick route holds the same way: what to install where nothing
        // can set DNS, and no word of the filter.
        {"wizard-system-setup-protection-failed-quick", InstallMethod::mdm,
         [](WizardState& s) {
             s.systemSetupHadErrors = true;
             s.systemSetupFailure = SetupWizardVM::protectionFailure(
                 "DNS set failed: network services could not be listed: " +
                 std::string(SystemDnsSettings::kNoResolverManager) + " (resolvectl: not found)");
         },
         {"Neither NetworkManager nor systemd-resolved is running on this computer", "sudo apt install network-manager",
          "Try again", "Continue without Family DNS"},
         "protectionFailure"},
        {"wizard-system-setup-done-skipping-dns-with-errors", InstallMethod::manual,
         [](WizardState& s) {
             s.systemSetupDone = true;
             s.systemSetupHadErrors = true;
             s.protectionsSkipped = {"Family DNS"};
         },
         {"System protections configured without Family DNS"}, "systemSetupDone"},
    };
    for (const auto& c : cases) {
        // The step is built afresh for each route, as it is when reached.
        arrange([](WizardState& s) { s.currentStep = 0; });
        arrange([&](WizardState& s) {
            s = WizardState{};
            s.managedState = ManagedStateResponse{};
            s.installMethod = c.route;
            s.currentStep = c.route == InstallMethod::mdm ? 4 : 3;
            c.change(s);
        });
        ASSERT_EQ(step(), SetupStep::systemSetup) << c.picture;
        const auto texts = save(c.picture);
        for (const auto& text : c.texts) EXPECT_TRUE(containsText(texts, text)) << c.picture << ": " << text;
        for (const char* part : {"systemSetupProgress", "systemSetupCancelled", "systemSetupFailure", "systemSetupDone",
                                 "protectionFailure"}) {
            EXPECT_EQ(child<QWidget>(part)->isVisible(), c.shown && std::string(c.shown) == part)
                << c.picture << ": " << part;
        }
        // Only the policies wait can be left; the rest of a run holds Back.
        const bool waiting = std::string(c.picture).ends_with("policies-wait");
        const bool running = std::string(c.picture).ends_with("running");
        EXPECT_EQ(child<QPushButton>("cancelPoliciesWait")->isVisible(), waiting) << c.picture;
        EXPECT_EQ(view->backButton()->isEnabled(), !running) << c.picture;
        if (waiting) {
            QTest::mouseClick(child<QPushButton>("cancelPoliciesWait"), Qt::LeftButton);
            QApplication::processEvents();
            EXPECT_TRUE(child<QWidget>("systemSetupCancelled")->isVisible());
            EXPECT_FALSE(child<QWidget>("systemSetupProgress")->isVisible());
            EXPECT_TRUE(view->nextButton()->isEnabled());
        }
        // A failed protection holds Next: Try again or go on without it.
        if (c.shown && std::string(c.shown) == "protectionFailure") EXPECT_FALSE(view->nextButton()->isEnabled());
        if (c.shown && std::string(c.shown) == "systemSetupDone") {
            const QColor color = child<QLabel>("systemSetupDoneText")->palette().color(QPalette::WindowText);
            const bool errors = std::string(c.picture).ends_with("errors");
            EXPECT_EQ(color, errors ? QColor(150, 60, 0) : QColor(22, 104, 44)) << c.picture;
        }
    }
}

// --- The manual route's approval steps, Full Disk Access, browser ----------

class ApprovalScreens : public ProtectionSteps {
protected:
    SetupWizardView& make() {
        serveStandIn();
        return makeView([this](SetupWizardVM::Environment& e) {
            e.filterHeartbeatFresh = [this] { return filterFresh; };
            e.esHeartbeatFresh = [this] { return esFresh; };
            e.recoverFilterBinding = [this](const std::string&, std::function<void(bool)> done) {
                if (holdRecover) pendingAnswer = std::move(done);
                else done(true);
            };
            e.isExtensionEnabled = [this](bool security, std::function<void(bool)> done) {
                done(security ? guardEnabled : filterExtensionEnabled);
            };
            e.diagnosticRows = [this](std::function<void(std::vector<SetupWizardVM::DiagnosticRow>)> done) {
                done(rows);
            };
            e.statusReport = [](std::function<void(std::string)> done) {
                done("=== Mirelane system extension status ===\n\nSiftwall: enabled\n");
            };
            e.pendingRemovalMessage = [this](std::function<void(std::optional<std::string>)> done) { done(removal); };
        });
    }
    // The manual route on `step`, its content built afresh, its requests
    // already made once unless `change` says otherwise.
    void show(SetupStep step, const std::function<void(WizardState&)>& change = {}) {
        const auto& list = stepList(false, InstallMethod::manual);
        const auto index = std::ranges::find(list, step) - list.begin();
        arrange([](WizardState& s) { s.currentStep = 0; });
        arrange([&](WizardState& s) {
            s.installMethod = InstallMethod::manual;
            s.networkExtensionActivationStarted = true;
            s.contentFilterActivationStarted = true;
            s.execwardenActivationStarted = true;
            if (change) change(s);
            s.currentStep = index;
        });
        ASSERT_EQ(this->step(), step);
    }
    static QColor textColor(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

    bool filterFresh = false;
    bool esFresh = false;
    bool filterExtensionEnabled = false;
    bool guardEnabled = false;
    bool holdRecover = false;
    std::function<void(bool)> pendingAnswer;
    std::optional<std::string> removal;
    std::vector<SetupWizardVM::DiagnosticRow> rows = {testing::upToDateRow("Network Filter", "ab12cd"),
                                                      testing::bundledRow("App Launch Guard", "ef34ab")};
};

TEST_F(ApprovalScreens, EachApprovalStepWaitingAndDone) {
    make();
    struct Case {
        const char* picture;
        SetupStep step;
        std::function<void(WizardState&)> change;
        std::function<void()> outside;
        std::string text;
        bool next;
    };
    const std::vector<Case> cases = {
        {"wizard-network-extension-waiting", SetupStep::networkExtension, {}, {}, "Waiting for the system dialog\u2026",
         false},
        {"wizard-network-extension-done", SetupStep::networkExtension,
         [](WizardState& s) { s.networkExtensionDialogReady = true; }, {},
         "Click OK in the macOS dialog, then press Next.", true},
        {"wizard-content-filter-waiting", SetupStep::contentFilter, {}, {}, "Waiting for the system dialog\u2026", false},
        {"wizard-content-filter-done", SetupStep::contentFilter, {}, [this] { filterFresh = true; },
         "Content filter enabled", true},
        {"wizard-network-settings-waiting", SetupStep::networkExtensionSettings, {}, [this] { filterFresh = false; },
         "toggle on Mirelane Network Filter.", false},
        {"wizard-network-settings-approved", SetupStep::networkExtensionSettings, {},
         [this] { filterExtensionEnabled = true; }, "Extension approved \u2014 turning on the filter\u2026", false},
        {"wizard-network-settings-done", SetupStep::networkExtensionSettings, {}, [this] { filterFresh = true; },
         "Web filtering is on", true},
        {"wizard-app-launch-guard-waiting", SetupStep::appLaunchGuard,
         [](WizardState& s) { s.execwardenActivationStarted = false; }, {},
         "Mirelane is asking macOS to let it block apps", false},
        {"wizard-app-launch-guard-done", SetupStep::appLaunchGuard, {}, [this] { guardEnabled = true; },
         "App Launch Guard enabled", true},
    };
    for (const auto& c : cases) {
        if (c.outside) c.outside();
        show(c.step, c.change);
        const auto texts = save(c.picture);
        EXPECT_TRUE(containsText(texts, c.text)) << c.picture;
        EXPECT_EQ(view->nextButton()->isEnabled(), c.next) << c.picture;
        // The settings button is prominent until the step's condition holds.
        if (auto* open = child<QPushButton>("openExtensionSettings")) {
            EXPECT_EQ(open->property("prominent").toBool(), !c.next) << c.picture;
        }
    }
    // Both settings steps show the two pictures around the chevron.
    show(SetupStep::appLaunchGuard);
    EXPECT_NE(child<QLabel>("screenshot-extensions-categories"), nullptr);
    EXPECT_NE(child<QLabel>("screenshot-endpoint-security-extension-toggle"), nullptr);
    QTest::mouseClick(child<QPushButton>("openExtensionSettings"), Qt::LeftButton);
    EXPECT_NE(fileContents(simcontrol::logPath("workspace")).find("endpoint_security"), std::string::npos);
}

TEST_F(ApprovalScreens, ContentFilterRefusalThenTryAgainHeldUntilTheAnswer) {
    make();
    show(SetupStep::contentFilter, [](WizardState& s) {
        s.contentFilterDialogDismissed = true;
        s.contentFilterDenied = true;
    });
    auto texts = save("wizard-content-filter-refusal");
    EXPECT_TRUE(containsText(texts, "You clicked Don't Allow \u2014 the content filter is required."));
    EXPECT_FALSE(view->nextButton()->isEnabled());
    holdRecover = true;
    QTest::mouseClick(child<QWidget>("filterDenied")->findChild<QPushButton*>(), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(pendingAnswer);
    texts = save("wizard-content-filter-retry-waiting");
    EXPECT_TRUE(containsText(texts, "Content filter not active \u2014 Mirelane can't continue without it."));
    auto* retry = child<QWidget>("filterNotActive")->findChild<QPushButton*>();
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_FALSE(view->nextButton()->isEnabled());
    pendingAnswer(true);
    QApplication::processEvents();
    texts = save("wizard-content-filter-allowed");
    EXPECT_TRUE(containsText(texts, "Allowed \u2014 click Next to finish turning on web filtering."));
    EXPECT_TRUE(view->nextButton()->isEnabled());
}

TEST_F(ApprovalScreens, FullDiskAccessCheckingThenGrantedWithTheDiagnosticBox) {
    make();
    guardEnabled = true;
    show(SetupStep::fullDiskAccess);
    EXPECT_NE(child<QLabel>("screenshot-fda-toggle"), nullptr);
    QTest::mouseClick(child<QPushButton>("openFullDiskAccess"), Qt::LeftButton);
    QApplication::processEvents();
    auto texts = save("wizard-full-disk-access-checking");
    for (const char* text : {"Sysext enabled in Login Items: Yes", "Full Disk Access: Not granted",
                             "Checking\u2026 macOS may take a moment", "Extension diagnostic", "Network Filter",
                             "bundled 1.0.1/421 \u00B7 ef34ab   installed not registered", "not registered"}) {
        EXPECT_TRUE(containsText(texts, text)) << text;
    }
    EXPECT_FALSE(view->nextButton()->isEnabled());
    EXPECT_TRUE(child<QWidget>("fdaChecking")->isVisible());
    // All checks ok: green; nothing registered: orange.
    const auto lines = child<QWidget>("extensionDiagnostic")->findChildren<QWidget*>("diagnosticLine");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(testing::symbolColour(lines[0]->findChild<QLabel*>("diagnosticMark")), QColor(22, 104, 44));
    EXPECT_EQ(testing::symbolColour(lines[1]->findChild<QLabel*>("diagnosticMark")), QColor(150, 60, 0));
    EXPECT_EQ(textColor(lines[1]->findChild<QLabel*>("diagnosticStatus")), QColor(150, 60, 0));
    EXPECT_EQ(lines[1]->findChild<QLabel*>("diagnosticStatus")->text().toStdString(), "not registered");

    esFresh = true;
    view->model().tick();
    QApplication::processEvents();
    texts = save("wizard-full-disk-access-granted");
    EXPECT_TRUE(containsText(texts, "App launch blocking active"));
    EXPECT_TRUE(containsText(texts, "Full Disk Access: Granted"));
    EXPECT_FALSE(child<QPushButton>("openFullDiskAccess")->isVisible());
    EXPECT_FALSE(child<QLabel>("screenshot-fda-toggle")->isVisible());
    EXPECT_FALSE(child<QWidget>("fdaChecking")->isVisible());
    EXPECT_TRUE(view->nextButton()->isEnabled());
}

TEST_F(ApprovalScreens, BrowserStepAndThePendingRemovalNoticeAsPlainText) {
    removal = "Mirelane system extension removal is waiting for a restart. Restart this Mac <b>before</b> "
              "reinstalling Mirelane.";
    make();
    ASSERT_TRUE(processUntil([&] { return view->model().state().pendingSystemExtensionRemoval.has_value(); }));
    show(SetupStep::browser);
    const auto texts = save("wizard-browser-with-removal-notice");
    for (const char* text : {"Browser Protection", "Only Safari and Chrome are allowed on this Mac",
                             "Family-safe DNS filters all browser traffic on this Mac",
                             "Chrome locked down: SafeSearch on, Incognito off, history protected",
                             "Other browsers (Firefox, Edge, Brave, etc.) blocked by code signature"}) {
        EXPECT_TRUE(containsText(texts, text)) << text;
    }
    EXPECT_TRUE(view->nextButton()->isEnabled());
    auto* notice = view->findChild<QLabel*>("pendingRemovalNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text().toStdString(), *removal);
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    // Above the step's content.
    EXPECT_LT(notice->mapTo(view.get(), QPoint(0, 0)).y(), view->stepWidget()->mapTo(view.get(), QPoint(0, 0)).y());
    // And on every step.
    show(SetupStep::welcome);
    EXPECT_TRUE(notice->isVisible());
}

// The browser step claims Family DNS only while it is on: after the parent
// went on without it, the line says it is off, with no tick.
TEST_F(ApprovalScreens, BrowserStepClaimsFamilyDNSOnlyWhileItIsOn) {
    make();
    show(SetupStep::browser, [](WizardState& s) { s.protectionsSkipped = {"Family DNS"}; });
    const auto texts = save("wizard-browser-without-family-dns");
    EXPECT_TRUE(containsText(texts, "Family DNS is off"));
    EXPECT_FALSE(containsText(texts, "Family-safe DNS filters all browser traffic"));
    EXPECT_TRUE(containsText(texts, "Chrome locked down"));
}

// The step follows the daemon's Family DNS while it is shown: turned off
// under it, the line says so and the browsers' line stops claiming it, and
// back on, both say so again.
TEST_F(ApprovalScreens, BrowserStepFollowsFamilyDNSWhileShown) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    const auto answer = [this](bool healthy) {
        {
            std::lock_guard lock(mutex);
            status = std::string(R"({"connectionStatus":"connected","isPaired":false,"pairedParents":[],)") +
                     R"("isBrowserLockedDown":true,"isAppLaunchBlockingActive":true,"isESPermissionGranted":true,)" +
                     R"("isESProcessRunning":true,"isFamilyDNSHealthy":)" + (healthy ? "true" : "false") +
                     R"(,"isSetupComplete":false,"competitionMode":false,"filterDebugDisarmed":false,)"
                     R"("esDebugDisarmed":false,"dnsDebugDisarmed":false,"chromePrefsDebugDisarmed":false,)"
                     R"("chromeRestartPending":false,"anyDebugDisarmed":false,"buildCommit":"abc","buildTimestamp":"t",)"
                     R"("marketingVersion":"1.0.1","buildNumber":"421","effectiveBlockedDomains":[],)"
                     R"("pendingSysextApproval":false,"lockdownActive":false})";
        }
        client->refreshStatus();
        return processUntil([this, healthy] { return view->model().familyDNSOn() == healthy; });
    };
    make();
    ASSERT_TRUE(answer(true));
    show(SetupStep::browser);
    auto texts = save("wizard-browser-family-dns-on-linux");
    EXPECT_TRUE(containsText(texts, "Family-safe DNS filters all browser traffic on this computer"));
    EXPECT_TRUE(containsText(texts, "the web filter and Family DNS still apply to it"));
    EXPECT_FALSE(containsText(texts, "Family DNS is off"));

    ASSERT_TRUE(answer(false));
    QApplication::processEvents();
    texts = save("wizard-browser-family-dns-off-linux");
    EXPECT_TRUE(containsText(texts, "Family DNS is off"));
    EXPECT_FALSE(containsText(texts, "Family-safe DNS filters all browser traffic"));
    EXPECT_FALSE(containsText(texts, "Family DNS still appl"));
    EXPECT_TRUE(containsText(texts, "the web filter still applies to it"));

    ASSERT_TRUE(answer(true));
    QApplication::processEvents();
    texts = testing::saveScreenTexts(view.get(), "wizard-browser-family-dns-back-linux");
    EXPECT_TRUE(containsText(texts, "Family-safe DNS filters all browser traffic on this computer"));
    EXPECT_FALSE(containsText(texts, "Family DNS is off"));
}

TEST_F(ApprovalScreens, ExportAndOpenLogsHandTheLogOver) {
    make();
    arrange([](WizardState& s) { s.errorMessage = "Daemon error: x"; });
    QTest::mouseClick(view->findChild<QPushButton*>("exportLogs"), Qt::LeftButton);
    QTest::mouseClick(view->findChild<QPushButton*>("openLogs"), Qt::LeftButton);
    QApplication::processEvents();
    const std::string logPath = log.path().string();
    const std::string shared = fileContents(simcontrol::logPath("workspace"));
    EXPECT_NE(shared.find("shareFile " + logPath + "\n"), std::string::npos) << shared;
    EXPECT_NE(shared.find("openFile " + logPath + "\n"), std::string::npos) << shared;
    const std::string text = fileContents(log.path());
    EXPECT_EQ(occurrences(text, "=== Mirelane system extension status ===\n"), 2u) << text;
    EXPECT_EQ(occurrences(text, " Siftwall: enabled\n"), 2u) << text;
}

// --- Against the real daemon --------------------------------------------------

#if defined(MIRELANED_BINARY)

class ProtectionStepsWithDaemon : public ProtectionSteps {
protected:
    void startDaemon() {
        daemon = std::make_unique<testing::DaemonProcess>(MIRELANED_BINARY, root.path(), work.path() / "daemon.err");
        ASSERT_TRUE(processUntil([] { return std::filesystem::exists(Paths::daemonSocket()); }, 20s))
            << daemon->errorOutput();
    }
    void installBundledProfileInStore() {
        std::filesystem::create_directories(Paths::configurationProfileStore());
        std::filesystem::copy_file(Paths::applications() / "Mirelane.app/Contents/Resources/MirelaneSetup.mobileconfig",
                                   Paths::configurationProfileStore() / "local.mirelane.setup.mobileconfig",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::size_t quits() {
        return occurrences(fileContents(simcontrol::logPath("processes")), "terminateApp com.apple.systempreferences");
    }

    testing::TempDir work;
    std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(ProtectionStepsWithDaemon, InstallGuideOpensTheProfileAndTurnsGreenOnceTheProfileIsInstalled) {
    startDaemon();
    makeView();
    arrange([](WizardState& s) {
        s.installMethod = InstallMethod::mdm;
        s.currentStep = 3;
    });
    ASSERT_EQ(step(), SetupStep::mdmProfileInstall);
    QTest::mouseClick(child<QPushButton>("openProfileInstaller"), Qt::LeftButton);
    const std::string opened = fileContents(simcontrol::logPath("workspace"));
    const auto profile = Paths::applications() / "Mirelane.app/Contents/Resources/MirelaneSetup.mobileconfig";
    EXPECT_NE(opened.find("openFile " + profile.string() + "\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("openURL x-apple.systempreferences:com.apple.Profiles-Settings.extension\n"),
              std::string::npos)
        << opened;
    EXPECT_FALSE(view->nextButton()->isEnabled());
    EXPECT_EQ(quits(), 0u);

    installBundledProfileInStore();
    // The guide re-checks every second: green within about two.
    const auto copied = std::chrono::steady_clock::now();
    ASSERT_TRUE(processUntil([&] { return view->nextButton()->isEnabled(); }, 10s)) << daemon->errorOutput();
    EXPECT_LT(std::chrono::steady_clock::now() - copied, 3500ms);
    EXPECT_EQ(child<QLabel>("profileStatusText")->text().toStdString(), "Profile installed and verified");
    // Later ticks see the same verified profile: System Settings is quit once.
    QTest::qWait(1500);
    EXPECT_EQ(quits(), 1u);
}

TEST_F(ProtectionStepsWithDaemon, ConfirmationPanelAdvancesOnceAlsoAfterBackAndNext) {
    startDaemon();
    makeView();
    // The route is chosen before the profile arrives, then the choice finds it.
    arrange([](WizardState& s) {
        s.installMethod = InstallMethod::mdm;
        s.currentStep = 1;
    });
    installBundledProfileInStore();
    // A refresh still in flight drops a new one: ask until the reply shows it.
    ASSERT_TRUE(processUntil([&] {
        view->model().refreshManagedState();
        return view->model().profileVerified();
    }, 10s));
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(view->model().state().mdmProfileAlreadyInstalled);
    ASSERT_EQ(step(), SetupStep::kidAccount);
    // The kid's account is set: on to the profile step, which passes by itself.
    arrange([](WizardState& s) { ++s.currentStep; });
    EXPECT_EQ(step(), SetupStep::systemSetup);
    QTest::mouseClick(view->backButton(), Qt::LeftButton);
    EXPECT_EQ(step(), SetupStep::mdmProfileInstall);
    QTest::qWait(1200);
    EXPECT_EQ(step(), SetupStep::mdmProfileInstall);
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    EXPECT_EQ(step(), SetupStep::systemSetup);
    QTest::mouseClick(view->backButton(), Qt::LeftButton);
    QTest::qWait(1200);
    EXPECT_EQ(step(), SetupStep::mdmProfileInstall);
}

TEST_F(ProtectionStepsWithDaemon, ManualRouteInstallsTheProtectionsAndMovesToTheFilterStep) {
    startDaemon();
    makeView();
    arrange([](WizardState& s) {
        s.installMethod = InstallMethod::manual;
        s.currentStep = 3;
    });
    ASSERT_EQ(step(), SetupStep::systemSetup);
    const auto preferences = BrowserPolicy::managedPreferencesPath();
    EXPECT_FALSE(std::filesystem::exists(preferences));
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    // The daemon is found on the first 2-second retry at the latest.
    ASSERT_TRUE(processUntil([&] { return step() == SetupStep::networkExtension; }, 20s))
        << fileContents(Paths::userAppSupport(::getuid()) / "mirelane-app.log") << daemon->errorOutput();
    EXPECT_TRUE(std::filesystem::exists(preferences)) << preferences;
    const auto& s = view->model().state();
    EXPECT_TRUE(s.systemSetupDone);
    EXPECT_FALSE(s.isProcessing);
    const std::string appLog = fileContents(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
    EXPECT_NE(appLog.find("systemSetup: calling installProtections"), std::string::npos) << appLog;
}

#endif

}  // namespace
}  // namespace mirelane
