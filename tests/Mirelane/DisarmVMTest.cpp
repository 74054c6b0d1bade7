// The debug disarm sheet's view-model: against the real daemon with a
// session token from the simulated administrator prompt, and on driven time
// against a stand-in daemon for the Chrome restart prompt and restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "AppStateSupport.h"
#include "AppTestSupport.h"
#include "DaemonTestSupport.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonTransport.h"
#include "Mirelane/viewmodels/debugdisarm/DisarmVM.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "support/MacTerms.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Layer = DisarmVM::Layer;
using Tint = DisarmVM::Tint;
using Field = AppState::Field;

class DisarmVMTest : public ::testing::Test {
protected:
    DisarmVMTest() {
        root.makeSystemFolders();
        DaemonClient::Environment environment = app.environment();
        // Every exchange goes to the daemon's socket; the debug-disarm bodies are noted.
        environment.exchange = [this](const DaemonExchange& exchange) {
            if (exchange.path == "/debug-disarm") {
                std::lock_guard lock(mutex);
                disarmBodies.push_back(exchange.body.value_or(""));
            }
            auto result = sendDaemonRequest(Paths::daemonSocket(), exchange);
            if (exchange.path == "/debug-disarm") ++disarmsDone;
            return result;
        };
        client = std::make_unique<DaemonClient>(environment);
        // The extensions' launch update left out: the sheet is what is tested.
        state = testing::appStateWithoutAccounts(*client, app.log, {.skipExtensionsUpdate = true});
        app.settle();
    }
    ~DisarmVMTest() override {
        // Requests still in flight end (a held stand-in is gone by now) and
        // their completions run while the state is there.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (disarmsDone.load() < static_cast<int>(bodies().size()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(20ms);
        app.settle();
        vm.reset();
        state.reset();
        client.reset();
    }

    DisarmVM& makeVM(std::optional<std::string> token) {
        DisarmVM::Environment environment;
        environment.appState = state.get();
        environment.adminAuth = std::move(token);
        environment.processes = &processes;
        environment.services = &services;
        environment.workspace = &workspace;
        environment.uid = 501;
        app.queue.sync([&] { vm = std::make_unique<DisarmVM>(environment); });
        return *vm;
    }
    // Runs `action` on the executor, as the widgets do.
    void onMain(const std::function<void()>& action) {
        app.queue.sync(action);
        app.settle();
    }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex);
        return disarmBodies;
    }
    bool waitForDisarms(int n) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (disarmsDone.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        app.settle();
        return true;
    }
    void refresh() {
        std::promise<void> done;
        client->refreshStatus([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(15s), std::future_status::ready);
        app.settle();
    }
    void setState(std::function<void(AppState::Fields&)> change) {
        state->update({Field::chromeRestartPending, Field::daemonError}, std::move(change));
        app.settle();
    }
    // Waits (real time) until the state's daemonError is set.
    std::optional<std::string> awaitDaemonError() {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!state->fields().daemonError && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            app.settle();
        }
        return state->fields().daemonError;
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    SimAppProcesses processes;
    SimServiceManager services;
    SimWorkspace workspace;
    std::mutex mutex;
    std::vector<std::string> disarmBodies;
    std::atomic<int> disarmsDone{0};
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<DisarmVM> vm;
};

