// The main window without widgets: which elements the column shows, the
// header's texts, the approval banner's choice, the banners' texts, the
// pairing sheet's reactions, the alerts, the menu-bar triggers, the update
// check on driven time, the two authorised openings and re-arming every
// layer, against a recording daemon exchange.

#include <gtest/gtest.h>

#include "support/MacTerms.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/ParentWording.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "WindowModelFixture.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using VM = MainWindowVM;
using S = ExtensionApprovalState;
using K = SysexBannerKind::Case;
using CS = AppState::ConnectionStatus;

constexpr const char* kNonce = testing::kChallengeNonce;
constexpr const char* kSiftwall = "local.mirelane.mac.Siftwall";
constexpr const char* kExecwarden = "local.mirelane.mac.Execwarden";

std::string statusJSON(bool withUpdate = false, bool setupComplete = true) {
    DaemonStatus status = testing::connectedStatus();
    status.isSetupComplete = setupComplete;
    if (withUpdate) status.availableUpdate = testing::offeredUpdate();
    return testing::encoded(status);
}

TEST(MainWindowColumn, EachElementFollowsItsField) {
    struct Case {
        const char* name;
        std::function<void(AppState::Fields&)> set;
        VM::ApprovalStates states;
        bool showAdvanced;
        VM::Column expected;
    };
    const std::vector<Case> cases = {
        {"nothing set", [](auto&) {}, {}, false, {}},
        {"an update", [](auto& f) { f.availableUpdate = AvailableUpdate{}; }, {}, false, {.updateBanner = true}},
        {"offline after start-up",
         [](auto& f) {
             f.daemonReachable = false;
             f.daemonReachableAfterStartup = true;
         },
         {}, false, {.offlineBanner = true}},
        {"offline, start-up never reached it",
         [](auto& f) {
             f.daemonReachable = false;
             f.daemonReachableAfterStartup = false;
         },
         {}, false, {}},
        {"offline, start-up still waiting", [](auto& f) { f.daemonReachable = false; }, {}, false, {}},
        {"reachable",
         [](auto& f) {
             f.daemonReachable = true;
             f.daemonReachableAfterStartup = true;
         },
         {}, false, {}},
        {"parents", [](auto& f) { f.pairedParents = {{"k", "Mum", "🙂"}}; }, {}, false, {.parentsStrip = true}},
        {"disarmed", [](auto& f) { f.anyDebugDisarmed = true; }, {}, false, {.debugDisarmBanner = true}},
        {"approval pending", [](auto&) {}, {{kSiftwall, S::pendingFirstInstall}}, false,
         {.sysexBanner = SysexBannerKind{K::pendingFirstInstall, "Network Filter", kSiftwall}}},
        {"details", [](auto&) {}, {}, true, {.details = true}},
    };
    for (const auto& c : cases) {
        AppState::Fields fields;
        fields.daemonReachable = true;
        c.set(fields);
        const VM::Column column = VM::column(fields, c.states, c.showAdvanced);
        EXPECT_EQ(column.updateBanner, c.expected.updateBanner) << c.name;
        EXPECT_EQ(column.offlineBanner, c.expected.offlineBanner) << c.name;
        EXPECT_EQ(column.parentsStrip, c.expected.parentsStrip) << c.name;
        EXPECT_EQ(column.debugDisarmBanner, c.expected.debugDisarmBanner) << c.name;
        EXPECT_EQ(column.sysexBanner, c.expected.sysexBanner) << c.name;
        EXPECT_EQ(column.details, c.expected.details) << c.name;
    }
}

