// The setup wizard's frame without widgets: step lists and titles, the
// progress header, Next's state and look, Back, the managed-state refresh and
// the pre-enrolled auto-skip (against a recording client and a Unix-socket
// stand-in for the daemon), the telemetry at a loopback server, and the names
// of the other-enrollment banner.

#include <gtest/gtest.h>

#include "MirelanePlatform/linux/SystemDnsSettings.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "AppStateSupport.h"
#include "AppTestSupport.h"
#include "DaemonTestSupport.h"
#include "DiagnosticRows.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/OnboardingEvents.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "support/FakeHttpServer.h"
#include "support/MacTerms.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using S = SetupStep;

const std::string kVerified = R"({"installed":true,"topic_matches":true,"identity_matches":true,"version_matches":true})";
const std::string kUnverified =
    R"({"installed":true,"topic_matches":false,"identity_matches":false,"version_matches":false})";
const std::string kOtherMDM =
    R"({"installed":true,"topic_matches":true,"identity_matches":true,"version_matches":true,)"
    R"("other_mdm":{"profile_identifier":"com.school.mdm","topic":"T","server_url":"https://mdm.example.org/enroll"}})";

const std::string kVerifiedWithPolicies =
    R"({"installed":true,"topic_matches":true,"identity_matches":true,"version_matches":true,"policies_installed":true})";
const std::string kStatusJSON =
    R"({"connectionStatus":"connected","isPaired":false,"pairedParents":[],"isBrowserLockedDown":true,)"
    R"("isAppLaunchBlockingActive":false,"isESPermissionGranted":true,"isESProcessRunning":true,)"
    R"("isFamilyDNSHealthy":false,"isSetupComplete":false,"competitionMode":false,"filterDebugDisarmed":false,)"
    R"("esDebugDisarmed":false,"dnsDebugDisarmed":false,"chromePrefsDebugDisarmed":false,)"
    R"("chromeRestartPending":false,"anyDebugDisarmed":false,"buildCommit":"abc","buildTimestamp":"t",)"
    R"("marketingVersion":"1.0.1","buildNumber":"421","effectiveBlockedDomains":[],)"
    R"("pendingSysextApproval":false,"lockdownActive":false})";

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string requestPath(const std::string& raw) {
    const auto start = raw.find(' ') + 1;
    return raw.substr(start, raw.find(' ', start) - start);
}

std::string requestBody(const std::string& raw) {
    const auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

struct SentEvent {
    std::string event;
    std::optional<std::string> step;
    json properties;
};

// A wizard on driven time. The daemon is either a recording exchange that
// answers /managed-state with `managedStateReply` (or a connection failure
// when it is empty), or, with useSocket(), whatever listens on the socket.
class SetupWizardTest : public ::testing::Test {
protected:
    SetupWizardTest() { root.makeSystemFolders(); }
    ~SetupWizardTest() override {
        if (vm) app.queue.sync([this] { vm.reset(); });
        state.reset();
        client.reset();
    }

    void start(bool socket = false, SetupWizardVM::OnboardingSender sender = {}) {
        // A second start replaces the wizard with a fresh one.
        if (vm) app.queue.sync([this] { vm.reset(); });
        state.reset();
        client.reset();
        auto environment = app.environment();
        if (!socket) {
            environment.exchange = [this](const DaemonExchange& exchange) -> std::expected<std::string, DaemonClientError> {
                std::lock_guard lock(mutex);
                exchanges.push_back(exchange);
                if (respond) {
                    if (auto answer = respond(exchange)) return *answer;
                }
                if (exchange.path == "/status") {
                    if (statusReply.empty()) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
                    return statusReply;
                }
                if (exchange.path == "/filevault-status") {
                    if (fileVaultReply.empty()) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
                    return fileVaultReply;
                }
                if (exchange.path == "/managed-state") {
                    if (managedStateReply.empty()) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
                    return managedStateReply;
                }
                return std::string(R"({"success":true})");
            };
        }
        client = std::make_unique<DaemonClient>(environment);
        state = testing::appStateWithoutAccounts(*client, app.log, {.skipExtensionsUpdate = true});
        SetupWizardVM::Environment wizard;
        wizard.appState = state.get();
        wizard.appLog = &app.log;
        wizard.processes = &processes;
        wizard.userDefaults = defaults.get();
        wizard.workspace = &workspace;
        wizard.activateApp = [this] { ++activations; };
        wizard.clock = &app.clock;
        wizard.appBundle = root.path() / "Applications/Mirelane.app";
        // Stand-ins for the extension and filter managers, answering at once
        // on the executor.
        wizard.activateForSetup = [this](bool security, std::function<void(std::optional<std::string>)> done) {
            std::optional<std::string> error;
            {
                std::lock_guard lock(mutex);
                activationRequests.push_back(security);
                error = security ? securityActivationError : filterActivationError;
            }
            app.executor->post([done, error] { done(error); });
        };
        wizard.recoverFilterBinding = [this](const std::string& source, std::function<void(bool)> done) {
            bool allowed = false;
            {
                std::lock_guard lock(mutex);
                recoverSources.push_back(source);
                allowed = filterAllowed;
                if (onRecover) onRecover();
                if (holdRecover) {
                    // The test answers when it chooses.
                    auto hold = std::move(holdRecover);
                    holdRecover = nullptr;
                    hold(std::move(done));
                    return;
                }
            }
            app.executor->post([done, allowed] { done(allowed); });
        };
        if (heartbeat) wizard.filterHeartbeatFresh = heartbeat;
        if (esHeartbeat) wizard.esHeartbeatFresh = esHeartbeat;
        wizard.hasWindow = [this] { return windowShown; };
        // With a manager the queries are its own; else stand-ins answer.
        wizard.extensionManager = manager.get();
        if (!manager) {
            wizard.isExtensionEnabled = [this](bool security, std::function<void(bool)> done) {
                bool enabled = false;
                {
                    std::lock_guard lock(mutex);
                    ++enabledQueries[security ? 1 : 0];
                    enabled = security ? guardEnabled : filterExtensionEnabled;
                    if (holdEnabled) {
                        held.push_back([done, enabled] { done(enabled); });
                        return;
                    }
                }
                app.executor->post([done, enabled] { done(enabled); });
            };
            wizard.diagnosticRows = [this](std::function<void(std::vector<SetupWizardVM::DiagnosticRow>)> done) {
                std::lock_guard lock(mutex);
                ++rowQueries;
                auto answer = [done, rows = rows] { done(rows); };
                if (holdEnabled) held.push_back(answer);
                else app.executor->post(answer);
            };
            wizard.statusReport = [this](std::function<void(std::string)> done) {
                std::lock_guard lock(mutex);
                app.executor->post([done, text = report] { done(text); });
            };
            wizard.pendingRemovalMessage = [this](std::function<void(std::optional<std::string>)> done) {
                std::lock_guard lock(mutex);
                app.executor->post([done, message = pendingRemoval] { done(message); });
            };
        }
        wizard.sendOnboardingEvent = sender ? std::move(sender)
                                            : SetupWizardVM::OnboardingSender([this](const std::string& event,
                                                                                     const std::optional<std::string>& step,
                                                                                     const json* properties) {
                                                  std::lock_guard lock(mutex);
                                                  events.push_back({event, step, properties ? *properties : json()});
                                              });
        vm = std::make_unique<SetupWizardVM>(std::move(wizard));
    }
    // The daemon reachable with the policies profile in place, and the
    // client connected: the system-setup step's quick route runs through.
    void readyForSystemSetup() {
        {
            std::lock_guard lock(mutex);
            statusReply = kStatusJSON;
            managedStateReply = kVerifiedWithPolicies;
        }
        app.queue.sync([this] { client->refreshStatus(); });
        ASSERT_TRUE(testing::waitUntil([&] {
            bool connected = false;
            app.queue.sync([&] { connected = client->isConnected(); });
            return connected;
        }, 10s));
    }
    // Runs `work` on the wizard's executor and waits for it.
    template <class Work>
    void onMain(Work work) {
        app.queue.sync([&] { work(*vm); });
    }
    template <class T, class Read>
    T read(Read reader) {
        T value{};
        app.queue.sync([&] { value = reader(*vm); });
        return value;
    }
    // Next, then waits until the wizard has moved one step.
    void advanceAndWait() {
        const auto before = read<std::int64_t>([](auto& w) { return w.state().currentStep; });
        onMain([](SetupWizardVM& w) { w.advance(); });
        ASSERT_TRUE(testing::waitUntil(
            [&] { return read<std::int64_t>([](auto& w) { return w.state().currentStep; }) == before + 1; }, 10s));
        app.settle();
    }
    // Waits until no managed-state request is in flight (and the executor has settled).
    void awaitRefresh() {
        ASSERT_TRUE(testing::waitUntil([&] { return !read<bool>([](auto& w) { return w.state().managedStateInFlight; }); },
                                       10s));
        app.settle();
    }
    void refreshWith(const std::string& reply) {
        {
            std::lock_guard lock(mutex);
            managedStateReply = reply;
        }
        onMain([](SetupWizardVM& w) { w.refreshManagedState(); });
        awaitRefresh();
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : exchanges) out.push_back(e.path);
        return out;
    }
    // The operation-log records of one kind the client sent (other parts of
    // the app post records of their own).
    std::vector<json> opLog(const std::string& kind) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& e : exchanges) {
            if (e.path != "/oplog/append" || !e.body) continue;
            json body = json::parse(*e.body, nullptr, false);
            if (body.value("kind", "") == kind) out.push_back(std::move(body));
        }
        return out;
    }
    std::vector<SentEvent> sentEvents() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::size_t quits() {
        return occurrences(fileText(simcontrol::logPath("processes")), "terminateApp com.apple.systempreferences");
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    SimAppProcesses processes;
    SimWorkspace workspace;
    std::mutex mutex;
    std::string managedStateReply;
    std::string fileVaultReply;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(root.path() / "defaults.json");
    std::vector<DaemonExchange> exchanges;
    std::vector<SentEvent> events;
    // The daemon's status ("" : not reachable) and a hook that answers first.
    std::string statusReply;
    std::function<std::optional<std::expected<std::string, DaemonClientError>>(const DaemonExchange&)> respond;
    // The managers' stand-ins: what they were asked and how they answer.
    std::vector<bool> activationRequests;
    std::optional<std::string> filterActivationError;
    std::optional<std::string> securityActivationError;
    std::vector<std::string> recoverSources;
    bool filterAllowed = true;
    std::function<void()> onRecover;
    // None: the real check of the state files under the root.
    std::function<bool()> heartbeat = [] { return true; };
    std::function<bool()> esHeartbeat = [] { return false; };
    // Set: the next filter request's answer is handed here instead.
    std::function<void(std::function<void(bool)>)> holdRecover;
    // The extension manager's stand-in (unless `manager` is set).
    bool filterExtensionEnabled = false;
    bool guardEnabled = false;
    int enabledQueries[2] = {0, 0};
    int rowQueries = 0;
    std::vector<SetupWizardVM::DiagnosticRow> rows;
    // While set, the enabled and row queries wait in `held` for the test.
    bool holdEnabled = false;
    std::vector<std::function<void()>> held;
    std::string report;
    std::optional<std::string> pendingRemoval;
    bool windowShown = true;
    std::shared_ptr<SystemExtensionManager> manager;
    int activations = 0;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SetupWizardVM> vm;
};

TEST(SetupStepNames, RawValuesTitlesAndParsing) {
    const std::vector<std::tuple<S, std::string, std::string>> table = {
        {S::welcome, "welcome", "Welcome"},
        {S::setupMethod, "setupMethod", "Choose setup style"},
        {S::mdmProfileInstall, "mdmProfileInstall", "Install profile"},
        {S::kidAccount, "kidAccount", "Kid's account"},
        {S::systemSetup, "systemSetup", "Turn on protection"},
        {S::networkExtension, "networkExtension", "Set up web filtering"},
        {S::contentFilter, "contentFilter", "Allow web filter"},
        {S::networkExtensionSettings, "networkExtensionSettings", "Turn on web filtering"},
        {S::appLaunchGuard, "appLaunchGuard", "Block unsafe apps"},
        {S::fullDiskAccess, "fullDiskAccess", "Detect app launches"},
        {S::browser, "browser", "Browser protection"},
        {S::pairing, "pairing", "Pair with phone"},
    };
    for (const auto& [step, raw, text] : table) {
        EXPECT_EQ(rawValue(step), raw);
        EXPECT_EQ(title(step), text);
        EXPECT_EQ(setupStepFrom(raw), step);
    }
    for (const char* other : {"", "Welcome", "pairing ", "mdm"}) EXPECT_FALSE(setupStepFrom(other).has_value()) << other;
    EXPECT_EQ(stepList(false, std::nullopt).size(), 11u);
    EXPECT_EQ(stepList(false, InstallMethod::manual), stepList(false, std::nullopt));
    EXPECT_EQ(stepList(false, InstallMethod::mdm),
              (std::vector<S>{S::welcome, S::setupMethod, S::kidAccount, S::mdmProfileInstall, S::systemSetup,
                              S::browser, S::pairing}));
    EXPECT_EQ(stepList(true, InstallMethod::manual),
              (std::vector<S>{S::welcome, S::kidAccount, S::mdmProfileInstall, S::systemSetup, S::browser, S::pairing}));
}