TEST_F(DisarmVMTest, RowsBadgesAndTheProfileBoxShowTheStatesFlags) {
    const auto& rows = DisarmVM::rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_STREQ(rows[0].title, "Content filter (network)");
    EXPECT_STREQ(rows[1].title, "App-launch blocking (Endpoint Security)");
    EXPECT_STREQ(rows[2].title, "Family DNS");
    EXPECT_STREQ(rows[3].title, "Chrome managed preferences");
    EXPECT_STREQ(rows[0].layerName, "filter");
    EXPECT_STREQ(rows[1].layerName, "es");
    EXPECT_STREQ(rows[2].layerName, "dns");
    EXPECT_STREQ(rows[3].layerName, "chromePrefs");

    struct BadgeCase {
        bool disarmed, pending;
        DisarmVM::Badge badge;
    };
    for (const auto& c : std::vector<BadgeCase>{{false, false, {"PROTECTED", Tint::green}},
                                                {true, false, {"DISARMED", Tint::red}},
                                                {true, true, {"PENDING", Tint::orange}},
                                                {false, true, {"PENDING", Tint::orange}}}) {
        EXPECT_EQ(DisarmVM::badge(c.disarmed, c.pending), c.badge) << c.disarmed << c.pending;
    }

    DisarmVM& sheet = makeVM("token");
    // Chrome and the filter disarmed, a restart pending, a lockdown error.
    state->update({Field::filterDebugDisarmed}, [](AppState::Fields& f) {
        f.filterDebugDisarmed = true;
        f.chromePrefsDebugDisarmed = true;
        f.chromeRestartPending = true;
        f.anyDebugDisarmed = true;
        f.browserLockdownError = "Browser lockdown failed.";
    });
    app.settle();
    app.queue.sync([&] {
        EXPECT_FALSE(sheet.switchOn(Layer::filter));
        EXPECT_TRUE(sheet.switchOn(Layer::es));
        EXPECT_EQ(sheet.tooltip(Layer::filter), "DISARMED \u2014 toggle on to re-arm");
        EXPECT_EQ(sheet.tooltip(Layer::dns), "Armed");
        EXPECT_EQ(sheet.rowBadge(Layer::filter), (DisarmVM::Badge{"DISARMED", Tint::red}));
        EXPECT_EQ(sheet.rowBadge(Layer::es), (DisarmVM::Badge{"PROTECTED", Tint::green}));
        EXPECT_EQ(sheet.rowBadge(Layer::chromePrefs), (DisarmVM::Badge{"PENDING", Tint::orange}));
        EXPECT_EQ(sheet.note(Layer::chromePrefs), "Pending \u2014 Chrome must restart for this to apply");
        EXPECT_EQ(sheet.note(Layer::filter), std::nullopt);
        EXPECT_EQ(sheet.lockdownError(), "Browser lockdown failed.");
        EXPECT_TRUE(sheet.rearmAllEnabled());
        // The pending flag is the Chrome row's only: the filter's stays DISARMED.
        EXPECT_EQ(sheet.profileBox().badge, (DisarmVM::Badge{"ABSENT", Tint::secondary}));
        EXPECT_FALSE(sheet.profileBox().buttonsVisible);
        EXPECT_EQ(sheet.profileBox().text, "Not installed or not detectable \u2014 nothing to remove from here.");
    });
}

// Armed is not on: Family DNS the daemon finds off is never PROTECTED, and
// says what brings it back (on Debian, what to install); it follows each
// status.
TEST_F(DisarmVMTest, FamilyDNSFollowsTheDaemonsHealth) {
    const mirelane::testing::WordingFor onLinux(PlatformKind::linuxBackends);
    DisarmVM& sheet = makeVM("token");
    std::atomic<int> told = 0;
    app.queue.sync([&] { sheet.addObserver([&told] { ++told; }); });
    struct Case {
        bool healthy, disarmed;
        DisarmVM::Badge badge;
        bool note;
    };
    for (const Case& c : {Case{false, false, {"OFF", Tint::orange}, true}, Case{true, false, {"PROTECTED", Tint::green}, false},
                          Case{false, true, {"DISARMED", Tint::red}, false}, Case{false, false, {"OFF", Tint::orange}, true}}) {
        const int before = told.load();
        state->update({Field::isFamilyDNSHealthy}, [&c](AppState::Fields& f) {
            f.isFamilyDNSHealthy = c.healthy;
            f.dnsDebugDisarmed = c.disarmed;
        });
        app.settle();
        EXPECT_GT(told.load(), before) << c.healthy << c.disarmed;
        app.queue.sync([&] {
            EXPECT_EQ(sheet.rowBadge(Layer::dns), c.badge) << c.healthy << c.disarmed;
            const auto note = sheet.note(Layer::dns);
            EXPECT_EQ(note.has_value(), c.note) << c.healthy << c.disarmed;
            if (note) EXPECT_NE(note->find("sudo apt install network-manager"), std::string::npos) << *note;
            // The other layers keep their own badges.
            EXPECT_EQ(sheet.rowBadge(Layer::es), (DisarmVM::Badge{"PROTECTED", Tint::green}));
        });
    }
}

