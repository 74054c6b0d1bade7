// The real app under Xvfb against a real mirelaned on a temporary root:
// the wizard, the main window after setup completion, a duplicate that
// hands its URL over and exits, and SIGTERM. Also, with the app offscreen,
// the wizard's pre-enrolled skip reaching the daemon's operation log, and the
// launch update of the system extensions once setup is complete.

#include <gtest/gtest.h>

#include <iostream>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "RealDaemon.h"
#include "XvfbServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;

#if defined(MIRELANE_APP_BINARY) && defined(MIRELANED_BINARY) && defined(MIRELANE_CLIENT_BINARY)

using testing::fileContents;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The texts of the newest snapshot of `view`, once one exists.
std::optional<std::string> newestSnapshot(const std::filesystem::path& folder, const std::string& view) {
    std::optional<std::pair<int, std::filesystem::path>> newest;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = "-" + view + ".txt";
        if (!name.ends_with(suffix)) continue;
        const int n = std::atoi(name.c_str());
        if (!newest || n > newest->first) newest = {n, entry.path()};
    }
    if (!newest) return std::nullopt;
    return fileContents(newest->second);
}


using testing::haveXvfb;
using testing::waitFor;
using testing::Xvfb;

// A temporary root with its system folders for the app and its daemon, and a
// folder for what they write; the X server and the daemon a test starts end
// after the test's own programs. Each start step returns false, with the
// test skipped or failed, when it could not start; the test then returns.
class AppEndToEnd : public ::testing::Test {
protected:
    AppEndToEnd() { root.makeSystemFolders(); }

    // How far the daemon is brought before the test goes on.
    enum class Daemon { started, listening, setUp };

    // An X server of the test's own for the app (skipped without Xvfb).
    bool startXvfb() {
        if (!haveXvfb()) {
            [] { GTEST_SKIP() << "Xvfb is not installed; the end-to-end test of the app needs it"; }();
            return false;
        }
        x = std::make_unique<Xvfb>();
        if (x->display().empty()) {
            [] { GTEST_SKIP() << "Xvfb did not start"; }();
            return false;
        }
        return true;
    }

    // The real daemon on the root, brought as far as `ready`: setup is
    // completed as the client tool does it.
    bool startDaemon(Daemon ready) {
        daemon = std::make_unique<testing::DaemonProcess>(MIRELANED_BINARY, root.path(), work.path() / "daemon.err");
        if (ready == Daemon::started) return true;
        if (const auto listening = testing::daemonListening(*daemon); !listening) {
            ADD_FAILURE() << listening.message();
            return false;
        }
        if (ready == Daemon::listening) return true;
        if (const auto completed = testing::setupCompleted(root.path()); !completed) {
            ADD_FAILURE() << completed.message();
            return false;
        }
        return true;
    }

    // What the tests of the main window start from: their X server and the
    // daemon with setup completed.
    bool startForTheMainWindow() { return startXvfb() && startDaemon(Daemon::setUp); }

    const std::string& display() const { return x->display(); }