TEST_F(SetupWizardTest, HeadersOfTheThreeListsAndTheirEnds) {
    start();
    using H = SetupWizardVM::ProgressHeader;
    auto header = [&] { return read<std::optional<H>>([](auto& w) { return w.progressHeader(); }); };
    EXPECT_FALSE(header().has_value());
    EXPECT_FALSE(read<bool>([](auto& w) { return w.backVisible(); }));
    EXPECT_EQ(read<std::string>([](auto& w) { return w.nextButton().title; }), "Next");

    onMain([](SetupWizardVM& w) { w.advance(); });
    auto h = header();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->stepText, "Step 1 of 10");
    EXPECT_EQ(h->title, "Choose setup style");
    EXPECT_EQ(h->segments, 10);
    EXPECT_EQ(h->filled, 1);
    onMain([](SetupWizardVM& w) { w.selectInstallMethod(InstallMethod::mdm); });
    h = header();
    EXPECT_EQ(h->stepText, "Step 1 of 6");
    EXPECT_EQ(h->segments, 6);

    // Walk the quick list to its end: Finish on the pairing step.
    onMain([](SetupWizardVM& w) {
        w.setMacUsers({{"kid", "Kid", false}});
        w.selectMacUser("kid");
    });
    // The kid account's registration and the system-setup step's task move on
    // when their replies arrive: the daemon is reachable, the policies are in
    // and the filter's heartbeat is live.
    readyForSystemSetup();
    for (int i = 0; i < 5; ++i) advanceAndWait();
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::pairing);
    EXPECT_EQ(read<std::string>([](auto& w) { return w.nextButton().title; }), "Finish");
    EXPECT_EQ(header()->stepText, "Step 6 of 6");

    // An index outside the list shows welcome and no header.
    onMain([](SetupWizardVM& w) {
        for (int i = 0; i < 7; ++i) w.goBack();
    });
    EXPECT_EQ(read<std::int64_t>([](auto& w) { return w.state().currentStep; }), -1);
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::welcome);
    EXPECT_FALSE(header().has_value());
}

TEST_F(SetupWizardTest, AlreadyEnrolledListPutsKidAccountFirst) {
    start();
    refreshWith(kVerified);
    onMain([](SetupWizardVM& w) { w.advance(); });
    const auto h = read<std::optional<SetupWizardVM::ProgressHeader>>([](auto& w) { return w.progressHeader(); });
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->stepText, "Step 1 of 5");
    EXPECT_EQ(h->title, "Kid's account");
    EXPECT_EQ(h->segments, 5);
}

TEST_F(SetupWizardTest, NextStateAndLookFollowTheRulesInOrder) {
    start();
    struct Case {
        const char* name;
        std::function<void(SetupWizardVM&)> arrange;
        bool enabled;
        bool prominent;
    };
    const std::vector<Case> cases = {
        {"welcome", [](SetupWizardVM&) {}, true, true},
        {"setupMethod without a method", [](SetupWizardVM& w) { w.advance(); }, false, true},
        {"manual picked", [](SetupWizardVM& w) { w.selectInstallMethod(InstallMethod::manual); }, true, true},
        {"quick picked, no managed state", [](SetupWizardVM& w) { w.selectInstallMethod(InstallMethod::mdm); }, true,
         true},
        {"kidAccount without accounts", [](SetupWizardVM& w) { w.advance(); }, false, true},
        {"an administrator selected",
         [](SetupWizardVM& w) {
             w.setMacUsers({{"anna", "Anna", true}, {"zed", "Zed", false}});
             w.selectMacUser("anna");
         },
         false, true},
        {"a standard account selected", [](SetupWizardVM& w) { w.selectMacUser("zed"); }, true, true},
        {"mdmProfileInstall unverified", [](SetupWizardVM& w) { w.advance(); }, false, false},
    };
    for (const auto& c : cases) {
        onMain(c.arrange);
        // Next on the kid-account step moves on when the registration's reply arrives.
        ASSERT_TRUE(testing::waitUntil(
            [&] { return !read<bool>([](auto& w) { return w.state().registrationInFlight; }); }, 10s));
        app.settle();
        const auto button = read<SetupWizardVM::NextButton>([](auto& w) { return w.nextButton(); });
        EXPECT_EQ(button.enabled, c.enabled) << c.name;
        EXPECT_EQ(button.prominent, c.prominent) << c.name;
    }
    // Verified: the profile step's button is enabled and prominent again.
    refreshWith(kUnverified);
    EXPECT_FALSE(read<bool>([](auto& w) { return w.nextButton().enabled; }));
    refreshWith(kVerified);
    const auto verified = read<SetupWizardVM::NextButton>([](auto& w) { return w.nextButton(); });
    EXPECT_TRUE(verified.enabled);
    EXPECT_TRUE(verified.prominent);
}

TEST_F(SetupWizardTest, QuickWithAnotherEnrollmentHoldsNextUntilManual) {
    start();
    refreshWith(kOtherMDM);
    onMain([](SetupWizardVM& w) {
        w.advance();
        w.onStepContentAppear(S::setupMethod);
    });
    awaitRefresh();
    EXPECT_EQ(read<std::optional<InstallMethod>>([](auto& w) { return w.state().installMethod; }), InstallMethod::mdm);
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().mdmAlreadyEnrolled; }));
    auto button = read<SetupWizardVM::NextButton>([](auto& w) { return w.nextButton(); });
    EXPECT_FALSE(button.enabled);
    EXPECT_TRUE(button.prominent);
    const auto banner = read<std::optional<SetupWizardVM::OtherMDMBanner>>([](auto& w) { return w.otherMDMBanner(); });
    ASSERT_TRUE(banner.has_value());
    EXPECT_EQ(banner->name, "mdm.example.org");
    EXPECT_EQ(banner->detailHTML, "Managed by <b>mdm.example.org</b>. macOS allows only one MDM per Mac, so the "
                                  "Mirelane profile can&#39;t install here.");
    onMain([](SetupWizardVM& w) { w.selectInstallMethod(InstallMethod::manual); });
    EXPECT_TRUE(read<bool>([](auto& w) { return w.nextButton().enabled; }));
}

TEST_F(SetupWizardTest, BackKeepsEveryFieldAndNextOnKidAccountNeedsAStandardAccount) {
    start();
    refreshWith(kUnverified);
    onMain([](SetupWizardVM& w) {
        w.advance();
        w.selectInstallMethod(InstallMethod::manual);
        w.advance();
        w.setMacUsers({{"anna", "Anna", true}});
        w.selectMacUser("anna");
        w.advance();  // an administrator: the step stays, with the message
    });
    auto snapshot = [&] { return read<SetupWizardVM::State>([](auto& w) { return w.state(); }); };
    SetupWizardVM::State before = snapshot();
    EXPECT_EQ(before.currentStep, 2);
    EXPECT_EQ(before.errorMessage, std::optional<std::string>("Please select a standard user account"));
    // A choice to change, not a failure: no logs to export or open.
    EXPECT_FALSE(read<bool>([](auto& w) { return w.errorOffersLogs(); }));
    onMain([](SetupWizardVM& w) { w.goBack(); });
    const SetupWizardVM::State after = snapshot();
    EXPECT_EQ(after.currentStep, 1);
    EXPECT_EQ(after.errorMessage, before.errorMessage);
    EXPECT_EQ(after.installMethod, before.installMethod);
    EXPECT_EQ(after.macUsers, before.macUsers);
    EXPECT_EQ(after.selectedUser, before.selectedUser);
    EXPECT_TRUE(after.managedState.has_value());
    // Next clears the message and moves on; the choice is committed again.
    onMain([](SetupWizardVM& w) { w.advance(); });
    const SetupWizardVM::State again = snapshot();
    EXPECT_EQ(again.currentStep, 2);
    EXPECT_FALSE(again.errorMessage.has_value());
    EXPECT_EQ(again.selectedUser, std::optional<std::string>("anna"));
}

// "You stopped waiting for the policies profile" belongs to the quick route's
// wait where it was said: leaving that step, or taking the other route, drops it.
TEST_F(SetupWizardTest, TheStoppedWaitNoteGoesWithTheStepAndTheRoute) {
    start();
    refreshWith(kUnverified);
    const auto cancelled = [&] { return read<bool>([](auto& w) { return w.state().systemSetupCancelled; }); };
    for (const bool leaveByBack : {true, false}) {
        SCOPED_TRACE(leaveByBack ? "back" : "route");
        onMain([](SetupWizardVM& w) {
            w.changeState([](SetupWizardVM::State& s) {
                s.installMethod = InstallMethod::mdm;
                s.currentStep = 4;
                s.systemSetupCancelled = true;
            });
        });
        ASSERT_TRUE(cancelled());
        onMain([leaveByBack](SetupWizardVM& w) {
            if (leaveByBack) w.goBack();
            else w.selectInstallMethod(InstallMethod::manual);
        });
        EXPECT_FALSE(cancelled());
    }
}

TEST_F(SetupWizardTest, AutoSkipOnlyOnWelcomeAndOnlyOnce) {
    start();
    refreshWith(kVerified);
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().mdmAlreadyEnrolled; }));
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().mdmProfileAlreadyInstalled; }));
    EXPECT_EQ(read<std::optional<InstallMethod>>([](auto& w) { return w.state().installMethod; }), InstallMethod::mdm);
    refreshWith(kVerified);
    onMain([](SetupWizardVM& w) { w.advance(); });
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::kidAccount);
    ASSERT_TRUE(testing::waitUntil([&] { return !opLog("setup_mdm_preenrolled_autoskip").empty(); }));
    std::this_thread::sleep_for(50ms);
    const auto skips = opLog("setup_mdm_preenrolled_autoskip");
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(skips[0], (json{{"kind", "setup_mdm_preenrolled_autoskip"}, {"fields", {{"picker_skipped", true}}}}));
}

TEST_F(SetupWizardTest, NoAutoSkipAfterWelcomeWasLeftButTheChoiceSeesTheProfile) {
    start();
    onMain([](SetupWizardVM& w) {
        w.advance();
        w.onStepContentAppear(S::setupMethod);  // quick preselected, a refresh
    });
    awaitRefresh();
    refreshWith(kVerified);
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().mdmAlreadyEnrolled; }));
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::setupMethod);
    onMain([](SetupWizardVM& w) { w.advance(); });
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().mdmProfileAlreadyInstalled; }));
    const auto sent = sentEvents();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().event, "method_chosen");
    EXPECT_EQ(sent.back().properties, (json{{"method", "mdm"},
                                            {"other_mdm_present", false},
                                            {"already_enrolled", false},
                                            {"profile_already_installed", true}}));
}

TEST_F(SetupWizardTest, CommitWithoutAMethodLogsUnknown) {
    start();
    onMain([](SetupWizardVM& w) {
        w.advance();
        w.advance();  // the button would be disabled; the commit still names the method
    });
    ASSERT_TRUE(testing::waitUntil([&] { return !opLog("setup_method_chosen").empty(); }));
    const auto chosen = opLog("setup_method_chosen");
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], (json{{"kind", "setup_method_chosen"},
                               {"fields", {{"method", "unknown"}, {"other_mdm_present", false}}}}));
}

TEST_F(SetupWizardTest, VerifiedRepliesQuitSystemSettingsOncePerChangeAndActivateLater) {
    start();
    const std::vector<std::pair<std::string, std::size_t>> replies = {
        {kUnverified, 0}, {kVerified, 1}, {kVerified, 1}, {kUnverified, 1}, {kVerified, 2}};
    for (const auto& [reply, expected] : replies) {
        refreshWith(reply);
        EXPECT_EQ(quits(), expected);
    }
    // The window comes to the front 0.2 s after each quit.
    EXPECT_EQ(activations, 0);
    ASSERT_EQ(app.sleep.runNext(), std::optional<std::chrono::nanoseconds>(200ms));
    ASSERT_TRUE(app.sleep.runNext().has_value());
    app.settle();
    EXPECT_EQ(activations, 2);
}

TEST_F(SetupWizardTest, FailedRefreshLogsAndKeepsTheOldReply) {
    start();
    refreshWith(kOtherMDM);
    refreshWith("");
    EXPECT_NE(fileText(app.log.path()).find("installProfileStep: getManagedState failed: connect() failed: 2 \u2014 "
                                            "is mirelaned running?"),
              std::string::npos)
        << fileText(app.log.path());
    const auto held = read<std::optional<ManagedStateResponse>>([](auto& w) { return w.state().managedState; });
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->other_mdm.has_value());
    refreshWith("{not json");
    EXPECT_NE(fileText(app.log.path()).find("installProfileStep: getManagedState failed: "), std::string::npos);
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().managedState.has_value(); }));
}