TEST(MainWindowHeader, TitleAndSubtitle) {
    EXPECT_EQ(VM::headerTitle(std::nullopt), "Mirelane Active");
    EXPECT_EQ(VM::headerTitle(std::string()), "Mirelane Active");
    EXPECT_EQ(VM::headerTitle(std::string("Robin")), "Robin — Mirelane");
    // The service down: the header says so, as the card and the counts do.
    EXPECT_EQ(VM::headerTitle(std::nullopt, true), "Mirelane Inactive");
    EXPECT_EQ(VM::headerTitle(std::string("Robin"), true), "Robin — Mirelane Inactive");
    struct Case {
        std::string host;
        CS status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Robin's Mac", CS::connected, "Robin's Mac · Connected to server"},
        {"  Den\n", CS::connecting, "Den · Connecting..."},
        {"Den", CS::disconnected, "Den · Server not connected — rules enforced locally"},
        {"", CS::connected, "Connected to server"},
        {" \t\r\n ", CS::disconnected, "Server not connected — rules enforced locally"},
    };
    for (const auto& c : cases) EXPECT_EQ(VM::headerSubtitle(c.host, c.status, false), c.expected) << c.host;
    EXPECT_EQ(VM::connectionDot(CS::connected, false), VM::Dot::green);
    EXPECT_EQ(VM::connectionDot(CS::connecting, false), VM::Dot::yellow);
    EXPECT_EQ(VM::connectionDot(CS::disconnected, false), VM::Dot::orange);
    // With the daemon offline its last word on the server is stale: the
    // header says what is known, never a green "Connected".
    for (CS status : {CS::connected, CS::connecting, CS::disconnected}) {
        EXPECT_EQ(VM::headerSubtitle("Den", status, true), "Den · Background service offline — server status unknown");
        EXPECT_EQ(VM::connectionDot(status, true), VM::Dot::grey);
    }
}

TEST(MainWindowBanners, ApprovalBannerPrefersCancelledThenUpdateThenFirstInstall) {
    struct Case {
        const char* name;
        VM::ApprovalStates states;
        std::optional<SysexBannerKind> expected;
    };
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt},
        {"cancelled beats first install",
         {{kSiftwall, S::pendingFirstInstall}, {kExecwarden, S::cancelled}},
         SysexBannerKind{K::cancelled, "App Launch Guard", kExecwarden}},
        {"update beats first install",
         {{kSiftwall, S::pendingUpdate}, {kExecwarden, S::pendingFirstInstall}},
         SysexBannerKind{K::pendingUpdate, "Network Filter", kSiftwall}},
        {"an unknown identifier keeps its own name",
         {{"com.example.other", S::pendingUpdate}},
         SysexBannerKind{K::pendingUpdate, "com.example.other", "com.example.other"}},
        {"same state: identifier order",
         {{kSiftwall, S::cancelled}, {kExecwarden, S::cancelled}},
         SysexBannerKind{K::cancelled, "App Launch Guard", kExecwarden}},
        {"quiet states",
         {{kSiftwall, S::idle}, {kExecwarden, S::checking}, {"a", S::applying}, {"b", S::staleNeedsRestart},
          {"c", S::activationFailed}, {"d", S::uninstalling}, {"e", S::upToDate}},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(VM::sysexBannerKind(c.states), c.expected) << c.name;
}