TEST_F(DisarmVMTest, TheProfileBoxAsksTheDaemonOnAppearAndOnRecheck) {
    std::mutex replyMutex;
    std::string installed = "true";
    std::atomic<int> asked{0};
    testing::UnixHttpListener::Options options;
    options.respond = [&](const std::string& raw) {
        // The app's other traffic (its operation-log lines) is answered plainly.
        if (!raw.starts_with("GET /managed-state ")) return testing::httpReply("200 OK", R"({"ok":true})");
        std::lock_guard lock(replyMutex);
        ++asked;
        return testing::httpReply("200 OK", R"({"installed":)" + installed +
                                                R"(,"topic_matches":true,"identity_matches":true,"version_matches":true})");
    };
    auto waitAsked = [&](int n) {
        for (int i = 0; i < 2000 && asked.load() < n; ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        app.settle();
        return asked.load() >= n;
    };
    auto stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), options);
    DisarmVM& sheet = makeVM("token");
    int changes = 0;
    onMain([&] {
        sheet.addObserver([&] { ++changes; });
        sheet.onAppear();
    });
    ASSERT_TRUE(waitAsked(1));
    for (int i = 0; i < 200 && !sheet.mdmInstalled(); ++i) {
        std::this_thread::sleep_for(5ms);
        app.settle();
    }
    app.queue.sync([&] {
        ASSERT_TRUE(sheet.mdmInstalled());
        EXPECT_EQ(sheet.profileBox().badge, (DisarmVM::Badge{"INSTALLED", Tint::orange}));
        EXPECT_TRUE(sheet.profileBox().buttonsVisible);
        EXPECT_EQ(sheet.profileBox().text,
                  "Installed \u2014 enforces system-wide content restrictions independently of the sysex. Can only be "
                  "removed from System Settings > Privacy & Security > Profiles.");
        sheet.openProfilesSettings();
    });
    EXPECT_NE(testing::fileContents(Paths::dbDir() / "sim" / "workspace.log")
                  .find("x-apple.systempreferences:com.apple.Profiles-Settings.extension"),
              std::string::npos);

    // Re-check: absent at once, then the daemon's answer.
    {
        std::lock_guard lock(replyMutex);
        installed = "false";
    }
    const int before = changes;
    onMain([&] {
        sheet.recheckProfile();
        EXPECT_FALSE(sheet.mdmInstalled());
    });
    ASSERT_TRUE(waitAsked(2));
    EXPECT_EQ(changes, before + 1);
    // A daemon that is gone leaves the profile absent.
    stub.reset();
    onMain([&] { sheet.recheckProfile(); });
    std::this_thread::sleep_for(100ms);
    app.settle();
    EXPECT_FALSE(sheet.mdmInstalled());
}