TEST_F(SetupWizardTest, FinishAsksTheDaemonToCompleteSetupEachPress) {
    start();
    onMain([](SetupWizardVM& w) {
        w.selectInstallMethod(InstallMethod::mdm);
        w.setMacUsers({{"kid", "Kid", false}});
        w.selectMacUser("kid");
    });
    readyForSystemSetup();
    for (int i = 0; i < 5; ++i) advanceAndWait();
    onMain([](SetupWizardVM& w) { w.advance(); });
    ASSERT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::pairing);
    onMain([](SetupWizardVM& w) {
        w.advance();
        w.advance();
    });
    // The registration, the protections' installation, then one per press.
    ASSERT_TRUE(testing::waitUntil([&] { return std::ranges::count(paths(), "/setup") >= 4; }));
    std::lock_guard lock(mutex);
    for (const auto& e : exchanges) {
        if (e.path == "/setup" && e.body->find("setKidAccount") == std::string::npos &&
            e.body->find("installProtections") == std::string::npos) {
            EXPECT_EQ(json::parse(*e.body), (json{{"action", "completeSetup"}, {"mdm", true}}));
        }
    }
}

// Against a stand-in on the daemon's socket.
class SetupWizardSocketTest : public SetupWizardTest {
protected:
    void serve(bool hold) {
        testing::UnixHttpListener::Options options;
        options.hold = hold;
        options.respond = [this](const std::string& raw) {
            if (requestPath(raw) == "/managed-state") {
                std::lock_guard lock(mutex);
                return testing::httpReply("200 OK", managedStateReply);
            }
            return testing::httpReply("200 OK", R"({"ok":true})");
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
    }
    std::size_t countRequests(const std::string& path) {
        std::size_t n = 0;
        for (const auto& raw : stub->requests()) n += requestPath(raw) == path;
        return n;
    }
    std::unique_ptr<testing::UnixHttpListener> stub;
};

TEST_F(SetupWizardSocketTest, AppearanceAndATickInTheSameSecondSendOneRequest) {
    managedStateReply = kUnverified;
    serve(/*hold=*/true);
    start(/*socket=*/true);
    onMain([](SetupWizardVM& w) { w.onWizardAppear(); });
    ASSERT_TRUE(testing::waitUntil([&] { return countRequests("/managed-state") == 1; }));
    // The tick, a second later, finds the first request still waiting.
    ASSERT_EQ(app.sleep.runNext(), std::optional<std::chrono::nanoseconds>(1s));
    app.settle();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRequests("/managed-state"), 1u);
    stub->releaseHeld();
    awaitRefresh();
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().managedState.has_value(); }));
    // The next tick asks again, while welcome shows.
    ASSERT_TRUE(app.sleep.runNext().has_value());
    ASSERT_TRUE(testing::waitUntil([&] { return countRequests("/managed-state") == 2; }));
}

TEST_F(SetupWizardSocketTest, VerifiedRepliesFromTheSocketQuitSystemSettingsOncePerChange) {
    managedStateReply = kUnverified;
    serve(false);
    start(true);
    // Leave welcome so the auto-skip keeps out of the way.
    onMain([](SetupWizardVM& w) { w.advance(); });
    const std::vector<std::pair<std::string, std::size_t>> replies = {
        {kVerified, 1}, {kVerified, 1}, {kUnverified, 1}, {kVerified, 2}};
    for (const auto& [reply, expected] : replies) {
        refreshWith(reply);
        EXPECT_EQ(quits(), expected);
    }
    EXPECT_EQ(countRequests("/managed-state"), 4u);
}

TEST_F(SetupWizardSocketTest, NoDaemonLogsTheConnectFailureAndKeepsTheReply) {
    managedStateReply = kOtherMDM;
    serve(false);
    start(true);
    refreshWith(kOtherMDM);  // verified, with another enrollment: one quit
    stub.reset();
    refreshWith(kVerified);
    EXPECT_NE(fileText(app.log.path()).find("installProfileStep: getManagedState failed: connect() failed: 2 \u2014 is "
                                            "mirelaned running?"),
              std::string::npos)
        << fileText(app.log.path());
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().managedState->other_mdm.has_value(); }));
    EXPECT_EQ(quits(), 1u);
}

TEST_F(SetupWizardSocketTest, AutoSkipWhileWelcomeShowsPostsOneOpLogRecord) {
    managedStateReply = kVerified;
    serve(false);
    start(true);
    onMain([](SetupWizardVM& w) { w.onWizardAppear(); });
    awaitRefresh();
    ASSERT_TRUE(testing::waitUntil([&] {
        for (const auto& raw : stub->requests()) {
            if (raw.find("setup_mdm_preenrolled_autoskip") != std::string::npos) return true;
        }
        return false;
    }));
    // Ticks no longer ask once the skip has fired.
    ASSERT_TRUE(app.sleep.runNext().has_value());
    app.settle();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRequests("/managed-state"), 1u);
    // Other parts of the app post their own records: only the skip's counts here.
    std::vector<json> skips;
    for (const auto& raw : stub->requests()) {
        if (requestPath(raw) != "/oplog/append") continue;
        const json body = json::parse(requestBody(raw), nullptr, false);
        if (body.value("kind", "") == "setup_mdm_preenrolled_autoskip") skips.push_back(body);
    }
    ASSERT_EQ(skips.size(), 1u) << ::testing::PrintToString(stub->requests());
    EXPECT_EQ(skips[0], (json{{"kind", "setup_mdm_preenrolled_autoskip"}, {"fields", {{"picker_skipped", true}}}}));
    EXPECT_EQ(read<std::vector<S>>([](auto& w) { return w.steps(); }), stepList(true, InstallMethod::mdm));
    onMain([](SetupWizardVM& w) { w.advance(); });
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::kidAccount);
}

TEST_F(SetupWizardTest, TelemetryReachesTheLoopbackServer) {
    testing::FakeHttpServer server;
    ::setenv("MIRELANE_API_BASE", server.baseUrl().c_str(), 1);
    UserDefaults defaults{root.path() / "prefs" / "local.mirelane.mac.json"};
    OnboardingEventSender::Environment senderEnvironment;
    senderEnvironment.defaults = &defaults;
    senderEnvironment.bundle = BundleInfo{"1.0", "7", {}, {}};
    senderEnvironment.osVersion = "14.5.0";
    auto sender = std::make_shared<OnboardingEventSender>(senderEnvironment);
    ::unsetenv("MIRELANE_API_BASE");
    start(false, [sender](const std::string& event, const std::optional<std::string>& step, const json* properties) {
        sender->send(event, step, properties);
    });
    onMain([](SetupWizardVM& w) {
        w.onWizardAppear();
        w.advance();                                  // step_view setupMethod
        w.selectInstallMethod(InstallMethod::manual);  // a list swap keeping the step: nothing
        w.advance();                                  // method_chosen, step_view kidAccount
        w.goBack();                                   // step_view setupMethod
    });
    state->update({AppState::Field::isPaired}, [](AppState::Fields& f) { f.isPaired = true; });
    app.settle();
    state->update({AppState::Field::isPaired}, [](AppState::Fields& f) { f.isPaired = true; });
    app.settle();
    state->update({AppState::Field::isPaired}, [](AppState::Fields& f) { f.isPaired = false; });
    state->update({AppState::Field::isPaired}, [](AppState::Fields& f) { f.isPaired = true; });
    app.settle();
    ASSERT_TRUE(server.waitForRequests(7));
    std::this_thread::sleep_for(100ms);
    std::vector<json> bodies;
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.target, "/api/v1/onboarding/event");
        bodies.push_back(json::parse(r.body, nullptr, false));
    }
    ASSERT_EQ(bodies.size(), 7u);
    // Posts run on threads of their own: compare without their order.
    std::multiset<std::string> seen;
    for (const auto& b : bodies) {
        std::string line = b.value("event", "") + "/" + b.value("step", "");
        if (b.contains("properties")) line += "/" + b["properties"].dump();
        seen.insert(line);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{
                        "wizard_start/welcome",
                        "step_view/setupMethod",
                        "method_chosen/setupMethod/"
                        R"({"already_enrolled":false,"method":"manual","other_mdm_present":false,"profile_already_installed":false})",
                        "step_view/kidAccount",
                        "step_view/setupMethod",
                        "pair_complete/pairing",
                        "pair_complete/pairing",
                    }));
}

TEST(SetupWizardBanner, DisplayNamesAndEscapedMarkup) {
    using E = ManagedStateResponse::OtherMDMEnrollment;
    const std::vector<std::pair<std::optional<std::string>, std::string>> table = {
        {"https://mdm.example.org/enroll", "mdm.example.org"},
        {"mdm.example.org", "mdm.example.org"},
        {"not a url", "not a url"},
        {"custom-scheme://mdm.school.test:8443/x", "mdm.school.test"},
        {"", "profile.id"},
        {std::nullopt, "profile.id"},
    };
    for (const auto& [url, name] : table) {
        EXPECT_EQ(SetupWizardVM::otherMDMDisplayName(E{"profile.id", "T", url}), name) << url.value_or("(none)");
    }
    EXPECT_EQ(SetupWizardVM::boldMarkupHTML("Managed by **%@**. Done.", "<b>X</b>"),
              "Managed by <b>&lt;b&gt;X&lt;/b&gt;</b>. Done.");
    EXPECT_EQ(SetupWizardVM::boldMarkupHTML("a **b** c", "**"), "a <b>b</b> c");
    EXPECT_EQ(SetupWizardVM::boldMarkupHTML("%@ **x", "A&B"), "A&amp;B <b>x</b>");
}