TEST(MainWindowBanners, TextsOfEveryBanner) {
    struct Case {
        const char* name;
        std::function<void(AppState::Fields&)> set;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"none", [](auto&) {}, "Disarmed: . Re-arm when you're done debugging."},
        {"family DNS", [](auto& f) { f.dnsDebugDisarmed = true; },
         "Disarmed: family DNS. Re-arm when you're done debugging."},
        {"all four",
         [](auto& f) {
             f.chromePrefsDebugDisarmed = f.dnsDebugDisarmed = f.esDebugDisarmed = f.filterDebugDisarmed = true;
         },
         "Disarmed: content filter, app-launch blocking, family DNS, Chrome managed prefs. Re-arm when you're done "
         "debugging."},
        {"es and Chrome", [](auto& f) { f.esDebugDisarmed = f.chromePrefsDebugDisarmed = true; },
         "Disarmed: app-launch blocking, Chrome managed prefs. Re-arm when you're done debugging."},
    };
    for (const auto& c : cases) {
        AppState::Fields fields;
        c.set(fields);
        const VM::Banner banner = VM::debugDisarmBanner(VM::disarmedLayerNames(fields));
        EXPECT_EQ(banner.message, c.message) << c.name;
        EXPECT_EQ(banner.title, "Debug disarm active");
        EXPECT_EQ(banner.button, "Re-arm all");
    }
    // The command is the system's own and stands apart from the text, so it
    // is never broken over two lines.
    const VM::Banner offline = VM::daemonOfflineBanner("sudo systemctl restart mirelaned.service");
    EXPECT_EQ(offline.title, "Background service offline");
    EXPECT_EQ(offline.message,
              "mirelaned isn't responding — your settings aren't being applied. Existing rules stay enforced. Open "
              "Terminal and run:");
    EXPECT_EQ(offline.command, "sudo systemctl restart mirelaned.service");
    EXPECT_FALSE(offline.button);

    const VM::Banner update = VM::sysexBanner({K::pendingUpdate, "Network Filter", kSiftwall});
    EXPECT_EQ(update.title, "Approve the Mirelane dialog");
    EXPECT_EQ(update.message, "macOS is asking you to authenticate the Mirelane Network Filter update — use Touch ID "
                              "or your password in the dialog that appeared.");
    EXPECT_EQ(update.tint, VM::Tint::blue);
    EXPECT_FALSE(update.button);
    const VM::Banner pending = VM::sysexBanner({K::pendingFirstInstall, "App Launch Guard", kExecwarden});
    EXPECT_EQ(pending.title, "System extension waiting for approval");
    EXPECT_EQ(pending.message, "Mirelane App Launch Guard needs permission. Open System Settings → Login Items & "
                               "Extensions → Extensions to allow it.");
    EXPECT_EQ(pending.button, "Open Settings");
    const VM::Banner cancelled = VM::sysexBanner({K::cancelled, "App Launch Guard", kExecwarden});
    EXPECT_EQ(cancelled.title, "Approval cancelled");
    EXPECT_EQ(cancelled.message,
              "The Mirelane App Launch Guard update was not authenticated. Tap Retry to bring the dialog back.");
    EXPECT_EQ(cancelled.tint, VM::Tint::orange);
    EXPECT_EQ(cancelled.button, "Retry");
    {
        // Linux has no settings pane to open: the banner says why and offers no button.
        testing::WordingFor linux(PlatformKind::linuxBackends);
        const VM::Banner waiting = VM::sysexBanner({K::pendingFirstInstall, "App Launch Guard", kExecwarden});
        EXPECT_FALSE(waiting.button) << *waiting.button;
        EXPECT_EQ(testing::macTermsIn(waiting.title + " " + waiting.message), std::vector<std::string>{});
    }
}

// A window on driven time against a recording exchange: /status and
// /update/check answer `statusReply`, the challenge names the session or
// plain challenge file (written here), /debug-disarm answers `disarmReplies`
// by layer (success when not named).
class MainWindowTest : public testing::WindowModelFixture {
protected:
    MainWindowTest() {
        testing::overwriteFile(testing::challengeFile("session-challenge-"), "session");
        makeClient([this](const DaemonExchange& exchange) -> Reply {
            if (exchange.path == "/status" || exchange.path == "/update/check") {
                if (!daemonUp) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
                if (exchange.path == "/update/check" && updateRefusal) return std::unexpected(*updateRefusal);
                return exchange.path == "/status" ? statusReply : updateReply;
            }
            if (exchange.path.starts_with("/auth-challenge")) {
                const bool session = exchange.path.ends_with("session=true");
                return testing::challengeReply(session ? "session-challenge-" : "challenge-");
            }
            if (exchange.path == "/debug-disarm") {
                const auto layer = json::parse(*exchange.body, nullptr, false).value("layer", "");
                if (auto found = disarmReplies.find(layer); found != disarmReplies.end()) {
                    return std::unexpected(DaemonClientError::httpError(found->second, "no " + layer));
                }
                return std::string("{}");
            }
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
        });
    }
    ~MainWindowTest() override { endWindow(); }