    testing::TempRoot root;
    testing::TempDir work;
    std::unique_ptr<Xvfb> x;
    std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(AppEndToEnd, WizardThenMainADuplicateHandsOverItsURLAndSigtermEndsCleanly) {
    // The app starts while the daemon may still be starting.
    if (!startXvfb() || !startDaemon(Daemon::started)) return;
    const auto snapshots = work.path() / "snapshots";
    const std::vector<std::string> env = {"DISPLAY=" + display(), "QT_QPA_PLATFORM=xcb",
                                          "MIRELANE_UI_SNAPSHOTS=" + snapshots.string(), "MIRELANE_PLATFORM=sim"};
    testing::ProgramLaunch launch{MIRELANE_APP_BINARY, root.path(), work.path() / "app.err", std::nullopt, {}, env, {}};
    testing::DaemonProcess app(launch);

    // The wizard's first screen, once drawn: while the daemon is still
    // starting, the first snapshot may be of a window not yet filled.
    ASSERT_TRUE(waitFor([&] {
        const auto wizard = newestSnapshot(snapshots, "wizard");
        return wizard && wizard->find("Welcome to Mirelane") != std::string::npos;
    })) << newestSnapshot(snapshots, "wizard").value_or("(no snapshot)")
        << app.errorOutput() << daemon->errorOutput();

    ASSERT_TRUE(testing::setupCompleted(root.path()));
    ASSERT_TRUE(waitFor([&] { return newestSnapshot(snapshots, "main").has_value(); })) << app.errorOutput();
    EXPECT_NE(newestSnapshot(snapshots, "main")->find("Mirelane"), std::string::npos);

    const auto appLog = Paths::userAppSupport(::getuid()) / "mirelane-app.log";
    const auto workspaceLog = Paths::under("/var/db/mirelane/sim") / "workspace.log";
    auto duplicate = [&](const std::string& url) {
        testing::ProgramLaunch second = launch;
        second.errorFile = work.path() / "duplicate.err";
        second.args = {url};
        // A duplicate hands its URL over and ends by itself; how fast is the
        // machine's business, so only a hang fails here.
        testing::DaemonProcess copy(second);
        return copy.waitForExit(15s);
    };
    EXPECT_EQ(duplicate("mirelane://wizard/continue"), 0);
    ASSERT_TRUE(waitFor([&] {
        return fileContents(appLog).find("MirelaneApp: onOpenURL mirelane://wizard/continue\n") != std::string::npos &&
               fileContents(workspaceLog).find("x-apple.systempreferences:com.apple.Profiles-Settings.extension") !=
                   std::string::npos;
    }, 10s)) << fileContents(appLog);
    std::string log = fileContents(appLog);
    EXPECT_EQ(occurrences(log, "another Mirelane is running (pid " + std::to_string(app.pid()) + ")"), 1u) << log;

    EXPECT_EQ(duplicate("Mirelane://wizard/continue"), 0);
    ASSERT_TRUE(waitFor([&] {
        return fileContents(appLog).find("MirelaneApp: onOpenURL Mirelane://wizard/continue\n") != std::string::npos;
    }, 10s));
    std::this_thread::sleep_for(300ms);
    log = fileContents(appLog);
    EXPECT_EQ(occurrences(log, "onOpenURL: opening System Settings"), 1u) << log;
    EXPECT_EQ(occurrences(fileContents(workspaceLog), "Profiles-Settings"), 1u);

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(10s), 0) << app.errorOutput();
}

// A setup profile whose topic the installed copy shares, as the daemon's
// inspector reads it from the store folder and from the app's resources.
const char* kSetupProfile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>PayloadIdentifier</key><string>local.mirelane.setup.test</string>
  <key>PayloadContent</key>
  <array>
    <dict>
      <key>PayloadType</key><string>com.apple.mdm</string>
      <key>Topic</key><string>com.apple.mgmt.test.topic</string>
      <key>ServerURL</key><string>https://127.0.0.1/mdm</string>
    </dict>
  </array>
</dict>
</plist>
)";

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST_F(AppEndToEnd, WizardSkipsTheMethodChoiceOnAMacWithTheProfileAndTellsTheDaemon) {
    writeFile(Paths::configurationProfileStore() / "local.mirelane.setup.test.mobileconfig", kSetupProfile);
    writeFile(Paths::applications() / "Mirelane.app/Contents/Resources/MirelaneSetup.mobileconfig", kSetupProfile);

    if (!startDaemon(Daemon::listening)) return;
    const auto snapshots = work.path() / "snapshots";
    testing::ProgramLaunch launch{MIRELANE_APP_BINARY, root.path(), work.path() / "app.err", std::nullopt, {},
                                  {"QT_QPA_PLATFORM=offscreen", "MIRELANE_UI_SNAPSHOTS=" + snapshots.string(),
                                   "MIRELANE_PLATFORM=sim"},
                                  {}};
    testing::DaemonProcess app(launch);
    const auto oplog = Paths::dbDir() / "oplog-pending.jsonl";
    const std::string kind = "setup_mdm_preenrolled_autoskip";
    // However long the app takes to start on a busy machine or under a sanitizer.
    ASSERT_TRUE(waitFor([&] { return fileContents(oplog).find(kind) != std::string::npos; }, 30s))
        << app.errorOutput() << daemon->errorOutput() << fileContents(oplog);
    // The skip fires once, however many ticks follow.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(occurrences(fileContents(oplog), kind), 1u) << fileContents(oplog);
    const auto daemonLog = Paths::appSupport() / "mirelaned.log";
    EXPECT_EQ(occurrences(fileContents(daemonLog), kind), 1u) << fileContents(daemonLog);
    ASSERT_TRUE(waitFor([&] { return newestSnapshot(snapshots, "wizard").has_value(); }, 10s));
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(10s), 0) << app.errorOutput();
}