TEST(KidAccountNames, ProposalFollowsTheFullName) {
    const std::string forty(40, 'a');
    const struct {
        std::string fullName;
        std::string proposal;
        bool passesPattern;
    } cases[] = {
        {"Emma Smith", "emmasmith", true},
        {"Zo\u00EB Martin", "zomartin", true},
        {"Anne-Marie O'Neil", "annemarieoneil", true},
        {"   ", "", false},
        {forty, std::string(31, 'a'), true},
        {"2Pac", "2pac", false},
        // Lower-casing is the root locale's: the dotted capital I becomes i
        // plus a combining dot, of which only the i stays.
        {"\u0130lker", "ilker", true},
        {"J.R.R. T_olkien 3rd", "jrrtolkien3rd", true},
    };
    for (const auto& c : cases) {
        const std::string proposal = SetupWizardVM::deriveAccountName(c.fullName);
        EXPECT_EQ(proposal, c.proposal) << c.fullName;
        EXPECT_EQ(SetupWizardVM::matchesAccountNamePattern(proposal), c.passesPattern) << c.fullName;
    }
    for (const auto& [name, matches] : std::vector<std::pair<std::string, bool>>{
             {"emma", true}, {"Emma", false}, {"e", true}, {"e.m_m-a9", true}, {"_emma", false},
             {std::string(31, 'a'), true}, {std::string(32, 'a'), false}, {"emma\n", false}, {"emma ", false}}) {
        EXPECT_EQ(SetupWizardVM::matchesAccountNamePattern(name), matches) << name;
    }
    // Characters as seen: a family emoji of seven code points is one.
    EXPECT_EQ(SetupWizardVM::characterCount("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);
    EXPECT_EQ(SetupWizardVM::characterCount("e\u0301te"), 3u);
    EXPECT_EQ(SetupWizardVM::trimmedOfSpacesAndTabs(" \t Emma \t"), "Emma");
    EXPECT_EQ(SetupWizardVM::trimmedOfSpacesAndTabs("\nEmma"), "\nEmma");
}

TEST_F(SetupWizardTest, CreateFormMessagesAndTheFollowingAccountName) {
    start();
    onMain([](SetupWizardVM& w) { w.setMacUsers({{"emma", "Emma", false}, {"mom", "Mom", true}}); });
    const std::string patternMessage =
        "Account name must start with a lowercase letter; use only a\u2013z, 0\u20139, dot, dash, underscore.";
    const struct {
        std::string name;
        std::string fullName;
        std::optional<std::string> username;  // none: the proposal
        std::string password;
        std::optional<std::string> message;
    } cases[] = {
        {"untouched", "", "", "", std::nullopt},
        {"only a password", "", "", "abcd", "Full name is required."},
        {"blank full name", " \t ", "emma2", "abcd", "Full name is required."},
        {"capital letter", "Emma", "Emma", "abcd", patternMessage},
        {"starts with a digit", "2Pac", std::nullopt, "abcd", patternMessage},
        {"listed", "Emma", std::nullopt, "abcd", "An account named \"emma\" already exists on this Mac."},
        {"three characters", "Emma Smith", std::nullopt, "abc", "Password must be at least 4 characters."},
        {"four characters", "Emma Smith", std::nullopt, "abcd", std::nullopt},
        {"four emoji", "Emma Smith", std::nullopt, "\U0001F600\U0001F600\U0001F600\U0001F600", std::nullopt},
        {"three emoji", "Emma Smith", std::nullopt, "\U0001F600\U0001F600\U0001F600",
         "Password must be at least 4 characters."},
        {"root passes the form", "Root", "root", "abcd", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string> message;
        bool canCreate = false;
        onMain([&](SetupWizardVM& w) {
            // A fresh form: the account name follows again.
            w.setNewAccountFullName(c.fullName);
            w.editNewAccountUsername(c.username ? *c.username : SetupWizardVM::deriveAccountName(c.fullName));
            w.setNewAccountPassword(c.password);
            message = w.newAccountValidationMessage();
            canCreate = w.canCreateAccount();
        });
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(canCreate, !c.message && c.name != "untouched") << c.name;
    }

    // The account name follows the full name until the user types in it.
    start();
    onMain([](SetupWizardVM& w) {
        w.setNewAccountFullName("Zo");
        w.setNewAccountFullName("Zo\u00EB M");
    });
    EXPECT_EQ(read<std::string>([](auto& w) { return w.state().newAccountUsername; }), "zom");
    onMain([](SetupWizardVM& w) {
        w.editNewAccountUsername("");
        w.setNewAccountFullName("Zo\u00EB Martin");
    });
    EXPECT_EQ(read<std::string>([](auto& w) { return w.state().newAccountUsername; }), "");
}

TEST_F(SetupWizardTest, ParentFormAndTheHandoffDecision) {
    start();
    onMain([](SetupWizardVM& w) {
        w.setMacUsers({{"anna", "Anna Berg", true}, {"zed", "Zed", false}});
        w.selectMacUser("anna");
        w.setParentFullName("Mom");
        w.setParentPassword("abcd");
    });
    EXPECT_EQ(read<std::string>([](auto& w) { return w.state().parentUsername; }), "mom");
    EXPECT_TRUE(read<bool>([](auto& w) { return w.parentFormValid(); }));
    for (const auto& [username, valid] : std::vector<std::pair<std::string, bool>>{
             {"anna", false}, {"zed", false}, {"Mom", false}, {"mom2", true}, {"", false}}) {
        onMain([&](SetupWizardVM& w) { w.editParentUsername(username); });
        EXPECT_EQ(read<bool>([](auto& w) { return w.parentFormValid(); }), valid) << username;
    }
    onMain([](SetupWizardVM& w) {
        w.editParentUsername("mom");
        w.setParentPassword("abc");
    });
    EXPECT_FALSE(read<bool>([](auto& w) { return w.parentFormValid(); }));

    // The hand-off: only off the quick route, forced by the default or
    // FileVault on without an escrowed token; never while the probe is out.
    const struct {
        std::optional<InstallMethod> route;
        bool forced;
        std::optional<std::string> fileVault;  // the probe's reply; none: it failed
        bool handoff;
    } cases[] = {
        {std::nullopt, false, std::nullopt, false},
        {InstallMethod::manual, false, R"({"fileVaultEnabled":true,"bootstrapTokenEscrowed":false})", true},
        {InstallMethod::manual, false, R"({"fileVaultEnabled":true,"bootstrapTokenEscrowed":true})", false},
        {InstallMethod::manual, false, R"({"fileVaultEnabled":false,"bootstrapTokenEscrowed":false})", false},
        {InstallMethod::manual, true, std::nullopt, true},
        {InstallMethod::mdm, true, R"({"fileVaultEnabled":true,"bootstrapTokenEscrowed":false})", false},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            fileVaultReply = c.fileVault.value_or("");
        }
        ASSERT_TRUE(defaults->setBoolean(SetupWizardVM::kForceSettingsHandoffKey, c.forced));
        start();
        onMain([&](SetupWizardVM& w) {
            if (c.route) w.selectInstallMethod(*c.route);
            w.startFileVaultProbe();
            w.startFileVaultProbe();
        });
        ASSERT_TRUE(testing::waitUntil([&] { return std::ranges::count(paths(), "/filevault-status") == 1; }));
        app.settle();
        if (c.fileVault) {
            ASSERT_TRUE(testing::waitUntil([&] { return read<bool>([](auto& w) { return w.state().fvStatus.has_value(); }); }));
        }
        EXPECT_EQ(read<bool>([](auto& w) { return w.needsSettingsHandoff(); }), c.handoff)
            << c.fileVault.value_or("probe failed") << " forced " << c.forced;
        std::lock_guard lock(mutex);
        exchanges.clear();
    }
}

// --- The profile step and the system-setup step ------------------------------

using WizardState = SetupWizardVM::State;

std::string appLogText() { return fileText(Paths::userAppSupport(::getuid()) / "mirelane-app.log"); }

std::vector<std::string> logLines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(appLogText());
    for (std::string line; std::getline(in, line);) {
        // Each line is "<date> <text>".
        const auto at = line.find(' ');
        if (at == std::string::npos) continue;
        const std::string text = line.substr(at + 1);
        if (text.starts_with(prefix)) out.push_back(text);
    }
    return out;
}

// A sim facility's log lines without their time stamps.
std::vector<std::string> simLogTexts(const std::string& facility) {
    std::vector<std::string> out;
    std::istringstream in(fileText(simcontrol::logPath(facility)));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

class SystemSetupTest : public SetupWizardTest {
protected:
    // A wizard on the system-setup step of a route.
    void onSystemSetup(InstallMethod route) {
        start();
        onMain([route](SetupWizardVM& w) {
            w.changeState([route](WizardState& s) {
                s.installMethod = route;
                s.currentStep = route == InstallMethod::mdm ? 4 : 3;
            });
        });
        ASSERT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::systemSetup);
    }
    void connect() {
        {
            std::lock_guard lock(mutex);
            statusReply = kStatusJSON;
        }
        onMain([this](SetupWizardVM&) { client->refreshStatus(); });
        ASSERT_TRUE(testing::waitUntil([&] { return read<bool>([this](auto&) { return client->isConnected(); }); }, 10s));
        std::lock_guard lock(mutex);
        exchanges.clear();
    }
    // Runs the driven clock until `finished` holds; the steps it moved.
    std::vector<std::chrono::nanoseconds> driveUntil(const std::function<bool()>& finished) {
        std::vector<std::chrono::nanoseconds> moved;
        const auto bound = std::chrono::steady_clock::now() + 30s;
        while (!finished() && std::chrono::steady_clock::now() < bound) {
            if (auto step = app.sleep.runNext(20ms)) moved.push_back(*step);
        }
        EXPECT_TRUE(finished()) << "did not finish";
        app.settle();
        return moved;
    }
    std::vector<std::chrono::nanoseconds> runToEnd() {
        onMain([](SetupWizardVM& w) { w.advance(); });
        return driveUntil([&] { return !read<bool>([](auto& w) { return w.state().isProcessing; }); });
    }
    std::size_t requestsTo(const std::string& path) { return std::ranges::count(paths(), path); }
    // The time the driven clock moved in all.
    static std::chrono::nanoseconds total(const std::vector<std::chrono::nanoseconds>& moved) {
        std::chrono::nanoseconds sum{0};
        for (auto m : moved) sum += m;
        return sum;
    }
};

TEST(SetupWizardTexts, PoliciesWaitShowsMinutesAndSecondsLeft) {
    EXPECT_EQ(SetupWizardVM::policiesWaitText(300),
              "Waiting for the policies profile from device management (5:00 left)\u2026");
    EXPECT_EQ(SetupWizardVM::policiesWaitText(65),
              "Waiting for the policies profile from device management (1:05 left)\u2026");
    EXPECT_EQ(SetupWizardVM::policiesWaitText(0),
              "Waiting for the policies profile from device management (0:00 left)\u2026");
}

TEST_F(SystemSetupTest, PoliciesWaitWithNoTimeLeftLogsOneTimeoutAndFetchesNothing) {
    start();
    std::optional<bool> result;
    onMain([&](SetupWizardVM& w) { w.waitForPoliciesInstalled(0s, [&](bool r) { result = r; }); });
    ASSERT_EQ(result, false);
    EXPECT_EQ(logLines("waitForPoliciesInstalled: "),
              std::vector<std::string>{"waitForPoliciesInstalled: TIMEOUT after 0.000s (iter=0)"});
    EXPECT_EQ(requestsTo("/managed-state"), 0u);
}

TEST_F(SystemSetupTest, PoliciesWaitRidesOutADaemonDownForTwelveSeconds) {
    start();
    const Date t0 = app.clock.now();
    respond = [this, t0](const DaemonExchange& e) -> std::optional<std::expected<std::string, DaemonClientError>> {
        if (e.path != "/managed-state") return std::nullopt;
        if (app.clock.now() - t0 < 12s) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{61}});
        return kVerifiedWithPolicies;
    };
    std::optional<bool> result;
    onMain([&](SetupWizardVM& w) { w.waitForPoliciesInstalled(300s, [&](bool r) { result = r; }); });
    const auto moved = driveUntil([&] { return read<bool>([&](auto&) { return result.has_value(); }); });
    EXPECT_EQ(result, true);
    EXPECT_EQ(total(moved), 12s);
    const auto lines = logLines("waitForPoliciesInstalled: ");
    std::size_t transient = 0;
    std::vector<std::string> others;
    for (const auto& line : lines) {
        if (line.starts_with("waitForPoliciesInstalled: getManagedState transient error iter=" +
                             std::to_string(transient + 1) + ": "))
            ++transient;
        else
            others.push_back(line);
    }
    // One per fetch while it was down (t = 0 .. 11), each with its own number.
    EXPECT_EQ(transient, 12u) << appLogText();
    EXPECT_EQ(others, (std::vector<std::string>{
                          "waitForPoliciesInstalled: waiting elapsed=5.0s iter=6 policies_installed=false",
                          "waitForPoliciesInstalled: waiting elapsed=10.0s iter=11 policies_installed=false",
                          "waitForPoliciesInstalled: first /managed-state poll succeeded after 12.000s (iter=13)",
                          "waitForPoliciesInstalled: policies arrived after 12.000s (iter=13)",
                      }));
    EXPECT_EQ(requestsTo("/managed-state"), 13u);
}

TEST_F(SystemSetupTest, PoliciesWaitWithoutPoliciesEndsFalseAtTheDeadline) {
    start();
    managedStateReply = kVerified;  // no policies_installed at all
    std::optional<bool> result;
    // The seconds left as the wizard showed them, each change once.
    std::vector<std::optional<std::int64_t>> shown;
    onMain([&](SetupWizardVM& w) {
        w.addObserver([&shown, &w] {
            const auto left = w.state().policiesWaitSecondsLeft;
            if (shown.empty() || shown.back() != left) shown.push_back(left);
        });
        w.waitForPoliciesInstalled(3s, [&](bool r) { result = r; });
    });
    const auto moved = driveUntil([&] { return read<bool>([&](auto&) { return result.has_value(); }); });
    EXPECT_EQ(result, false);
    EXPECT_EQ(total(moved), 3s);
    EXPECT_EQ(read<std::vector<std::optional<std::int64_t>>>([&](auto&) { return shown; }),
              (std::vector<std::optional<std::int64_t>>{3, 2, 1, std::nullopt}));
    EXPECT_EQ(logLines("waitForPoliciesInstalled: "),
              (std::vector<std::string>{
                  "waitForPoliciesInstalled: first /managed-state poll succeeded after 0.000s (iter=1)",
                  "waitForPoliciesInstalled: TIMEOUT after 3.000s (iter=3)",
              }));
}