    void start() {
        VM::Environment environment = modelEnvironment();
        environment.hostName = [] { return std::string(" Den\n"); };
        environment.retryExtension = [this](const std::string& identifier) { retried.push_back(identifier); };
        WindowModelFixture::start(std::move(environment));
    }
    // Brings the client to connected with the status reply.
    void connect() {
        std::atomic<bool> done = false;
        client->refreshStatus([&] { done = true; });
        ASSERT_TRUE(testing::waitUntil([&] { return done.load(); }));
        app.settle();
    }
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        return testing::waitUntil([&] {
            bool held = false;
            app.queue.sync([&] { held = predicate(vm->state()); });
            return held;
        });
    }
    void setFields(std::vector<AppState::Field> changed, std::function<void(AppState::Fields&)> change) {
        state->update(std::move(changed), std::move(change));
        app.settle();
    }

    std::atomic<bool> daemonUp = true;
    std::string statusReply = statusJSON();
    std::string updateReply = statusJSON();
    std::optional<DaemonClientError> updateRefusal;
    std::map<std::string, int> disarmReplies;
    std::vector<std::string> retried;
};

TEST_F(MainWindowTest, StartsWithTheDefaultsAndKeepsTheTwoSettings) {
    start();
    VM::State s = vmState();
    EXPECT_TRUE(s.privacyMode);
    EXPECT_FALSE(s.showAdvanced);
    EXPECT_FALSE(s.showPairing);
    EXPECT_FALSE(s.adminAuthToken);
    onMain([](VM& m) {
        m.setShowAdvanced(true);
        m.setPrivacyMode(false);
    });
    EXPECT_EQ(defaults.optionalBoolean(VM::kShowAdvancedKey), true);
    EXPECT_EQ(defaults.optionalBoolean(VM::kPrivacyModeKey), false);
    app.queue.sync([this] { vm.reset(); });
    start();
    s = vmState();
    EXPECT_FALSE(s.privacyMode);
    EXPECT_TRUE(s.showAdvanced);
    std::string subtitle;
    onMain([&](VM& m) { subtitle = m.headerSubtitle(); });
    EXPECT_EQ(subtitle, "Den · Connecting...");
}

TEST_F(MainWindowTest, PairingDoesNothingWhileTheDaemonIsUnreachable) {
    daemonUp = false;
    start();
    onMain([](VM& m) { m.startPairing(); });
    app.settle();
    EXPECT_FALSE(vmState().showPairing);
    EXPECT_TRUE(sent("/auth-challenge").empty());
    EXPECT_TRUE(app.prompt.requests().empty());
}

TEST_F(MainWindowTest, BeforeSetupIsCompleteTheSheetOpensWithoutAPrompt) {
    statusReply = statusJSON(false, false);
    start();
    connect();
    onMain([](VM& m) { m.startPairing(); });
    const VM::State s = vmState();
    EXPECT_TRUE(s.showPairing);
    EXPECT_FALSE(s.forceShowQR);
    EXPECT_TRUE(sent("/auth-challenge").empty());
}