TEST_F(AppEndToEnd, WithSetupCompleteTheAppUpdatesTheExtensionsOnceAndASecondStartChangesNothing) {
    // The app's own copies of the extensions, at this build's versions. The
    // simulated system starts with copies of these versions whose bundles
    // are not there, so their functional version does not match.
    const std::vector<std::string> ids = {"local.mirelane.mac.Siftwall", "local.mirelane.mac.Execwarden"};
    for (const auto& id : ids) {
        writeFile(Paths::applications() / "Mirelane.app/Contents/Library/SystemExtensions" / (id + ".systemextension") /
                      "Contents/Info.plist",
                  std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                              "<key>CFBundleIdentifier</key><string>") +
                      id + "</string><key>CFBundleShortVersionString</key><string>" + build::kVersion +
                      "</string><key>CFBundleVersion</key><string>" + build::kBuildNumber +
                      "</string><key>MLFunctionalVersion</key><string>fv-" + id + "-e2e</string></dict></plist>");
    }

    if (!startDaemon(Daemon::setUp)) return;

    const auto appLog = Paths::userAppSupport(::getuid()) / "mirelane-app.log";
    const auto sysextLog = Paths::under("/var/db/mirelane/sim") / "systemextensions.log";
    testing::ProgramLaunch launch{MIRELANE_APP_BINARY, root.path(), work.path() / "app.err", std::nullopt, {},
                                  {"QT_QPA_PLATFORM=offscreen", "MIRELANE_PLATFORM=sim"}, {}};
    // One run of the app until its update has finished; what it logged.
    auto runOnce = [&](std::string& appPart, std::string& sysextPart) {
        const auto appFrom = fileContents(appLog).size();
        const auto sysextFrom = fileContents(sysextLog).size();
        testing::DaemonProcess app(launch);
        const bool finished = waitFor(
            [&] { return fileContents(appLog).find("sysext-update: finished", appFrom) != std::string::npos; }, 60s);
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(15s), 0) << app.errorOutput();
        appPart = fileContents(appLog).substr(appFrom);
        sysextPart = fileContents(sysextLog).substr(sysextFrom);
        return finished;
    };

    std::string first, firstSysext;
    ASSERT_TRUE(runOnce(first, firstSysext)) << first << daemon->errorOutput();
    EXPECT_NE(first.find("sysext-update: starting appCommit="), std::string::npos) << first;
    for (const auto& id : ids) {
        EXPECT_NE(first.find("sysext-update: before id=" + id + " "), std::string::npos) << first;
        EXPECT_NE(first.find("sysext-update: after id=" + id + " "), std::string::npos) << first;
        EXPECT_NE(firstSysext.find("activationRequest " + id + ": activated"), std::string::npos) << firstSysext;
    }
    EXPECT_LT(first.find("sysext-update: starting appCommit="), first.find("sysext-update: finished"));

    std::string second, secondSysext;
    ASSERT_TRUE(runOnce(second, secondSysext)) << second;
    for (const auto& id : ids) {
        EXPECT_NE(second.find("sysext-update: id=" + id +
                              " loop=1 all 1 non-terminated entries match bundled hash=fv-" + id.substr(0, 9) +
                              "\u2026 \u2014 activation skipped (no parent approval needed)"),
                  std::string::npos)
            << second;
    }
    EXPECT_EQ(second.find("sysext-update: after"), std::string::npos) << second;
    EXPECT_EQ(secondSysext.find("activationRequest"), std::string::npos) << secondSysext;
    EXPECT_EQ(secondSysext.find("deactivationRequest"), std::string::npos) << secondSysext;
}