// A protection the service could not turn on, on either route: the step
// names it in the parent's words and holds Next; Try again runs the setup
// again, and the honest way on goes on (the quick route through its
// extensions) without claiming it, with no red line of a filter.
TEST_F(SystemSetupTest, AFailedProtectionOffersTryAgainAndAWayOnWithoutIt) {
    struct Route {
        InstallMethod route;
        S next;
        std::vector<bool> activations;  // the extensions started once the parent goes on
    };
    for (const Route& r : {Route{InstallMethod::manual, S::networkExtension, {}},
                           Route{InstallMethod::mdm, S::browser, {false, true}}}) {
        SCOPED_TRACE(r.route == InstallMethod::mdm ? "quick" : "manual");
        onSystemSetup(r.route);
        connect();
        std::atomic<int> setups = 0;
        std::string reply = R"({"success":false,"error":"DNS set failed: network services could not be listed: )" +
                            std::string(SystemDnsSettings::kNoResolverManager) + R"x( (resolvectl: not found)"})x";
        const auto answer = [&](std::string text) {
            std::lock_guard lock(mutex);
            reply = std::move(text);
        };
        {
            std::lock_guard lock(mutex);
            managedStateReply = kVerifiedWithPolicies;
            activationRequests.clear();
            recoverSources.clear();
            respond = [&](const DaemonExchange& e) -> std::optional<std::expected<std::string, DaemonClientError>> {
                if (e.path != "/setup") return std::nullopt;
                ++setups;
                return reply;
            };
        }
        const auto settled = [&] { return !read<bool>([](auto& w) { return w.state().isProcessing; }); };
        const auto held = [&](const char* when) {
            SCOPED_TRACE(when);
            const auto s = read<WizardState>([](auto& w) { return w.state(); });
            EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::systemSetup);
            ASSERT_TRUE(s.systemSetupFailure.has_value());
            EXPECT_EQ(s.systemSetupFailure->protections, std::vector<std::string>{"Family DNS"});
            EXPECT_EQ(s.systemSetupFailure->continueLabel, "Continue without Family DNS");
            EXPECT_FALSE(s.systemSetupDone);
            // Said once, in the step's own words: no red line, no filter message.
            EXPECT_FALSE(s.errorMessage.has_value());
            EXPECT_FALSE(s.mdmFilterVerifyFailed);
            EXPECT_FALSE(read<bool>([](auto& w) { return w.nextButton().enabled; }));
            std::lock_guard lock(mutex);
            EXPECT_TRUE(activationRequests.empty());
            EXPECT_TRUE(recoverSources.empty());
        };
        runToEnd();
        held("nothing sets DNS");
        EXPECT_EQ(read<WizardState>([](auto& w) { return w.state(); }).systemSetupFailure->sentence,
                  SystemDnsSettings::kNoResolverManager);

        // Try again asks the service again; this time it works and the route goes on.
        answer(R"({"success":true})");
        onMain([](SetupWizardVM& w) { w.retrySystemSetup(); });
        driveUntil(settled);
        EXPECT_EQ(setups.load(), 2);
        auto s = read<WizardState>([](auto& w) { return w.state(); });
        EXPECT_FALSE(s.systemSetupFailure.has_value());
        EXPECT_TRUE(s.systemSetupDone);
        EXPECT_FALSE(s.systemSetupHadErrors);
        EXPECT_FALSE(s.errorMessage.has_value());
        EXPECT_TRUE(s.protectionsSkipped.empty());
        EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), r.next);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(activationRequests, r.activations);
            activationRequests.clear();
            recoverSources.clear();
        }

        // Failing again after Back: the way on without it is remembered, and
        // Family DNS is never claimed on afterwards.
        answer(R"({"success":false,"error":"DNS set failed: eth0: Access denied"})");
        onMain([](SetupWizardVM& w) {
            w.goBack();
            w.advance();
        });
        driveUntil(settled);
        held("access denied");
        onMain([](SetupWizardVM& w) { w.continueWithoutFailedProtection(); });
        driveUntil(settled);
        s = read<WizardState>([](auto& w) { return w.state(); });
        EXPECT_EQ(setups.load(), 3);
        EXPECT_EQ(s.protectionsSkipped, std::vector<std::string>{"Family DNS"});
        EXPECT_TRUE(s.systemSetupDone);
        EXPECT_FALSE(s.errorMessage.has_value());
        EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), r.next);
        EXPECT_EQ(read<std::optional<bool>>([](auto& w) { return w.familyDNSOn(); }), false);
        std::lock_guard lock(mutex);
        EXPECT_EQ(activationRequests, r.activations);
    }
}

TEST(SetupWizardProtectionFailure, NamesWhatFailedInTheParentsWords) {
    struct Case {
        std::string daemonError;
        std::vector<std::string> protections;
        const char* continueLabel;
        const char* named;  // the sentence begins so
    };
    const std::string browser = std::string(SetupResponse::kBrowserSettingsFailed) +
                                "could not write /etc/opt/chrome/policies/managed/mirelane.json: Read-only file system";
    const std::string noManager = "DNS set failed: network services could not be listed: " +
                                  std::string(SystemDnsSettings::kNoResolverManager) + " (resolvectl: not found)";
    const Case cases[] = {
        {"DNS set failed: eth0: Failed to set DNS configuration: Access denied", {"Family DNS"},
         "Continue without Family DNS", "Family DNS couldn't be turned on"},
        {"DNS set failed: network services could not be listed: nmcli failed to launch: No such file", {"Family DNS"},
         "Continue without Family DNS", "Family DNS couldn't be turned on"},
        {noManager, {"Family DNS"}, "Continue without Family DNS", "Neither NetworkManager nor systemd-resolved"},
        {browser, {"Browser protection"}, "Continue without browser protection",
         "Browser protection couldn't be turned on"},
        {browser + "; DNS set failed: eth0: Access denied", {"Browser protection", "Family DNS"},
         "Continue without browser protection and Family DNS", "Browser protection and Family DNS couldn't"},
        {browser + "; " + noManager, {"Browser protection", "Family DNS"},
         "Continue without browser protection and Family DNS", "Browser protection couldn't be turned on"},
        // A failure the reply does not name is not guessed to be either.
        {"unknown", {"some protections"}, "Continue without them", "Mirelane couldn't turn on all"},
        {"could not write /etc/opt/chrome/policies/managed/mirelane.json: Read-only file system",
         {"some protections"}, "Continue without them", "Mirelane couldn't turn on all"},
    };
    for (const auto& c : cases) {
        const auto failure = SetupWizardVM::protectionFailure(c.daemonError);
        EXPECT_EQ(failure.protections, c.protections) << c.daemonError;
        EXPECT_EQ(failure.continueLabel, c.continueLabel) << c.daemonError;
        EXPECT_TRUE(failure.sentence.starts_with(c.named)) << failure.sentence;
        // Words for a parent: no tool output, no path, no error code, and
        // no word of a filter.
        EXPECT_EQ(failure.sentence.find(c.daemonError), std::string::npos) << c.daemonError;
        EXPECT_EQ(failure.sentence.find("/etc"), std::string::npos) << c.daemonError;
        EXPECT_EQ(failure.sentence.find("filter"), std::string::npos) << c.daemonError;
        // Where nothing can set DNS, what to install; else Try again.
        const bool install = c.daemonError.find(SystemDnsSettings::kNoResolverManager) != std::string::npos;
        EXPECT_NE(failure.sentence.find(install ? "sudo apt install network-manager" : "Try again"),
                  std::string::npos)
            << c.daemonError;
    }
}

TEST_F(SystemSetupTest, DaemonDownRetriesFiveTimesTwoSecondsApartThenStopsWithoutPosting) {
    onSystemSetup(InstallMethod::manual);
    const auto moved = runToEnd();
    EXPECT_EQ(moved, std::vector<std::chrono::nanoseconds>(5, 2s));
    EXPECT_EQ(requestsTo("/status"), 5u);
    EXPECT_EQ(requestsTo("/setup"), 0u);
    const auto s = read<WizardState>([](auto& w) { return w.state(); });
    EXPECT_EQ(s.errorMessage, std::string(SetupWizardVM::kDaemonNotRunning));
    EXPECT_FALSE(s.systemSetupDone);
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::systemSetup);
    EXPECT_EQ(logLines("systemSetup: "), (std::vector<std::string>{
                                             "systemSetup: starting system protection setup (mdm=false)",
                                             "systemSetup: daemon not connected, waiting",
                                             "systemSetup: daemon not reachable after retries",
                                         }));
}

TEST_F(SystemSetupTest, DaemonAnsweringOnTheThirdRetryGoesOnToInstallProtections) {
    onSystemSetup(InstallMethod::manual);
    int statusCalls = 0;
    respond = [&](const DaemonExchange& e) -> std::optional<std::expected<std::string, DaemonClientError>> {
        if (e.path != "/status") return std::nullopt;
        if (++statusCalls < 3) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{61}});
        return kStatusJSON;
    };
    const auto moved = runToEnd();
    EXPECT_EQ(moved, std::vector<std::chrono::nanoseconds>(3, 2s));
    const auto lines = logLines("systemSetup: ");
    EXPECT_NE(std::ranges::find(lines, "systemSetup: daemon connected after 3 retries"), lines.end()) << appLogText();
    std::lock_guard lock(mutex);
    const auto post = std::ranges::find_if(exchanges, [](const auto& e) { return e.path == "/setup"; });
    ASSERT_NE(post, exchanges.end());
    EXPECT_EQ(json::parse(post->body.value_or("")), json({{"action", "installProtections"}}));
    EXPECT_FALSE(post->adminAuth.has_value());
}

// On Debian the quick route starts the units: the parent reads what went
// wrong with the service and what to do, never systemctl's own sentence;
// the log keeps systemctl's text.
TEST_F(SystemSetupTest, OnLinuxAFailedActivationIsSaidInWords) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    const std::string systemctl =
        "Job for siftwall.service failed. See \"systemctl status siftwall.service\": start request repeated too quickly.";
    heartbeat = [] { return true; };
    onSystemSetup(InstallMethod::mdm);
    connect();
    {
        std::lock_guard lock(mutex);
        managedStateReply = kVerifiedWithPolicies;
        filterAllowed = true;
        filterActivationError = systemctl;
        respond = [](const DaemonExchange& e) -> std::optional<std::expected<std::string, DaemonClientError>> {
            if (e.path == "/setup") return std::string(R"({"success":true})");
            return std::nullopt;
        };
    }
    runToEnd();
    const auto error = read<WizardState>([](auto& w) { return w.state(); }).errorMessage;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, activationFailedText(false, systemctl, PlatformKind::linuxBackends));
    EXPECT_EQ(error->find("Job for"), std::string::npos) << *error;
    const auto lines = logLines("systemSetup: ");
    EXPECT_NE(std::ranges::find(lines, "systemSetup: MDM mode \u2014 filter activation failed: " + systemctl),
              lines.end());
}

TEST_F(SystemSetupTest, RoutesAndFailuresEndAsTheParentShouldSeeThem) {
    struct Case {
        const char* name;
        InstallMethod route;
        std::string setupReply;
        bool allowFilter;
        std::optional<std::string> filterError, securityError;
        S endStep;
        bool done, verifyFailed, hadErrors;
        std::optional<std::string> error;
        std::size_t heartbeatChecks;  // at least this many (0: exactly none)
    };
    const std::vector<Case> cases = {
        // The manual route stays on its step and says what failed there
        // (never the next step's tick above a red line).
        {"manual, success false", InstallMethod::manual, R"({"success":false,"error":"dns busy"})", true, {}, {},
         S::systemSetup, false, false, true, std::nullopt, 0},
        {"manual, success without a reason", InstallMethod::manual, R"({"success":false})", true, {}, {},
         S::systemSetup, false, false, true, std::nullopt, 0},
        // The quick route holds as the manual one does: no extension is
        // started and no filter message follows before the parent picks.
        {"quick, success false", InstallMethod::mdm, R"({"success":false,"error":"DNS set failed: eth0: busy"})",
         true, {}, {}, S::systemSetup, false, false, true, std::nullopt, 0},
        {"quick, success without a reason", InstallMethod::mdm, R"({"success":false})", true, {}, {},
         S::systemSetup, false, false, true, std::nullopt, 0},
        {"quick, Don't Allow", InstallMethod::mdm, R"({"success":true})", false, {}, {}, S::systemSetup, false, true,
         false, std::nullopt, 0},
        {"quick, both activations fail", InstallMethod::mdm, R"({"success":true})", true, "filter broke",
         "guard broke", S::browser, true, false, false, "Filter extension activation failed: filter broke", 1},
        {"quick, only the guard fails", InstallMethod::mdm, R"({"success":true})", true, {}, "guard broke",
         S::browser, true, false, false, "App Launch Guard activation failed: guard broke", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
        int checks = 0;
        heartbeat = [&checks] {
            ++checks;
            return true;
        };
        onSystemSetup(c.route);
        connect();
        {
            std::lock_guard lock(mutex);
            managedStateReply = kVerifiedWithPolicies;
            filterAllowed = c.allowFilter;
            filterActivationError = c.filterError;
            securityActivationError = c.securityError;
            activationRequests.clear();
            recoverSources.clear();
        }
        const std::string reply = c.setupReply;
        {
            std::lock_guard guard(mutex);
            respond = [reply](const DaemonExchange& e) -> std::optional<std::expected<std::string, DaemonClientError>> {
                if (e.path == "/setup") return reply;
                return std::nullopt;
            };
        }
        runToEnd();
        const auto s = read<WizardState>([](auto& w) { return w.state(); });
        EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), c.endStep);
        EXPECT_EQ(s.systemSetupDone, c.done);
        EXPECT_EQ(s.mdmFilterVerifyFailed, c.verifyFailed);
        EXPECT_EQ(s.systemSetupHadErrors, c.hadErrors);
        EXPECT_EQ(s.errorMessage, c.error);
        // A failed setup is named and held on the step, whatever the route.
        EXPECT_EQ(s.systemSetupFailure.has_value(), !json::parse(c.setupReply)["success"].get<bool>());
        if (c.heartbeatChecks == 0) EXPECT_EQ(checks, 0);
        else EXPECT_GE(checks, static_cast<int>(c.heartbeatChecks));
        const auto lines = logLines("systemSetup: ");
        std::lock_guard lock(mutex);
        if (c.route == InstallMethod::manual || s.systemSetupFailure) {
            EXPECT_TRUE(activationRequests.empty());
            EXPECT_TRUE(recoverSources.empty());
        } else {
            EXPECT_EQ(activationRequests, (std::vector<bool>{false, true}));
            EXPECT_EQ(recoverSources, std::vector<std::string>{"mdm_setup"});
            const std::string gate = c.allowFilter
                                         ? "systemSetup: MDM \u2014 Siftwall heartbeat confirmed, filter is live"
                                         : "systemSetup: MDM \u2014 filter not live (accepted=false) \u2014 gating "
                                           "advance, surfacing retry";
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), gate) << appLogText();
            // The marks in their order.
            std::vector<std::string> marks;
            for (const auto& line : lines) {
                const auto eq = line.find('=');
                if (line.starts_with("systemSetup: T_")) marks.push_back(line.substr(0, eq));
            }
            EXPECT_EQ(marks, (std::vector<std::string>{
                                 "systemSetup: T_phaseB_start", "systemSetup: T_phaseB_end",
                                 "systemSetup: T_filter_activate_start", "systemSetup: T_filter_activate_end",
                                 "systemSetup: T_filter_bind_start", "systemSetup: T_filter_bind_end",
                                 "systemSetup: T_security_activate_start", "systemSetup: T_security_activate_end"}));
        }
    }
}