TEST_F(MainWindowTest, PairingPromptOutcomes) {
    start();
    connect();
    // Cancelled: nothing at all.
    app.prompt.setOutcome({SimAdminPrompt::Outcome::cancel, ""});
    onMain([](VM& m) { m.startPairing(); });
    ASSERT_TRUE(testing::waitUntil([&] { return app.prompt.requests().size() == 1; }));
    app.settle();
    app.settle();
    VM::State s = vmState();
    EXPECT_FALSE(s.showPairing);
    EXPECT_FALSE(s.forceShowQR);
    EXPECT_FALSE(s.pairAuthError);
    EXPECT_EQ(app.prompt.requests()[0].prompt, VM::kPairingPrompt);
    EXPECT_EQ(sent("/auth-challenge")[0].path, "/auth-challenge");

    // Failed: its text in the pairing alert, no sheet.
    app.prompt.setOutcome({SimAdminPrompt::Outcome::fail, "wrong password"});
    onMain([](VM& m) { m.startPairing(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.pairAuthError.has_value(); }));
    s = vmState();
    EXPECT_EQ(*s.pairAuthError, "Daemon error (403): wrong password");
    EXPECT_FALSE(s.showPairing);
    EXPECT_FALSE(s.adminAuthToken);
    std::vector<VM::AlertContent> alerts;
    onMain([&](VM& m) { alerts = m.alerts(); });
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Couldn't open pairing");
    EXPECT_EQ(alerts[0].message, "Daemon error (403): wrong password");
    onMain([](VM& m) { m.dismissAlert(VM::Alert::pairing); });
    EXPECT_FALSE(vmState().pairAuthError);

    // Allowed: the sheet opens to add a parent, with the plain token.
    app.prompt.setOutcome({SimAdminPrompt::Outcome::allow, ""});
    onMain([](VM& m) { m.startPairing(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.showPairing; }));
    s = vmState();
    EXPECT_TRUE(s.forceShowQR);
    EXPECT_EQ(s.adminAuthToken, std::string(kNonce) + ":plain");
    onMain([](VM& m) { m.setShowPairing(false); });
    s = vmState();
    EXPECT_FALSE(s.forceShowQR);
    EXPECT_FALSE(s.adminAuthToken);
}

TEST_F(MainWindowTest, ThePairingSheetClosesOnTheChangeItWaitsFor) {
    start();
    connect();
    // Opened without forceShowQR: closes when isPaired turns true.
    onMain([](VM& m) { m.setShowPairing(true); });
    setFields({AppState::Field::isPaired}, [](auto& f) { f.isPaired = true; });
    EXPECT_FALSE(vmState().showPairing);

    // Opened to add a parent: stays open when isPaired changes, closes when
    // the number of parents changes, and forgets its token.
    setFields({AppState::Field::isPaired}, [](auto& f) { f.isPaired = false; });
    onMain([](VM& m) { m.authorizePairing(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.showPairing; }));
    setFields({AppState::Field::isPaired}, [](auto& f) { f.isPaired = true; });
    EXPECT_TRUE(vmState().showPairing);
    // Rewriting the same list is no change.
    setFields({AppState::Field::pairedParents}, [](auto& f) { f.pairedParents = {}; });
    EXPECT_TRUE(vmState().showPairing);
    setFields({AppState::Field::pairedParents}, [](auto& f) { f.pairedParents = {{"k1", "Mum", {}}}; });
    const VM::State s = vmState();
    EXPECT_FALSE(s.showPairing);
    EXPECT_FALSE(s.forceShowQR);
    EXPECT_FALSE(s.adminAuthToken);
}

TEST_F(MainWindowTest, DebugDisarmAsksForASessionEveryOpening) {
    start();
    connect();
    onMain([](VM& m) { m.authorizeDebugDisarm(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.showDebugDisarm; }));
    EXPECT_EQ(vmState().adminAuthToken, std::string(kNonce) + ":session");
    EXPECT_EQ(sent("/auth-challenge")[0].path, "/auth-challenge?session=true");
    EXPECT_EQ(app.prompt.requests()[0].prompt, VM::kDebugDisarmPrompt);
    onMain([](VM& m) { m.closeDebugDisarm(); });
    EXPECT_FALSE(vmState().adminAuthToken);
    onMain([](VM& m) { m.authorizeDebugDisarm(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.showDebugDisarm; }));
    EXPECT_EQ(app.prompt.requests().size(), 2u);

    onMain([](VM& m) { m.closeDebugDisarm(); });
    app.prompt.setOutcome({SimAdminPrompt::Outcome::fail, "refused"});
    onMain([](VM& m) { m.authorizeDebugDisarm(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.debugDisarmError.has_value(); }));
    EXPECT_EQ(*vmState().debugDisarmError, "Daemon error (403): refused");
    EXPECT_FALSE(vmState().showDebugDisarm);
}