TEST_F(DisarmVMTest, TheChromePromptShowsOnlyWhenARestartIsPendingAtPointFourSeconds) {
    // A daemon that never answers: the check runs without the reply.
    testing::UnixHttpListener::Options hold;
    hold.hold = true;
    testing::UnixHttpListener stub(Paths::daemonSocket(), hold);
    for (bool pending : {true, false}) {
        SCOPED_TRACE(pending);
        DisarmVM& sheet = makeVM("token");
        onMain([&] { sheet.setLayer(Layer::chromePrefs, true); });
        ASSERT_TRUE(app.sleep.waitUntil([](const auto& delays) { return delays.size() == 1; }));
        EXPECT_EQ(app.sleep.pendingDelays().front(), 400ms);
        setState([pending](AppState::Fields& f) { f.chromeRestartPending = pending; });
        EXPECT_EQ(app.sleep.runNext(), 400ms);
        app.settle();
        app.queue.sync([&] { EXPECT_EQ(sheet.showChromeRestartPrompt(), pending); });
        if (pending) {
            onMain([&] { sheet.dismissChromePrompt(); });
            EXPECT_FALSE(sheet.showChromeRestartPrompt());
        }
    }
    // Other layers schedule no check.
    DisarmVM& sheet = makeVM("token");
    onMain([&] { sheet.setLayer(Layer::dns, true); });
    EXPECT_TRUE(app.sleep.pendingDelays().empty());
    EXPECT_TRUE(stub.waitForConnections(3));
}