TEST_F(AppEndToEnd, MainWindowOpensOnTheSummaryAndKeepsTheStoredViewAndPrivacyChoice) {
    if (!startForTheMainWindow()) return;

    const auto settings = UserDefaults::fileFor(::getuid());
    auto run = [&](const std::string& name, auto check) {
        const auto snapshots = work.path() / name;
        testing::ProgramLaunch launch{MIRELANE_APP_BINARY, root.path(), work.path() / (name + ".err"), std::nullopt,
                                      {},
                                      {"DISPLAY=" + display(), "QT_QPA_PLATFORM=xcb",
                                       "MIRELANE_UI_SNAPSHOTS=" + snapshots.string(), "MIRELANE_PLATFORM=sim"},
                                      {}};
        testing::DaemonProcess app(launch);
        const bool seen = waitFor([&] {
            auto texts = newestSnapshot(snapshots, "main");
            return texts && check(*texts);
        });
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(10s), 0) << app.errorOutput();
        return seen ? std::string() : newestSnapshot(snapshots, "main").value_or("(no snapshot)") + app.errorOutput();
    };

    // A first start: nothing stored, the summary page, and nothing written.
    const auto onSummary = [](const std::string& texts) {
        return texts.find("Top blocks today\n") != std::string::npos &&
               texts.find("Competition Mode\n") != std::string::npos &&
               texts.find("Privacy mode\n") == std::string::npos;
    };
    std::string failure = run("first", onSummary);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(fileContents(settings).find("mirelane.privacyMode"), std::string::npos) << fileContents(settings);
    EXPECT_EQ(fileContents(settings).find("mirelane.showAdvanced"), std::string::npos) << fileContents(settings);

    // The details view and privacy off, as the window stores them: the next
    // start shows the four tabs with the bar off.
    {
        UserDefaults stored(settings);
        ASSERT_TRUE(stored.setBoolean(MainWindowVM::kShowAdvancedKey, true));
        ASSERT_TRUE(stored.setBoolean(MainWindowVM::kPrivacyModeKey, false));
    }
    const auto onDetails = [](const std::string& texts) {
        for (const char* text : {"Events\n", "Web\n", "Screen Time\n", "Rules\n", "Privacy mode\n", "Off\n"}) {
            if (texts.find(text) == std::string::npos) return false;
        }
        return texts.find("Top blocks today\n") == std::string::npos;
    };
    failure = run("second", onDetails);
    EXPECT_EQ(failure, "");
    failure = run("third", onDetails);
    EXPECT_EQ(failure, "");
}