// The check's outcome stays on screen, in an alert, until the parent
// dismisses it; the entry is free again as soon as the answer is in.
TEST_F(MainWindowTest, UpdateCheckOutcomeStaysUntilDismissed) {
    start();
    const auto updateAlerts = [this] {
        std::vector<VM::AlertContent> due;
        onMain([&](VM& m) { due = m.alerts(); });
        std::erase_if(due, [](const VM::AlertContent& a) { return a.alert != VM::Alert::updateCheck; });
        return due;
    };
    // Two starts in a row: one request.
    onMain([](VM& m) {
        m.startUpdateCheck();
        m.startUpdateCheck();
    });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.updateCheckLabel.has_value(); }));
    EXPECT_EQ(sent("/update/check").size(), 1u);
    EXPECT_EQ(sent("/update/check")[0].method, "POST");
    EXPECT_EQ(sent("/update/check")[0].timeoutSeconds, 25);
    EXPECT_EQ(vmState().updateCheckLabel, VM::kLatestVersion);
    EXPECT_FALSE(vmState().isCheckingForUpdate);
    ASSERT_EQ(updateAlerts().size(), 1u);
    EXPECT_EQ(updateAlerts()[0].title, VM::kUpdateCheckTitle);
    EXPECT_EQ(updateAlerts()[0].message, VM::kLatestVersion);
    // Nothing takes it away but the parent.
    for (int i = 0; i < 5; ++i) {
        app.sleep.runNext(std::chrono::milliseconds(50));
        app.settle();
    }
    EXPECT_EQ(vmState().updateCheckLabel, VM::kLatestVersion);
    onMain([](VM& m) { m.dismissAlert(VM::Alert::updateCheck); });
    EXPECT_FALSE(vmState().updateCheckLabel);
    EXPECT_TRUE(updateAlerts().empty());

    // Daemon down: the parent's sentence, not the client's text.
    daemonUp = false;
    onMain([](VM& m) { m.startUpdateCheck(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.updateCheckLabel.has_value(); }));
    EXPECT_EQ(vmState().updateCheckLabel, parentWording("connect() failed: 2").sentence);
    EXPECT_FALSE(vmState().isCheckingForUpdate);
    onMain([](VM& m) { m.dismissAlert(VM::Alert::updateCheck); });

    // An update: no alert, the banner on top.
    daemonUp = true;
    {
        std::lock_guard lock(mutex);
        updateReply = statusJSON(true);
    }
    onMain([](VM& m) { m.startUpdateCheck(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return !st.isCheckingForUpdate; }));
    EXPECT_FALSE(vmState().updateCheckLabel);
    EXPECT_TRUE(updateAlerts().empty());
    ASSERT_TRUE(testing::waitUntil([&] { return state->fields().availableUpdate.has_value(); }));
    VM::Column column;
    onMain([&](VM& m) { column = m.column(); });
    EXPECT_TRUE(column.updateBanner);
}

// A check the daemon could not make (from a sandbox nothing leaves the
// machine, or the server's answer could not be read): the alert says so in
// a parent's words, never that this is the latest version, never the
// decoder's text.
TEST_F(MainWindowTest, AnUpdateCheckThatCouldNotBeMadeSaysSoInWords) {
    start();
    for (const std::string why :
         {std::string("Couldn't check for updates: not contacting mirelane.example from a sandbox root"),
          std::string("Couldn't check for updates: keyNotFound at <root>: No value associated with key \"version\"")}) {
        SCOPED_TRACE(why);
        {
            std::lock_guard lock(mutex);
            updateRefusal = DaemonClientError::httpError(502, why);
        }
        onMain([](VM& m) { m.startUpdateCheck(); });
        ASSERT_TRUE(waitFor([](const VM::State& st) { return st.updateCheckLabel.has_value(); }));
        EXPECT_EQ(vmState().updateCheckLabel, VM::kUpdateCheckFailed);
        onMain([](VM& m) { m.dismissAlert(VM::Alert::updateCheck); });
    }
    // Any other failed exchange is the daemon's, in its parent's sentence.
    {
        std::lock_guard lock(mutex);
        updateRefusal = DaemonClientError::httpError(500, "HTTP 500");
    }
    onMain([](VM& m) { m.startUpdateCheck(); });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.updateCheckLabel.has_value(); }));
    EXPECT_EQ(vmState().updateCheckLabel, parentWording("Daemon error (500): HTTP 500").sentence);
}