// The parent leaves the quick route's policies wait, with Cancel or with
// Back: the run stops there for good (no more polls, no extension started,
// the step stays where the parent put it), and Next later runs the setup
// afresh to its end.
TEST_F(SystemSetupTest, LeavingThePoliciesWaitStopsTheRunAndNextStartsAgain) {
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "Back" : "Cancel");
        std::filesystem::remove(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
        onSystemSetup(InstallMethod::mdm);
        connect();
        {
            std::lock_guard lock(mutex);
            managedStateReply = kVerified;  // the policies never come
            activationRequests.clear();
            recoverSources.clear();
        }
        onMain([](SetupWizardVM& w) { w.advance(); });
        using Left = std::optional<std::int64_t>;
        driveUntil([&] {
            const Left left = read<Left>([](auto& w) { return w.state().policiesWaitSecondsLeft; });
            return left && *left <= 297;
        });
        // The parent leaves between two polls: the last one's answer is in
        // and the next waits on the clock (a poll still on its way when the
        // parent leaves is answered all the same, and counted late).
        ASSERT_TRUE(testing::waitUntil(
            [&] {
                app.settle();
                return !app.sleep.pendingDelays().empty();
            },
            10s));
        EXPECT_TRUE(read<bool>([](auto& w) { return w.systemSetupCancellable() && w.backEnabled(); }));
        Left leftAtCancel;
        onMain([back, &leftAtCancel](SetupWizardVM& w) {
            leftAtCancel = w.state().policiesWaitSecondsLeft;
            if (back) w.goBack();
            else w.cancelSystemSetup();
        });
        ASSERT_TRUE(leftAtCancel.has_value());
        const std::size_t polls = requestsTo("/managed-state");
        // Whatever the wait had pending runs, and nothing after it.
        for (int i = 0; i < 5; ++i) app.sleep.runNext(50ms);
        app.settle();
        const auto s = read<WizardState>([](auto& w) { return w.state(); });
        EXPECT_FALSE(s.isProcessing);
        EXPECT_FALSE(s.policiesWaitSecondsLeft.has_value());
        EXPECT_EQ(s.systemSetupCancelled, !back);
        EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }),
                  back ? S::mdmProfileInstall : S::systemSetup);
        EXPECT_EQ(requestsTo("/managed-state"), polls);
        EXPECT_TRUE(app.sleep.pendingDelays().empty());
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(activationRequests.empty());
            EXPECT_TRUE(recoverSources.empty());
        }
        const auto cancelled = logLines("systemSetup: cancelled by the user");
        ASSERT_EQ(cancelled.size(), 1u) << appLogText();
        EXPECT_EQ(cancelled[0], "systemSetup: cancelled by the user while waiting for the policies profile (" +
                                    std::to_string(*leftAtCancel) + "s left)");
        EXPECT_TRUE(logLines("systemSetup: T_phaseB_end").empty());

        // Later the policies are there: Next runs the setup again to its end.
        {
            std::lock_guard lock(mutex);
            managedStateReply = kVerifiedWithPolicies;
        }
        if (back) onMain([](SetupWizardVM& w) { w.advance(); });
        EXPECT_TRUE(read<SetupWizardVM::NextButton>([](auto& w) { return w.nextButton(); }).enabled);
        runToEnd();
        const auto after = read<WizardState>([](auto& w) { return w.state(); });
        EXPECT_TRUE(after.systemSetupDone);
        EXPECT_FALSE(after.systemSetupCancelled);
        EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::browser);
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::ranges::count_if(exchanges, [](const auto& e) { return e.path == "/setup"; }), 2);
        EXPECT_EQ(activationRequests, (std::vector<bool>{false, true}));
        EXPECT_EQ(recoverSources, std::vector<std::string>{"mdm_setup"});
    }
}

// The filter's live check on the real state files under the root.
TEST_F(SystemSetupTest, StaleBindEpochFailsAfterTwelveSecondsAndTryAgainWithAFreshOneMovesOn) {
    heartbeat = nullptr;
    onSystemSetup(InstallMethod::mdm);
    connect();
    {
        std::lock_guard lock(mutex);
        managedStateReply = kVerifiedWithPolicies;
    }
    const auto support = Paths::appSupport();
    std::filesystem::create_directories(support);
    // Every write stamped with the driven clock's time, so its age is what the test says.
    auto write = [this](const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file) << text;
        std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(app.clock.now()));
    };
    write(support / "filter-state.json", R"({"bindEpoch":"epoch-1","build":"421"})");
    write(support / "filter-bind-epoch", "epoch-2\n");
    // The state file keeps beating (fresh) but stays bound to the old epoch.
    std::optional<Date> gateStart;
    onRecover = [&] { gateStart = app.clock.now(); };
    runToEnd();
    auto s = read<WizardState>([](auto& w) { return w.state(); });
    EXPECT_TRUE(s.mdmFilterVerifyFailed);
    EXPECT_FALSE(s.systemSetupDone);
    ASSERT_TRUE(gateStart.has_value());
    EXPECT_EQ(app.clock.now() - *gateStart, 12s);
    EXPECT_EQ(read<SetupWizardVM::NextButton>([](auto& w) { return w.nextButton(); }).enabled, false);

    // "Try again": the rebinding mints the epoch the filter then reports.
    onRecover = [&] {
        write(support / "filter-bind-epoch", "epoch-3");
        write(support / "filter-state.json", R"({"bindEpoch":"epoch-3"})");
    };
    onMain([](SetupWizardVM& w) { w.retryMDMFilterBinding(); });
    driveUntil([&] { return !read<bool>([](auto& w) { return w.state().isProcessing; }); });
    s = read<WizardState>([](auto& w) { return w.state(); });
    EXPECT_TRUE(s.systemSetupDone);
    EXPECT_FALSE(s.mdmFilterVerifyFailed);
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::browser);
    const auto lines = logLines("systemSetup: MDM retry");
    EXPECT_EQ(lines, (std::vector<std::string>{"systemSetup: MDM retry \u2014 filter dialog accepted=true",
                                               "systemSetup: MDM retry \u2014 heartbeat confirmed, advancing"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(recoverSources, (std::vector<std::string>{"mdm_setup", "mdm_setup_retry"}));
}

TEST_F(SystemSetupTest, InstallGuideButtonOpensTheBundledProfileThenProfilesAndLogsAMissingOne) {
    start();
    const auto profile = root.path() / "Applications/Mirelane.app/Contents/Resources/MirelaneSetup.mobileconfig";
    // Missing: only the log line, System Settings still opens.
    onMain([](SetupWizardVM& w) { w.openProfileInstaller(); });
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().profileInstallerOpenedAtLeastOnce; }));
    EXPECT_EQ(logLines("installProfileStep: "),
              std::vector<std::string>{"installProfileStep: bundled MirelaneSetup.mobileconfig missing \u2014 run "
                                       "scripts/regenerate-mdm-profile.sh and rebuild"});
    EXPECT_EQ(simLogTexts("workspace"),
              std::vector<std::string>{"openURL x-apple.systempreferences:com.apple.Profiles-Settings.extension"});

    std::filesystem::create_directories(profile.parent_path());
    std::ofstream(profile) << "<plist/>";
    onMain([](SetupWizardVM& w) { w.openProfileInstaller(); });
    const auto lines = logLines("installProfileStep: T_open=");
    ASSERT_EQ(lines.size(), 1u);
    // The driven clock's time, three decimals, a dot.
    EXPECT_EQ(lines[0], "installProfileStep: T_open=1767225600.000 opening bundled profile at " + profile.string());
    const auto opened = simLogTexts("workspace");
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[1], "openFile " + profile.string());
    EXPECT_EQ(opened[2], "openURL x-apple.systempreferences:com.apple.Profiles-Settings.extension");
}

TEST_F(SystemSetupTest, InstallGuideStatusFollowsTheReplyAndTheButton) {
    struct Case {
        std::optional<std::string> reply;
        bool opened;
        SetupWizardVM::ProfileStatus status;
    };
    using P = SetupWizardVM::ProfileStatus;
    const std::string notInstalled =
        R"({"installed":false,"topic_matches":false,"identity_matches":false,"version_matches":false})";
    const std::vector<Case> cases = {
        {std::nullopt, false, P::nothing}, {std::nullopt, true, P::checking}, {kVerified, false, P::verified},
        {kUnverified, true, P::differentProfile}, {notInstalled, true, P::registering},
        {notInstalled, false, P::nothing},
    };
    for (const auto& c : cases) {
        start();
        if (c.reply) refreshWith(*c.reply);
        onMain([&](SetupWizardVM& w) {
            w.changeState([&](WizardState& s) { s.profileInstallerOpenedAtLeastOnce = c.opened; });
        });
        EXPECT_EQ(read<P>([](auto& w) { return w.profileStatus(); }), c.status)
            << c.reply.value_or("none") << " opened " << c.opened;
    }
}

TEST_F(SystemSetupTest, ConfirmationPanelAdvancesOnceAndNotAfterTheAutoSkip) {
    for (const bool preEnrolled : {false, true}) {
        SCOPED_TRACE(preEnrolled ? "after the auto-skip" : "quick route");
        start();
        refreshWith(kVerified);
        onMain([&](SetupWizardVM& w) {
            w.changeState([&](WizardState& s) {
                s.installMethod = InstallMethod::mdm;
                s.mdmProfileAlreadyInstalled = true;
                s.mdmAlreadyEnrolled = preEnrolled;
                s.currentStep = preEnrolled ? 2 : 3;
            });
            w.onStepContentAppear(S::mdmProfileInstall);
        });
        const S expected = preEnrolled ? S::mdmProfileInstall : S::systemSetup;
        EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), expected);
        // Back onto the panel: it stays.
        if (!preEnrolled) {
            onMain([](SetupWizardVM& w) {
                w.goBack();
                w.onStepContentAppear(S::mdmProfileInstall);
            });
            EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::mdmProfileInstall);
            // A verification change while shown does not repeat it either.
            refreshWith(kUnverified);
            refreshWith(kVerified);
            EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::mdmProfileInstall);
        }
        EXPECT_TRUE(read<bool>([](auto& w) { return w.nextButton().enabled; }));
    }
}

TEST_F(SystemSetupTest, ConfirmationPanelAdvancesWhenTheProfileTurnsVerifiedWhileShown) {
    start();
    refreshWith(kUnverified);
    onMain([](SetupWizardVM& w) {
        w.changeState([](WizardState& s) {
            s.installMethod = InstallMethod::mdm;
            s.mdmProfileAlreadyInstalled = true;
            s.currentStep = 3;
        });
        w.onStepContentAppear(S::mdmProfileInstall);
    });
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::mdmProfileInstall);
    refreshWith(kVerified);
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::systemSetup);
}