// Quitting: from SIGTERM (what the Quit entry ends in too) to the process's
// end, with the main window on screen and the daemon's polls running. The
// app aims at 300 ms; the bound here leaves a busy machine a wide margin.
TEST_F(AppEndToEnd, TheMainWindowQuitsWithinItsBound) {
    if (!startForTheMainWindow()) return;
    const auto snapshots = work.path() / "snapshots";
    testing::ProgramLaunch launch{MIRELANE_APP_BINARY, root.path(), work.path() / "app.err", std::nullopt, {},
                                  {"DISPLAY=" + display(), "QT_QPA_PLATFORM=xcb",
                                   "MIRELANE_UI_SNAPSHOTS=" + snapshots.string(), "MIRELANE_PLATFORM=sim"},
                                  {}};
    testing::DaemonProcess app(launch);
    ASSERT_TRUE(waitFor([&] { return newestSnapshot(snapshots, "main").has_value(); }, 20s)) << app.errorOutput();
    // A few polls and the extension checks of a running window.
    std::this_thread::sleep_for(1500ms);
    // Far from the daemon requests' own time-outs and the status polls a quit
    // held by them would wait for, on any machine and build.
    constexpr auto kQuitBound = 5000ms;
    const auto start = std::chrono::steady_clock::now();
    app.signal(SIGTERM);
    const auto status = app.waitForExit(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(status, 0) << app.errorOutput();
    std::cout << "quit took " << took.count() << " ms\n";
    EXPECT_LT(took, kQuitBound) << fileContents(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
}

// Quitting while the app starts: a SIGTERM that comes before the window or
// the event loop exists still ends the app through its clean quit (its log
// line, status 0), never by the signal's default action, and soon. At once
// is modelled by a launcher that holds the signal blocked until the app takes
// it, as the signal may come before the app's first instruction.
TEST_F(AppEndToEnd, ASigtermWhileTheAppStartsEndsItCleanly) {
    // Set up, so the app builds its heaviest window: the main one.
    if (!startForTheMainWindow()) return;
    const auto appLog = Paths::userAppSupport(::getuid()) / "mirelane-app.log";
    // The app's lines go to the shared log too, from a queue of its own: the
    // quit waits for them.
    const auto sharedLog = Paths::systemLogs() / "mirelane-daemon.txt";
    const std::string quitLine = "MirelaneApp: quitting on signal " + std::to_string(SIGTERM);
    testing::ProgramLaunch launch{MIRELANE_APP_BINARY, root.path(), work.path() / "app.err", std::nullopt, {},
                                  {"DISPLAY=" + display(), "QT_QPA_PLATFORM=xcb", "MIRELANE_PLATFORM=sim"},
                                  {}};
    // The log line after which the signal goes; none: at once.
    // The log line after which the signals go (none: at once), and whether a
    // snapshot is asked just before the quit, when there is no window to show.
    struct Moment {
        const char* name;
        const char* after;
        bool snapshotFirst;
    };
    const Moment moments[] = {
        {"at once", nullptr, false},
        {"at once, after a snapshot request", nullptr, true},
        {"as start-up begins, after a snapshot request", "AppState.init: started", true},
        {"while the first window is built", "AppState.init: complete", false},
    };
    // As wide as the running window's quit bound: only a quit that never
    // comes, or one held by start-up work, fails here.
    constexpr auto kQuitBound = 5000ms;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const std::size_t logBefore = fileContents(appLog).size();
        const std::size_t sharedQuitsBefore = occurrences(fileContents(sharedLog), quitLine);
        const auto logSince = [&] {
            const std::string text = fileContents(appLog);
            return logBefore < text.size() ? text.substr(logBefore) : std::string();
        };
        std::optional<testing::DaemonProcess> app;
        if (moment.after) {
            app.emplace(launch);
            ASSERT_TRUE(waitFor([&] { return logSince().find(moment.after) != std::string::npos; }, 20s, 1ms))
                << app->errorOutput();
        } else {
            sigset_t held, previous;
            sigemptyset(&held);
            sigaddset(&held, SIGTERM);
            sigaddset(&held, SIGUSR1);
            ::pthread_sigmask(SIG_BLOCK, &held, &previous);
            app.emplace(launch);
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        if (moment.snapshotFirst) app->signal(SIGUSR1);
        const auto start = std::chrono::steady_clock::now();
        app->signal(SIGTERM);
        const auto status = app->waitForExit(kQuitBound + 5s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const std::string log = logSince();
        EXPECT_EQ(status, 0) << app->errorOutput() << log;
        EXPECT_NE(log.find(quitLine + "\n"), std::string::npos) << log;
        EXPECT_EQ(occurrences(fileContents(sharedLog), quitLine), sharedQuitsBefore + 1);
        if (!moment.after) {
            // Asked to quit before anything started, it starts nothing.
            EXPECT_EQ(log.find("AppState.init: started"), std::string::npos) << log;
        }
        std::cout << moment.name << ": quit took " << took.count() << " ms\n";
        EXPECT_LT(took, kQuitBound) << log;
    }
}

#endif

}  // namespace
}  // namespace mirelane