TEST_F(MainWindowTest, MenuBarTriggers) {
    start();
    setFields({AppState::Field::menubarUninstallTrigger}, [](auto& f) { f.menubarUninstallTrigger = "A"; });
    EXPECT_TRUE(vmState().showUninstallConfirm);
    std::vector<VM::AlertContent> alerts;
    onMain([&](VM& m) { alerts = m.alerts(); });
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Remove Mirelane from this Mac?");
    EXPECT_EQ(alerts[0].message,
              "This turns off content filtering, app-launch blocking, browser lockdown, and Family DNS, and deletes "
              "Mirelane data on this Mac.\n\nYou'll be asked for admin authorization once. macOS may also show a "
              "separate system dialog to deactivate the network filter and security extensions — click Allow in "
              "each.\n\nAfterward, Mirelane will quit and delete itself from this Mac.\n\nParent's phone paired with "
              "this Mac will stop receiving activity from it. This cannot be undone without re-pairing.");
    onMain([](VM& m) { m.dismissAlert(VM::Alert::uninstallConfirm); });
    // Set to none: nothing happens; the same value again: no change.
    setFields({AppState::Field::menubarUninstallTrigger}, [](auto& f) { f.menubarUninstallTrigger.reset(); });
    setFields({AppState::Field::menubarCheckUpdateTrigger}, [](auto& f) { f.menubarCheckUpdateTrigger.reset(); });
    EXPECT_FALSE(vmState().showUninstallConfirm);
    EXPECT_FALSE(vmState().isCheckingForUpdate);
    setFields({AppState::Field::menubarCheckUpdateTrigger}, [](auto& f) { f.menubarCheckUpdateTrigger = "B"; });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.updateCheckLabel.has_value(); }));
    setFields({AppState::Field::menubarCheckUpdateTrigger}, [](auto& f) { f.menubarCheckUpdateTrigger = "B"; });
    app.settle();
    EXPECT_EQ(sent("/update/check").size(), 1u);
}

TEST_F(MainWindowTest, EachAlertClearsOnlyItsOwnText) {
    start();
    setFields({AppState::Field::daemonError}, [](auto& f) { f.daemonError = "<b>boom</b>"; });
    onMain([](VM& m) { m.setShowUninstallConfirm(true); });
    std::vector<VM::AlertContent> alerts;
    onMain([&](VM& m) { alerts = m.alerts(); });
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].alert, VM::Alert::uninstallConfirm);
    EXPECT_EQ(alerts[1].title, "Mirelane Error");
    EXPECT_EQ(alerts[1].message, "<b>boom</b>");
    onMain([](VM& m) { m.dismissAlert(VM::Alert::daemonError); });
    app.settle();
    EXPECT_FALSE(state->fields().daemonError);
    EXPECT_TRUE(vmState().showUninstallConfirm);
}

TEST_F(MainWindowTest, EachErrorAlertsOKLeavesTheOtherTwoTexts) {
    start();
    connect();
    app.prompt.setOutcome({SimAdminPrompt::Outcome::fail, "refused"});
    onMain([](VM& m) {
        m.authorizePairing();
        m.authorizeDebugDisarm();
    });
    ASSERT_TRUE(waitFor([](const VM::State& st) { return st.pairAuthError && st.debugDisarmError; }));
    // Nothing set the removal's text: its OK changes neither of the others.
    onMain([](VM& m) { m.dismissAlert(VM::Alert::uninstallError); });
    EXPECT_TRUE(vmState().pairAuthError);
    EXPECT_TRUE(vmState().debugDisarmError);
    onMain([](VM& m) { m.dismissAlert(VM::Alert::pairing); });
    EXPECT_FALSE(vmState().pairAuthError);
    EXPECT_EQ(vmState().debugDisarmError, "Daemon error (403): refused");
    onMain([](VM& m) { m.dismissAlert(VM::Alert::debugMenu); });
    EXPECT_FALSE(vmState().debugDisarmError);
}