TEST_F(SystemSetupTest, ScreenshotPrefersTheLightVariantOnlyInTheLightScheme) {
    start();
    const auto resources = root.path() / "Applications/Mirelane.app/Contents/Resources";
    std::filesystem::create_directories(resources);
    std::ofstream(resources / "mdm-enroll-dialog.png") << "png";
    std::ofstream(resources / "mdm-device-management.png") << "png";
    std::ofstream(resources / "mdm-device-management-light.png") << "png";
    struct Case {
        std::string name;
        bool light;
        std::optional<std::string> file;
    };
    const std::vector<Case> cases = {
        {"mdm-device-management", true, "mdm-device-management-light.png"},
        {"mdm-device-management", false, "mdm-device-management.png"},
        {"mdm-enroll-dialog", true, "mdm-enroll-dialog.png"},
        {"fda-toggle", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = read<std::optional<std::filesystem::path>>(
            [&](auto& w) { return w.screenshotImage(c.name, c.light); });
        EXPECT_EQ(found, c.file ? std::optional(resources / *c.file) : std::nullopt) << c.name << c.light;
    }
}

// --- The manual route's approvals, Full Disk Access and the diagnostics ------

class ApprovalStepsTest : public SystemSetupTest {
protected:
    // A manual-route wizard moved to `step`, its content shown.
    void showStep(S step) {
        const auto& list = stepList(false, InstallMethod::manual);
        const auto index = std::ranges::find(list, step) - list.begin();
        onMain([index, step](SetupWizardVM& w) {
            w.changeState([index](WizardState& s) {
                s.installMethod = InstallMethod::manual;
                s.currentStep = index;
            });
            w.onStepContentAppear(step);
        });
        app.settle();
        ASSERT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), step);
    }
    void tick() {
        onMain([](SetupWizardVM& w) { w.tick(); });
        app.settle();
    }
    void setEnabled(bool security, bool enabled) {
        std::lock_guard lock(mutex);
        (security ? guardEnabled : filterExtensionEnabled) = enabled;
    }
    // Answers the held queries, on the executor.
    void releaseHeld() {
        std::vector<std::function<void()>> answers;
        {
            std::lock_guard lock(mutex);
            answers.swap(held);
        }
        onMain([&](SetupWizardVM&) {
            for (auto& answer : answers) answer();
        });
    }
    bool nextEnabled() { return read<bool>([](auto& w) { return w.nextButton().enabled; }); }
    // Writes a state file stamped `age` before the driven clock's now.
    void writeAged(const std::string& name, const std::string& text, std::chrono::seconds age) {
        const auto file = Paths::appSupport() / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
        std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(app.clock.now() - age));
    }
};

TEST_F(ApprovalStepsTest, EachActivationAndEnableRequestHappensOnceAcrossBackAndNext) {
    start();
    for (int visit = 0; visit < 2; ++visit) {
        for (S step : {S::networkExtension, S::contentFilter, S::appLaunchGuard}) showStep(step);
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(activationRequests, (std::vector<bool>{false, true}));
        EXPECT_EQ(recoverSources, std::vector<std::string>{"setup_wizard"});
    }
    const auto lines = logLines("step");
    EXPECT_EQ(std::ranges::count(lines, "step3: registering filter extension on appear"), 1);
    EXPECT_EQ(std::ranges::count(lines, "step3: filter activation submission returned"), 1);
    EXPECT_EQ(std::ranges::count(lines, "step4: enabling content filter on appear"), 1);
    EXPECT_EQ(std::ranges::count(lines, "step4: filter dialog result accepted=true"), 1);
    EXPECT_EQ(std::ranges::count(lines, "step6: submitting security extension activation on appear"), 1);
    EXPECT_EQ(std::ranges::count(lines, "step6: security extension request submitted"), 1);
    // The second visit finds the request made: the instructions show at once.
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().execwardenDialogReady; }));
}

TEST_F(ApprovalStepsTest, FailedActivationsAreLoggedAndShown) {
    filterActivationError = "The extension was rejected";
    securityActivationError = "Not signed";
    start();
    showStep(S::networkExtension);
    EXPECT_EQ(read<std::optional<std::string>>([](auto& w) { return w.state().errorMessage; }),
              "Filter extension activation failed: The extension was rejected");
    showStep(S::appLaunchGuard);
    EXPECT_EQ(read<std::optional<std::string>>([](auto& w) { return w.state().errorMessage; }),
              "App Launch Guard activation failed: Not signed");
    const auto lines = logLines("step");
    EXPECT_NE(std::ranges::find(lines, "step3: filter activation failed: The extension was rejected"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "step6: security extension submission failed: Not signed"), lines.end());
    EXPECT_EQ(std::ranges::count(lines, "step6: security extension request submitted"), 0);
}

TEST_F(ApprovalStepsTest, DialogReadyTwoSecondsAfterTheRequestOrAtOnceWhenApprovalIsPending) {
    start();
    showStep(S::networkExtension);
    EXPECT_FALSE(nextEnabled());
    const auto moved = app.sleep.runNext();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 2s);
    app.settle();
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().networkExtensionDialogReady; }));
    EXPECT_TRUE(nextEnabled());

    // Earlier when the system reports an approval waiting, on each step.
    for (S step : {S::networkExtension, S::appLaunchGuard}) {
        start();
        showStep(step);
        auto ready = [this] {
            return read<bool>([](auto& w) {
                return w.state().networkExtensionDialogReady || w.state().execwardenDialogReady;
            });
        };
        EXPECT_FALSE(ready());
        onMain([](SetupWizardVM& w) { w.approvalPendingChanged(false); });
        EXPECT_FALSE(ready());
        onMain([](SetupWizardVM& w) { w.approvalPendingChanged(true); });
        EXPECT_TRUE(ready()) << rawValue(step);
    }
    // Not while another step is shown.
    start();
    showStep(S::contentFilter);
    onMain([](SetupWizardVM& w) { w.approvalPendingChanged(true); });
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().networkExtensionDialogReady; }));
}

TEST_F(ApprovalStepsTest, DontAllowShowsTheRefusalAndTryAgainWaitsThenAllows) {
    filterAllowed = false;
    std::atomic<bool> fresh = false;
    heartbeat = [&fresh] { return fresh.load(); };
    start();
    showStep(S::contentFilter);
    using C = SetupWizardVM::ContentFilterStatus;
    EXPECT_EQ(read<C>([](auto& w) { return w.contentFilterStatus(); }), C::denied);
    EXPECT_FALSE(nextEnabled());
    const auto refused = logLines("step4: ");
    EXPECT_EQ(refused, (std::vector<std::string>{"step4: enabling content filter on appear",
                                                 "step4: filter dialog result accepted=false",
                                                 "step4: parent clicked Don't Allow \u2014 surfacing retry immediately"}));

    // The next answer waits until the test gives it.
    std::function<void(bool)> answer;
    {
        std::lock_guard lock(mutex);
        holdRecover = [&answer](std::function<void(bool)> done) { answer = std::move(done); };
    }
    onMain([](SetupWizardVM& w) { w.startContentFilterEnable(); });
    EXPECT_EQ(read<C>([](auto& w) { return w.contentFilterStatus(); }), C::notActive);
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().contentFilterRequestInFlight; }));
    EXPECT_FALSE(nextEnabled());
    // A second press meanwhile starts nothing.
    onMain([](SetupWizardVM& w) { w.startContentFilterEnable(); });
    ASSERT_TRUE(answer);
    onMain([&](SetupWizardVM&) { answer(true); });
    EXPECT_EQ(read<C>([](auto& w) { return w.contentFilterStatus(); }), C::allowed);
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().contentFilterRequestInFlight; }));
    EXPECT_TRUE(nextEnabled());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(recoverSources, (std::vector<std::string>{"setup_wizard", "setup_wizard"}));
    }
    // A fresh heartbeat on the next tick shows the filter enabled.
    fresh = true;
    tick();
    EXPECT_EQ(read<C>([](auto& w) { return w.contentFilterStatus(); }), C::enabled);
}

TEST_F(ApprovalStepsTest, SettingsStepsHoldNextUntilTheirValuesAndQuitSystemSettingsOnce) {
    std::atomic<bool> fresh = false;
    heartbeat = [&fresh] { return fresh.load(); };
    start();
    showStep(S::networkExtensionSettings);
    EXPECT_FALSE(nextEnabled());
    setEnabled(false, true);
    tick();
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().networkExtensionEnabled; }));
    EXPECT_FALSE(nextEnabled());
    EXPECT_EQ(quits(), 0u);
    fresh = true;
    tick();
    tick();
    EXPECT_TRUE(nextEnabled());
    EXPECT_EQ(quits(), 1u);
    // Both values follow the system: a stale heartbeat holds Next again.
    fresh = false;
    tick();
    EXPECT_FALSE(nextEnabled());
    fresh = true;
    tick();
    EXPECT_EQ(quits(), 2u);

    showStep(S::appLaunchGuard);
    EXPECT_FALSE(nextEnabled());
    setEnabled(true, true);
    tick();
    tick();
    EXPECT_TRUE(nextEnabled());
    EXPECT_EQ(quits(), 3u);
    // Steady values quit nothing more.
    tick();
    EXPECT_EQ(quits(), 3u);
    // The settings buttons open the extension points' panes.
    onMain([](SetupWizardVM& w) {
        w.openNetworkExtensionSettings();
        w.openEndpointSecuritySettings();
    });
    const auto opened = simLogTexts("workspace");
    ASSERT_GE(opened.size(), 2u);
    EXPECT_EQ(opened[opened.size() - 2],
              "openURL " + extensionprobes::extensionSettingsURL(extensionprobes::kNetworkExtensionPoint));
    EXPECT_EQ(opened.back(),
              "openURL " + extensionprobes::extensionSettingsURL(extensionprobes::kEndpointSecurityExtensionPoint));
}

TEST_F(ApprovalStepsTest, FilterHeartbeatOnRealFilesCountsOnlyFreshAndBound) {
    heartbeat = nullptr;
    start();
    showStep(S::networkExtensionSettings);
    struct Case {
        std::chrono::seconds age;
        std::string stateEpoch;
        bool enabled;
    };
    const std::vector<Case> cases = {{89s, "e-1", true}, {91s, "e-1", false}, {10s, "e-0", false}, {10s, "e-1", true}};
    for (const auto& c : cases) {
        writeAged("filter-bind-epoch", "e-1\n", 0s);
        writeAged("filter-state.json", R"({"bindEpoch":")" + c.stateEpoch + R"("})", c.age);
        tick();
        EXPECT_EQ(read<bool>([](auto& w) { return w.state().filterEnabled; }), c.enabled)
            << c.age.count() << " s, epoch " << c.stateEpoch;
    }
}

TEST_F(ApprovalStepsTest, FreshEsHeartbeatGrantsFullDiskAccessAndASteadyPairIsLoggedOnce) {
    esHeartbeat = nullptr;
    start();
    setEnabled(true, true);
    showStep(S::fullDiskAccess);
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().fdaGranted; }));
    EXPECT_FALSE(nextEnabled());
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(logLines("step7: "), std::vector<std::string>{"step7: FDA=false sysextEnabled=true"});
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().fdaSysextEnabled; }));
    EXPECT_EQ(quits(), 0u);

    // A heartbeat older than 90 s counts for nothing.
    writeAged("es_heartbeat.txt", "1", 91s);
    tick();
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().fdaGranted; }));
    writeAged("es_heartbeat.txt", "1", 5s);
    tick();
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().fdaGranted; }));
    EXPECT_TRUE(nextEnabled());
    EXPECT_EQ(quits(), 1u);
    tick();
    EXPECT_EQ(quits(), 1u);
    EXPECT_EQ(logLines("step7: "), (std::vector<std::string>{"step7: FDA=false sysextEnabled=true",
                                                             "step7: FDA=true sysextEnabled=true"}));
    onMain([](SetupWizardVM& w) { w.openFullDiskAccessSettings(); });
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().fdaSettingsOpened; }));
    EXPECT_EQ(simLogTexts("workspace").back(),
              "openURL x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
}

TEST_F(ApprovalStepsTest, ATickStartsNoQueryWhileOneOfItsKindIsStillRunning) {
    start();
    {
        std::lock_guard lock(mutex);
        holdEnabled = true;
        SetupWizardVM::DiagnosticRow row;
        row.name = "Network Filter";
        rows = {row};
    }
    showStep(S::fullDiskAccess);
    for (int i = 0; i < 4; ++i) tick();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(enabledQueries[1], 1);
        EXPECT_EQ(rowQueries, 1);
        EXPECT_EQ(held.size(), 2u);
    }
    releaseHeld();
    EXPECT_EQ(read<std::size_t>([](auto& w) { return w.state().fdaDiagnosticRows.size(); }), 1u);
    tick();
    std::lock_guard lock(mutex);
    EXPECT_EQ(enabledQueries[1], 2);
    EXPECT_EQ(rowQueries, 2);
}