TEST_F(DisarmVMTest, RestartChromeQuitsForceQuitsAndReopensOnDrivenTime) {
    struct Case {
        const char* name;
        std::vector<pid_t> chrome;
        std::vector<std::pair<pid_t, int>> atOnce;
        std::vector<std::pair<pid_t, int>> afterTwoSeconds;
    };
    const std::vector<Case> cases = {
        {"Chrome not running", {}, {}, {}},
        {"one copy ignores the quit request", {4242, 4243}, {{4242, SIGTERM}, {4243, SIGTERM}}, {{4243, SIGKILL}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        processes.setApp("com.google.Chrome", c.chrome);
        if (c.chrome.size() > 1) processes.ignoreTerm(c.chrome[1]);
        const auto signalsBefore = processes.signals().size();
        const auto opensBefore = services.opens().size();
        setState([](AppState::Fields& f) { f.chromeRestartPending = true; });
        DisarmVM& sheet = makeVM("token");
        onMain([&] { sheet.restartChrome(); });
        auto signals = processes.signals();
        EXPECT_EQ(std::vector(signals.begin() + static_cast<long>(signalsBefore), signals.end()), c.atOnce);

        EXPECT_EQ(app.sleep.runNext(), 2s);
        app.settle();
        signals = processes.signals();
        auto expected = c.atOnce;
        expected.insert(expected.end(), c.afterTwoSeconds.begin(), c.afterTwoSeconds.end());
        EXPECT_EQ(std::vector(signals.begin() + static_cast<long>(signalsBefore), signals.end()), expected);
        EXPECT_EQ(services.opens().size(), opensBefore);
        EXPECT_TRUE(state->fields().chromeRestartPending);

        // Three seconds after the press: Chrome opened again, the flag cleared.
        EXPECT_EQ(app.sleep.runNext(), 1s);
        app.settle();
        const auto opens = services.opens();
        ASSERT_EQ(opens.size(), opensBefore + 1);
        EXPECT_EQ(opens.back(), (SimServiceManager::Open{501, (Paths::applications() / "Google Chrome.app").string()}));
        EXPECT_FALSE(state->fields().chromeRestartPending);
        EXPECT_TRUE(app.sleep.pendingDelays().empty());
    }
}

#if defined(MIRELANED_BINARY)

TEST_F(DisarmVMTest, AgainstTheRealDaemonWithASessionToken) {
    testing::TempDir logs;
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!client->isConnected()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemon.errorOutput();
        ASSERT_FALSE(daemon.waitForExit(0ms)) << daemon.errorOutput();
        std::this_thread::sleep_for(50ms);
        refresh();
    }
    std::promise<DaemonClient::Result<std::string>> tokenPromise;
    client->acquireAdminAuth("Disarm protections for debugging", true,
                             [&](DaemonClient::Result<std::string> token) { tokenPromise.set_value(token); });
    auto tokenFuture = tokenPromise.get_future();
    ASSERT_EQ(tokenFuture.wait_for(15s), std::future_status::ready);
    const auto token = tokenFuture.get();
    ASSERT_TRUE(token.has_value()) << token.error().localizedDescription();

    DisarmVM& sheet = makeVM(*token);
    app.queue.sync([&] { EXPECT_FALSE(sheet.rearmAllEnabled()); });

    // Turning the filter off: the switch shows it at once, pending, and one
    // request goes out.
    onMain([&] { sheet.setLayer(Layer::filter, true); });
    app.queue.sync([&] {
        EXPECT_FALSE(sheet.switchOn(Layer::filter));
        EXPECT_TRUE(sheet.pending(Layer::filter));
        EXPECT_EQ(sheet.rowBadge(Layer::filter).text, "PENDING");
    });
    ASSERT_TRUE(waitForDisarms(1));
    EXPECT_EQ(bodies(), std::vector<std::string>{R"({"disarmed":true,"layer":"filter"})"});
    // Moved again to what it already shows before the status: nothing more is sent.
    onMain([&] { sheet.setLayer(Layer::filter, true); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bodies().size(), 1u);
    refresh();
    app.queue.sync([&] {
        EXPECT_FALSE(sheet.switchOn(Layer::filter));
        EXPECT_FALSE(sheet.pending(Layer::filter));
        EXPECT_EQ(sheet.rowBadge(Layer::filter).text, "DISARMED");
        EXPECT_TRUE(sheet.rearmAllEnabled());
    });
    EXPECT_EQ(state->fields().daemonError, std::nullopt);

    // The value already held sends nothing.
    onMain([&] { sheet.setLayer(Layer::filter, true); });
    onMain([&] { sheet.setLayer(Layer::es, false); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bodies().size(), 1u);

    // Re-arm all with only the filter disarmed, then with only DNS disarmed:
    // one request each.
    onMain([&] { sheet.rearmAll(); });
    ASSERT_TRUE(waitForDisarms(2));
    EXPECT_EQ(bodies().back(), R"({"disarmed":false,"layer":"filter"})");
    refresh();
    onMain([&] { sheet.setLayer(Layer::dns, true); });
    ASSERT_TRUE(waitForDisarms(3));
    refresh();
    app.queue.sync([&] {
        EXPECT_TRUE(sheet.switchOn(Layer::filter));
        EXPECT_FALSE(sheet.switchOn(Layer::dns));
    });
    onMain([&] { sheet.rearmAll(); });
    ASSERT_TRUE(waitForDisarms(4));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(bodies().size(), 4u);
    EXPECT_EQ(bodies().back(), R"({"disarmed":false,"layer":"dns"})");
    refresh();
    app.queue.sync([&] { EXPECT_FALSE(sheet.rearmAllEnabled()); });
    EXPECT_EQ(state->fields().daemonError, std::nullopt);

    // Without a token: the daemon's refusal in the error alert, cleared by
    // OK; the switch, moved at once, goes back as the refusal comes.
    DisarmVM& tokenless = makeVM(std::nullopt);
    // Looked at in the same turn of the main queue: the refusal may come
    // back before the next one.
    app.queue.sync([&] {
        tokenless.setLayer(Layer::es, true);
        EXPECT_FALSE(tokenless.switchOn(Layer::es));
    });
    app.settle();
    EXPECT_EQ(awaitDaemonError(), "Daemon error (403): admin authorization required");
    app.queue.sync([&] {
        EXPECT_TRUE(tokenless.switchOn(Layer::es));
        EXPECT_FALSE(tokenless.pending(Layer::es));
    });
    app.queue.sync([&] { EXPECT_EQ(tokenless.errorAlert(), "Daemon error (403): admin authorization required"); });
    onMain([&] { tokenless.dismissError(); });
    EXPECT_EQ(state->fields().daemonError, std::nullopt);
    refresh();
    app.queue.sync([&] { EXPECT_TRUE(tokenless.switchOn(Layer::es)); });

    daemon.terminate();
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
}

#endif

}  // namespace
}  // namespace mirelane