TEST_F(MainWindowTest, RearmPostsEveryLayerWithOneSessionPrompt) {
    start();
    onMain([](VM& m) { m.rearmAllLayers(); });
    ASSERT_TRUE(testing::waitUntil([&] { return sent("/debug-disarm").size() == 4; }));
    app.settle();
    const auto posts = sent("/debug-disarm");
    const std::vector<std::string> layers = {"filter", "es", "dns", "chromePrefs"};
    for (std::size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(json::parse(*posts[i].body), (json{{"layer", layers[i]}, {"disarmed", false}}));
        EXPECT_EQ(posts[i].adminAuth, std::string(kNonce) + ":session");
        EXPECT_EQ(posts[i].timeoutSeconds, 3);
    }
    ASSERT_EQ(app.prompt.requests().size(), 1u);
    EXPECT_EQ(app.prompt.requests()[0].prompt, VM::kRearmPrompt);
    EXPECT_EQ(sent("/auth-challenge")[0].path, "/auth-challenge?session=true");
    EXPECT_FALSE(state->fields().daemonError);
}

TEST_F(MainWindowTest, RearmGoesOnPastAFailureAndReportsTheFirst) {
    {
        std::lock_guard lock(mutex);
        disarmReplies = {{"dns", 500}, {"chromePrefs", 503}};
    }
    start();
    onMain([](VM& m) { m.rearmAllLayers(); });
    ASSERT_TRUE(testing::waitUntil([&] { return state->fields().daemonError.has_value(); }));
    EXPECT_EQ(sent("/debug-disarm").size(), 4u);
    EXPECT_EQ(*state->fields().daemonError, "Daemon error (500): no dns");
}

TEST_F(MainWindowTest, ACancelledRearmPromptSendsNothing) {
    app.prompt.setOutcome({SimAdminPrompt::Outcome::cancel, ""});
    start();
    onMain([](VM& m) { m.rearmAllLayers(); });
    ASSERT_TRUE(testing::waitUntil([&] { return app.prompt.requests().size() == 1; }));
    app.settle();
    app.settle();
    EXPECT_TRUE(sent("/debug-disarm").empty());
    EXPECT_FALSE(state->fields().daemonError);
}

TEST_F(MainWindowTest, ApprovalBannerButtons) {
    start();
    onMain([](VM& m) {
        m.openExtensionApprovalSettings("App Launch Guard");
        m.openExtensionApprovalSettings("Network Filter");
        m.openExtensionApprovalSettings("com.example.other");
        m.setApprovalStates({{kExecwarden, S::cancelled}});
    });
    EXPECT_EQ(workspace.urls,
              (std::vector<std::string>{"x-apple.systempreferences:com.apple.ExtensionsPreferences?"
                                        "extensionPointIdentifier=com.apple.system_extension.endpoint_security",
                                        "x-apple.systempreferences:com.apple.ExtensionsPreferences?"
                                        "extensionPointIdentifier=com.apple.system_extension.network_extension",
                                        "x-apple.systempreferences:com.apple.ExtensionsPreferences"}));
    EXPECT_EQ(VM::extensionSettingsURL("a b&c"),
              "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier=a%20b%26c");
    VM::Column column;
    onMain([&](VM& m) {
        column = m.column();
        m.retrySystemExtension(column.sysexBanner->identifier);
    });
    EXPECT_EQ(column.sysexBanner->kind, K::cancelled);
    EXPECT_EQ(retried, std::vector<std::string>{kExecwarden});
}

TEST_F(MainWindowTest, ClosingTheSummaryEndsTheUninstallState) {
    start();
    setFields({AppState::Field::uninstallActive}, [](auto& f) { f.uninstallActive = true; });
    onMain([](VM& m) { m.closeUninstallSummary(); });
    app.settle();
    EXPECT_FALSE(state->fields().uninstallActive);
    EXPECT_FALSE(vmState().uninstallSummary);
}

}  // namespace
}  // namespace mirelane