TEST(SetupWizardDiagnosticLine, OkOnlyWhenEverythingMatchesAndNotRegisteredWithoutAnInstalledCopy) {
    const SetupWizardVM::DiagnosticRow row = testing::upToDateRow("Network Filter", "abc123");
    auto line = SetupWizardVM::diagnosticLine(row);
    EXPECT_TRUE(line.ok);
    EXPECT_EQ(line.name, "Network Filter");
    EXPECT_EQ(line.detail, "bundled 1.0.1/421 \u00B7 abc123   installed 1.0.1/421 \u00B7 abc123");
    EXPECT_EQ(line.status, "up to date");
    const std::vector<std::function<void(SetupWizardVM::DiagnosticRow&)>> faults = {
        [](auto& r) { r.versionMatches = false; }, [](auto& r) { r.hashMatches = false; },
        [](auto& r) { r.isEnabled = false; },      [](auto& r) { r.isUninstalling = true; },
        [](auto& r) { r.isAwaitingApproval = true; },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        auto broken = row;
        faults[i](broken);
        EXPECT_FALSE(SetupWizardVM::diagnosticLine(broken).ok) << i;
    }
    // Any installed field missing: nothing registered.
    for (auto field : {&SetupWizardVM::DiagnosticRow::installedShortVersion,
                       &SetupWizardVM::DiagnosticRow::installedBuildNumber,
                       &SetupWizardVM::DiagnosticRow::installedHashShort}) {
        auto partial = row;
        (partial.*field).reset();
        EXPECT_EQ(SetupWizardVM::diagnosticLine(partial).detail, "bundled 1.0.1/421 \u00B7 abc123   installed not registered");
    }
}

// The wizard's lines among the app's (the app state logs its own meanwhile).
std::vector<std::string> wizardLines(std::vector<std::string>::const_iterator from,
                                     std::vector<std::string>::const_iterator to) {
    std::vector<std::string> out;
    for (; from != to; ++from) {
        if (!from->starts_with("AppState: ")) out.push_back(*from);
    }
    return out;
}

TEST_F(ApprovalStepsTest, LogsAreHandedOverWithTheStatusReportWithoutItsBlankLines) {
    report = "=== Mirelane system extension status ===\n\nSiftwall: enabled\n\n\nExecwarden: waiting\n";
    start();
    onMain([](SetupWizardVM& w) { w.exportDiagnosticLogs(); });
    app.settle();
    const std::string path = app.log.path().string();
    std::vector<std::string> lines = logLines("");
    const auto entered = std::ranges::find(lines, "exportDiagnosticLogs: entered");
    ASSERT_NE(entered, lines.end());
    EXPECT_EQ(wizardLines(entered + 1, lines.end()),
              (std::vector<std::string>{"=== Mirelane system extension status ===", "Siftwall: enabled",
                                        "Execwarden: waiting", "exportDiagnosticLogs: sharing " + path}));
    EXPECT_EQ(simLogTexts("workspace"), std::vector<std::string>{"shareFile " + path});

    // No window for the picker: one line, nothing shared.
    windowShown = false;
    onMain([](SetupWizardVM& w) { w.exportDiagnosticLogs(); });
    app.settle();
    EXPECT_EQ(logLines("exportDiagnosticLogs: ").back(), "exportDiagnosticLogs: no window/contentView for share sheet");
    EXPECT_EQ(simLogTexts("workspace").size(), 1u);
    EXPECT_EQ(occurrences(appLogText(), "=== Mirelane system extension status ===\n"), 2u);

    onMain([](SetupWizardVM& w) { w.openLogFile(); });
    app.settle();
    lines = logLines("");
    const auto opened = std::ranges::find(lines, "openLogFile: entered");
    ASSERT_NE(opened, lines.end());
    EXPECT_EQ(wizardLines(opened + 1, lines.end()),
              (std::vector<std::string>{"=== Mirelane system extension status ===", "Siftwall: enabled",
                                        "Execwarden: waiting", "openLogFile: opening " + path}));
    EXPECT_EQ(simLogTexts("workspace").back(), "openFile " + path);
}

TEST_F(ApprovalStepsTest, PendingRemovalIsSetLoggedOnceAndCleared) {
    const std::string message =
        "Mirelane system extension removal is waiting for a restart. Restart this Mac before reinstalling Mirelane.";
    pendingRemoval = message;
    start();
    onMain([](SetupWizardVM& w) { w.checkPendingSystemExtensionRemoval(); });
    app.settle();
    EXPECT_EQ(read<std::optional<std::string>>([](auto& w) { return w.state().pendingSystemExtensionRemoval; }),
              message);
    EXPECT_EQ(logLines("pendingSystemExtensionRemoval: "),
              std::vector<std::string>{"pendingSystemExtensionRemoval: " + message});
    pendingRemoval.reset();
    onMain([](SetupWizardVM& w) { w.checkPendingSystemExtensionRemoval(); });
    app.settle();
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().pendingSystemExtensionRemoval.has_value(); }));
    EXPECT_EQ(logLines("pendingSystemExtensionRemoval: ").size(), 1u);
}

// The extension manager itself on the simulated registry answers the queries.
class ApprovalStepsWithManager : public ApprovalStepsTest {
protected:
    void startWithManager() {
        SystemExtensionManager::Environment env;
        env.executor = app.executor;
        env.extensions = &sim;
        env.sleepClock = &app.sleep;
        env.clock = &app.clock;
        env.appLog = &app.log;
        env.appBundle = root.path() / "Applications/Mirelane.app";
        env.runningBuild = [](bool) { return std::nullopt; };
        manager = SystemExtensionManager::create(std::move(env));
        start();
    }
    ~ApprovalStepsWithManager() override {
        if (vm) app.queue.sync([this] { vm.reset(); });
        if (manager) manager->shutdown();
        sim.waitForDeliveries();
        app.settleAnswers();
    }
    static SysextProperties entry(const std::string& id, bool enabled, bool uninstalling) {
        SysextProperties p;
        p.identifier = id;
        p.shortVersion = "1.0.1";
        p.version = "421";
        p.enabled = enabled;
        p.uninstalling = uninstalling;
        return p;
    }
    template <class Pred>
    bool until(Pred pred) {
        return testing::waitUntil([&] { return read<bool>(pred); }, 10s);
    }

    SimSystemExtensions sim;
};

TEST_F(ApprovalStepsWithManager, AnUninstallingEntryShowsTheNoticeOnAppearAndLogsItOnce) {
    sim.setExtensions({entry(kExecwardenIdentifier, false, true), entry(kSiftwallIdentifier, true, false)});
    startWithManager();
    onMain([](SetupWizardVM& w) { w.onWizardAppear(); });
    ASSERT_TRUE(until([](auto& w) { return w.state().pendingSystemExtensionRemoval.has_value(); }));
    const std::string message =
        "Mirelane system extension removal is waiting for a restart. Restart this Mac before reinstalling Mirelane.";
    EXPECT_EQ(read<std::optional<std::string>>([](auto& w) { return w.state().pendingSystemExtensionRemoval; }),
              message);
    EXPECT_EQ(logLines("pendingSystemExtensionRemoval: "),
              std::vector<std::string>{"pendingSystemExtensionRemoval: " + message});
}

TEST_F(ApprovalStepsWithManager, RowsReportAndEnabledStateComeFromTheManager) {
    sim.setExtensions({entry(kExecwardenIdentifier, true, false)});
    startWithManager();
    showStep(S::fullDiskAccess);
    ASSERT_TRUE(until([](auto& w) { return w.state().fdaDiagnosticRows.size() == 2 && w.state().fdaSysextEnabled; }));
    const auto rows = read<std::vector<SetupWizardVM::DiagnosticRow>>([](auto& w) { return w.state().fdaDiagnosticRows; });
    // Siftwall was never registered.
    EXPECT_EQ(rows[0].identifier, kSiftwallIdentifier);
    EXPECT_FALSE(SetupWizardVM::diagnosticLine(rows[0]).ok);
    EXPECT_NE(SetupWizardVM::diagnosticLine(rows[0]).detail.find("installed not registered"), std::string::npos);
    EXPECT_EQ(rows[1].identifier, kExecwardenIdentifier);
    EXPECT_TRUE(rows[1].installedShortVersion.has_value());

    onMain([](SetupWizardVM& w) { w.openLogFile(); });
    const std::string opened = "openLogFile: opening " + app.log.path().string();
    ASSERT_TRUE(testing::waitUntil([&] { return !logLines(opened).empty(); }, 10s));
    const std::string text = appLogText();
    const auto header = text.find("=== Mirelane system extension status ===");
    ASSERT_NE(header, std::string::npos) << text;
    EXPECT_LT(header, text.find(opened));
    EXPECT_EQ(std::ranges::count(logLines(""), ""), 0);
}

TEST_F(ApprovalStepsWithManager, ApprovalPendingOfTheManagerReadiesTheDialogHint) {
    startWithManager();
    showStep(S::networkExtension);
    app.settle();
    EXPECT_FALSE(read<bool>([](auto& w) { return w.state().networkExtensionDialogReady; }));
    app.queue.sync([this] {
        manager->publishedForUpdate().approvalPending = true;
        manager->notifyObservers();
    });
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().networkExtensionDialogReady; }));
}


// On Linux the background service writes the browser policies and the
// filter's settings during installProtections: the quick route's system
// setup waits for no profile and goes straight on to the filter.
TEST_F(SystemSetupTest, OnLinuxTheQuickRouteWaitsForNoPoliciesProfile) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    heartbeat = [] { return true; };
    onSystemSetup(InstallMethod::mdm);
    connect();
    {
        std::lock_guard lock(mutex);
        managedStateReply = kUnverified;  // no profile ever arrives
    }
    const auto moved = runToEnd();
    EXPECT_EQ(read<S>([](auto& w) { return w.currentStepValue(); }), S::browser);
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().systemSetupDone; }));
    EXPECT_EQ(requestsTo("/managed-state"), 0u);
    EXPECT_LT(total(moved), 30s);
    for (const auto& line : logLines("systemSetup: ")) EXPECT_FALSE(line.starts_with("systemSetup: T_phaseB")) << line;
    std::lock_guard lock(mutex);
    EXPECT_EQ(activationRequests, (std::vector<bool>{false, true}));
}

// Each step with nothing to do on Linux opens Next at once and asks for no
// approval; the Mac's FileVault hand-off never comes, as a LUKS passphrase
// belongs to no account.
TEST_F(ApprovalStepsTest, OnLinuxTheProfileAndApprovalStepsOnlySayWhyAndLetTheParentGoOn) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    start();
    for (const auto route : {InstallMethod::mdm, InstallMethod::manual}) {
        const auto list = stepList(false, route);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const S step = list[i];
            if (!stepNote(step)) continue;
            SCOPED_TRACE(std::string(rawValue(step)));
            onMain([&](SetupWizardVM& w) {
                w.changeState([&](WizardState& s) {
                    s.installMethod = route;
                    s.currentStep = static_cast<std::int64_t>(i);
                });
                w.onStepContentAppear(step);
            });
            app.settle();
            const auto button = read<SetupWizardVM::NextButton>([](auto& w) { return w.nextButton(); });
            EXPECT_TRUE(button.enabled);
            EXPECT_TRUE(button.prominent);
            EXPECT_FALSE(read<bool>([](auto& w) { return w.nextBlocked(); }));
            EXPECT_EQ(read<std::string>([](auto& w) { return w.progressHeader()->title; }), stepNote(step)->title);
        }
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(activationRequests.empty());
        EXPECT_TRUE(recoverSources.empty());
        fileVaultReply = R"({"fileVaultEnabled":true,"bootstrapTokenEscrowed":false})";
    }
    EXPECT_EQ(simLogTexts("workspace"), std::vector<std::string>{});
    onMain([](SetupWizardVM& w) {
        w.selectInstallMethod(InstallMethod::manual);
        w.startFileVaultProbe();
    });
    ASSERT_TRUE(testing::waitUntil([&] { return std::ranges::count(paths(), "/filevault-status") == 1; }));
    app.settle();
    EXPECT_TRUE(read<bool>([](auto& w) { return w.state().fvStatus.has_value(); }));
    EXPECT_FALSE(read<bool>([](auto& w) { return w.needsSettingsHandoff(); }));
    EXPECT_FALSE(read<bool>([](auto& w) { return w.completionShowsFileVaultNote(); }));
    // The computed texts of the wizard's screens.
    std::vector<std::string> texts;
    for (const auto& feature : SetupWizardVM::welcomeFeatures()) texts.insert(texts.end(), {feature.title, feature.detail});
    for (const auto& card : read<std::vector<SetupWizardVM::ChoiceCard>>([](auto& w) { return w.choiceCards(); }))
        for (const auto& [label, text] : card.rows) texts.insert(texts.end(), {label, text});
    onMain([](SetupWizardVM& w) { w.setMacUsers({}); });
    if (const auto notice = read<std::optional<SetupWizardVM::AccountListNotice>>(
            [](auto& w) { return w.accountListNotice(); }))
        texts.insert(texts.end(), {notice->title, notice->advice});
    EXPECT_EQ(texts.size(), 20u);
    for (const auto& text : texts) EXPECT_EQ(testing::macTermsIn(text), std::vector<std::string>{}) << text;
}

}  // namespace
}  // namespace mirelane
