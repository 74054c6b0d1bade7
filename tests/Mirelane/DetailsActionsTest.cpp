// The main window's details and footer without widgets: the footer's texts
// and buttons, the web-filter repair on driven time against real heartbeat
// files, the browser-lockdown Retry and the Grant button against a recording
// daemon exchange, row taps, copying the Diagnostic ID, and the diagnostic-log
// export through the scripted dialogs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/Dialogs.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "WindowModelFixture.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using VM = MainWindowVM;
using D = DetailsActions;
using C = EventReader::Category;

// ---- Pure footer pieces ----

TEST(DetailsFooter, VersionLineAndBuildTime) {
    EXPECT_EQ(D::versionLine("mirelane.app", "1.0.1", "421", "abc1234", "2026-12-13 20:48 UTC"),
              "mirelane.app · v1.0.1 (421) · abc1234 · 2026-12-13 20:48 UTC");
    EXPECT_EQ(D::buildTimeText("2026-12-13T20:48:16Z"), "2026-12-13 20:48 UTC");
    EXPECT_EQ(D::buildTimeText("unknown"), "unknown");
    // This build's line: its own constants, the commit time in UTC.
    EXPECT_EQ(D::versionLine(), std::string("mirelane.app · v1.0.1 (421) · ") + build::kSourceRevision + " · " +
                                    D::buildTimeText(build::kBuildTime));
    EXPECT_TRUE(D::versionLine().ends_with(" UTC")) << D::versionLine();
}

TEST(DetailsFooter, DiagnosticIDIsShortenedAlwaysWithAnEllipsis) {
    struct Case {
        std::string id;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"0123456789", "0123456789…"},
        {"0123456789abcdef", "0123456789abcdef…"},
        {"0123456789abcdef0123", "0123456789abcdef…"},
        {"ééééééééééééééééé", "éééééééééééééééé…"},
    };
    for (const auto& c : cases) EXPECT_EQ(D::shortDiagnosticID(c.id), c.shown) << c.id;
}

TEST(DetailsFooter, SuggestedNameIsUTCWhateverTheZone) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    const Date at = fromUnixSeconds(1'781'069'340);  // 2026-06-10T05:29:00Z
    EXPECT_EQ(D::suggestedLogName(at), "mirelane-diag-20260610T052900Z.log");
    EXPECT_EQ(D::suggestedLogName(fromUnixSeconds(1'767'225'599.9)), "mirelane-diag-20251231T235959Z.log");
    if (previous) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    struct Case {
        std::uint64_t bytes;
        std::uint64_t kb;
    };
    for (const Case c : {Case{0, 0}, Case{1023, 0}, Case{1024, 1}, Case{2047, 1}, Case{2048, 2}}) {
        EXPECT_EQ(D::kilobytes(c.bytes), c.kb) << c.bytes;
    }
    EXPECT_EQ(D::savedText("/tmp/x/mirelane-diag-1.log", 2),
              "mirelane-diag-1.log (2 KB) — please send this file when reporting an issue.");
    EXPECT_EQ(D::saveFailedText("/ro/a.log"),
              "The export couldn't be written to /ro/a.log. Check permissions and try a different folder.");
}

TEST(DetailsFooter, ToolButtonsAndTabs) {
    auto texts = [](const std::vector<D::ToolButton>& buttons) {
        std::vector<std::string> out;
        for (const auto& b : buttons) out.push_back(b.text);
        return out;
    };
    const auto idle = D::toolButtons(false, false, false, false);
    EXPECT_EQ(texts(idle), (std::vector<std::string>{"Back to summary", "Debug: Disarm…", "Check for Update",
                                                     "Export Logs", "Remove Mirelane…"}));
    for (const auto& b : idle) EXPECT_TRUE(b.enabled) << b.text;
    EXPECT_EQ(idle[1].tint, D::Tint::orange);
    EXPECT_EQ(idle[4].tint, D::Tint::red);
    // With an update available: four buttons, no update check.
    const auto update = D::toolButtons(true, true, false, false);
    EXPECT_EQ(texts(update),
              (std::vector<std::string>{"Back to summary", "Debug: Disarm…", "Export Logs", "Remove Mirelane…"}));
    const auto busy = D::toolButtons(false, true, true, true);
    EXPECT_EQ(busy[2], (D::ToolButton{D::Tool::updateCheck, "", "Checking…", D::Tint::none, false, true}));
    EXPECT_EQ(busy[3], (D::ToolButton{D::Tool::exportLogs, "", "Exporting…", D::Tint::none, false, true}));
    EXPECT_FALSE(busy[4].enabled);
    EXPECT_TRUE(busy[0].enabled);
    EXPECT_TRUE(busy[1].enabled);

    EXPECT_EQ(D::tabLabels(), (std::vector<std::string>{"Events", "Web", "Screen Time", "Rules"}));
    for (const auto& [tab, shown, bar] : {std::tuple{0, 0, true}, std::tuple{1, 1, true}, std::tuple{2, 2, true},
                                         std::tuple{3, 3, false}, std::tuple{7, 3, true}, std::tuple{-1, 3, true}}) {
        EXPECT_EQ(D::shownTab(tab), shown) << tab;
        EXPECT_EQ(D::privacyBarShown(tab), bar) << tab;
    }
}

// ---- The window's details on driven time ----

class RecordingClipboard final : public Clipboard {
public:
    void setText(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The app-log lines that contain `part`, without their time stamps.
std::vector<std::string> logLines(const std::filesystem::path& file, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(readAll(file));
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(part);
        if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
}

class DetailsTest : public testing::WindowModelFixture {
protected:
    DetailsTest() {
        makeClient(
            [this](const DaemonExchange& exchange) -> Reply {
                if (exchange.path == "/status") return testing::encoded(testing::connectedStatus());
                if (exchange.path.starts_with("/auth-challenge")) return testing::challengeReply();
                if (exchange.path == "/setup") return setupReply;
                return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
            },
            {.eventCacheFolder = root.path() / "events"});
    }
    ~DetailsTest() override { endWindow(); }

    void start() {
        VM::Environment environment = modelEnvironment();
        environment.retryExtension = [](const std::string&) {};
        environment.details.clock = &app.clock;
        environment.details.dialogs = &dialogs;
        environment.details.clipboard = &clipboard;
        environment.details.recoverFilterBinding = [this](const std::string& source, std::function<void(bool)> done) {
            recoverySources.push_back(source);
            recoveryDone = std::move(done);
        };
        // The real probe of the heartbeat files, counted.
        environment.details.filterHeartbeatFresh = [this] {
            ++heartbeatChecks;
            return extensionprobes::isFilterHeartbeatFresh(true, app.clock);
        };
        environment.details.generateDiagnostics = [this](std::function<void(std::string)> done) {
            ++generated;
            app.executor->post([done, text = bundleText] { done(text); });
        };
        WindowModelFixture::start(std::move(environment));
    }
    // Writes the heartbeat with the epoch, dated `age` seconds before the clock's now.
    void heartbeat(double age) {
        const auto support = Paths::appSupport();
        testing::overwriteFile(support / "filter-bind-epoch", "E-42\n");
        const auto state = support / "filter-state.json";
        testing::overwriteFile(state, R"({"bindEpoch":"E-42","build":"1.0.1/421"})");
        const double at = toUnixSeconds(app.clock.now()) - age;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(at));
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((at - std::floor(at)) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), times, 0), 0);
    }
    void answerRecovery(bool accepted) {
        ASSERT_TRUE(recoveryDone);
        app.queue.sync([&] { recoveryDone(accepted); });
    }
    std::vector<std::string> recoveryLog() { return logLines(app.log.path(), "details: filter recovery"); }
    void script(const json& value) {
        std::filesystem::create_directories(simcontrol::folder());
        testing::overwriteFile(simcontrol::scriptPath("dialogs"), value.dump());
    }
    std::vector<std::string> dialogLog() { return logLines(simcontrol::logPath("dialogs"), ""); }

    RecordingClipboard clipboard;
    SimDialogs dialogs;
    std::string setupReply = R"({"success":true})";
    std::vector<std::string> recoverySources;
    std::function<void(bool)> recoveryDone;
    std::atomic<int> heartbeatChecks = 0;
    std::atomic<int> generated = 0;
    std::string bundleText = "=== Mirelane diagnostic export ===\nstatus: ok\n";
};

TEST_F(DetailsTest, AllowWithABoundHeartbeatWithinASecond) {
    heartbeat(200);  // stale until the filter reports in
    start();
    onMain([](VM& m) { m.details().startFilterRecovery(); });
    EXPECT_EQ(recoverySources, std::vector<std::string>{"details_fix"});
    VM::State s = vmState();
    EXPECT_TRUE(s.filterRecoverInProgress);
    ProtectionsCard::RepairPanel panel;
    onMain([&](VM& m) { panel = m.details().repairPanel(); });
    EXPECT_EQ(panel.message, ProtectionsCard::kRepairWaiting);
    EXPECT_FALSE(panel.buttonEnabled);

    answerRecovery(true);
    const auto started = app.clock.monotonicNow();
    ASSERT_TRUE(app.sleep.runNext());
    ASSERT_TRUE(app.sleep.runNext());
    EXPECT_TRUE(vmState().filterRecoverInProgress);  // still waiting after 1 s
    heartbeat(0);
    ASSERT_TRUE(app.sleep.runNext());
    app.settle();
    s = vmState();
    EXPECT_FALSE(s.filterRecoverInProgress);
    EXPECT_FALSE(s.filterRecoverDenied);
    EXPECT_EQ(app.clock.monotonicNow() - started, 1500ms);
    EXPECT_EQ(recoveryLog(), (std::vector<std::string>{"details: filter recovery dialog accepted=true",
                                                       "details: filter recovery — Allow accepted; bound=true"}));
    EXPECT_TRUE(app.sleep.pendingDelays().empty());
}

TEST_F(DetailsTest, DontAllowShowsTheOrangeRefusalAtOnce) {
    heartbeat(0);
    start();
    onMain([](VM& m) { m.details().startFilterRecovery(); });
    answerRecovery(false);
    app.settle();
    const VM::State s = vmState();
    EXPECT_FALSE(s.filterRecoverInProgress);
    EXPECT_TRUE(s.filterRecoverDenied);
    EXPECT_EQ(heartbeatChecks.load(), 0);
    EXPECT_TRUE(app.sleep.pendingDelays().empty());
    EXPECT_EQ(recoveryLog(), std::vector<std::string>{"details: filter recovery dialog accepted=false"});
    ProtectionsCard::RepairPanel panel;
    onMain([&](VM& m) { panel = m.details().repairPanel(); });
    EXPECT_EQ(panel.message, ProtectionsCard::kRepairDenied);
    EXPECT_EQ(panel.messageColour, ProtectionsCard::Colour::orange);
    EXPECT_TRUE(panel.buttonEnabled);
    EXPECT_EQ(panel.buttonText, "Re-enable web filtering");
}

TEST_F(DetailsTest, AStaleHeartbeatWaitsTwentyFourChecksThenGoesIdle) {
    heartbeat(120);
    start();
    onMain([](VM& m) { m.details().startFilterRecovery(); });
    answerRecovery(true);
    const auto started = app.clock.monotonicNow();
    int sleeps = 0;
    while (vmState().filterRecoverInProgress && sleeps < 30) {
        ASSERT_TRUE(app.sleep.runNext());
        ++sleeps;
    }
    app.settle();
    EXPECT_EQ(sleeps, 24);
    // 24 checks in the wait and the one of the closing log line.
    EXPECT_EQ(heartbeatChecks.load(), 25);
    EXPECT_EQ(app.clock.monotonicNow() - started, 12s);
    const VM::State s = vmState();
    EXPECT_FALSE(s.filterRecoverInProgress);
    EXPECT_FALSE(s.filterRecoverDenied);
    EXPECT_EQ(recoveryLog(), (std::vector<std::string>{"details: filter recovery dialog accepted=true",
                                                       "details: filter recovery — Allow accepted; bound=false"}));
}

TEST_F(DetailsTest, ALaterConfirmedBindClearsTheRefusal) {
    start();
    onMain([](VM& m) {
        SystemExtensionManager::Published p;
        p.approvalStates[kSiftwallIdentifier] = ExtensionApprovalState::activationFailed;
        m.setExtensionPublished(p);
        m.details().startFilterRecovery();
    });
    answerRecovery(false);
    ASSERT_TRUE(vmState().filterRecoverDenied);
    // Still unbound: the refusal stays.
    onMain([](VM& m) {
        auto p = m.extensionPublished();
        p.approvalStates[kSiftwallIdentifier] = ExtensionApprovalState::applying;
        m.setExtensionPublished(p);
    });
    EXPECT_TRUE(vmState().filterRecoverDenied);
    // Bound by another route (the extension card's Retry).
    onMain([](VM& m) {
        auto p = m.extensionPublished();
        p.approvalStates[kSiftwallIdentifier] = ExtensionApprovalState::upToDate;
        p.filterBound = true;
        m.setExtensionPublished(p);
    });
    EXPECT_FALSE(vmState().filterRecoverDenied);
    bool bound = false;
    onMain([&](VM& m) { bound = m.details().filterConfirmedBound(); });
    EXPECT_TRUE(bound);
    // A change to unbound does not bring the refusal back.
    onMain([](VM& m) { m.setExtensionPublished({}); });
    EXPECT_FALSE(vmState().filterRecoverDenied);
}

TEST_F(DetailsTest, RetryBrowserLockdownAsksOncePerClickAndTellsTheDaemon) {
    start();
    // Allowed: the prompt, then the retry with the token.
    onMain([](VM& m) { m.details().confirmAndRetryBrowserLockdown(); });
    ASSERT_TRUE(testing::waitUntil([&] { return !sent("/setup").empty(); }));
    ASSERT_TRUE(testing::waitUntil([&] {
        bool retrying = true;
        app.queue.sync([&] { retrying = state->fields().browserLockdownRetrying; });
        return !retrying;
    }));
    ASSERT_EQ(app.prompt.requests().size(), 1u);
    EXPECT_EQ(app.prompt.requests()[0].prompt, D::kRetryLockdownPrompt);
    EXPECT_TRUE(sent("/auth-challenge?session=true").empty());
    const auto setup = sent("/setup");
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(json::parse(*setup[0].body, nullptr, false).value("action", ""), "retryBrowserLockdown");
    EXPECT_TRUE(setup[0].adminAuth && !setup[0].adminAuth->empty());

    // Cancelled: nothing sent, no error.
    app.prompt.setOutcome({SimAdminPrompt::Outcome::cancel, ""});
    onMain([](VM& m) { m.details().confirmAndRetryBrowserLockdown(); });
    ASSERT_TRUE(testing::waitUntil([&] { return app.prompt.requests().size() == 2; }));
    app.settle();
    app.settle();
    EXPECT_EQ(sent("/setup").size(), 1u);
    EXPECT_FALSE(state->fields().daemonError);

    // Failing prompt: its text becomes the window's error.
    app.prompt.setOutcome({SimAdminPrompt::Outcome::fail, "wrong password"});
    onMain([](VM& m) { m.details().confirmAndRetryBrowserLockdown(); });
    ASSERT_TRUE(testing::waitUntil([&] { return state->fields().daemonError.has_value(); }));
    EXPECT_EQ(*state->fields().daemonError, "Daemon error (403): wrong password");
    EXPECT_EQ(sent("/setup").size(), 1u);

    // A refused retry keeps the daemon's reason for the row.
    app.prompt.setOutcome({SimAdminPrompt::Outcome::allow, ""});
    setupReply = R"({"success":false,"error":"chrome policy folder is read-only"})";
    onMain([](VM& m) { m.details().confirmAndRetryBrowserLockdown(); });
    ASSERT_TRUE(testing::waitUntil([&] { return state->fields().browserLockdownError.has_value(); }));
    ProtectionsCard::Card card;
    onMain([&](VM& m) { card = m.details().card(); });
    EXPECT_EQ(card.rows[4].status, "chrome policy folder is read-only");
    EXPECT_EQ(card.rows[4].mark, ProtectionsCard::Mark::retryButton);
}

TEST_F(DetailsTest, GrantOpensFullDiskAccessAndCopyTakesTheWholeID) {
    start();
    onMain([](VM& m) {
        m.details().openFullDiskAccessSettings();
        m.details().copyDiagnosticID("0123456789abcdef0123456789abcdef");
    });
    EXPECT_EQ(workspace.urls,
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
    EXPECT_EQ(clipboard.texts, std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
}

// The exec guard runs but cannot watch everything: its state file says so and
// the App Launch Blocking row carries it as an attention line.
TEST_F(DetailsTest, TheExecGuardsDegradedReportShowsOnItsRow) {
    start();
    app.queue.sync([&] {
        state->update({AppState::Field::hasLoadedDaemonState, AppState::Field::daemonReachable,
                       AppState::Field::isAppLaunchBlockingActive},
                      [](AppState::Fields& f) {
                          f.hasLoadedDaemonState = true;
                          f.daemonReachable = true;
                          f.isAppLaunchBlockingActive = true;
                      });
    });
    const auto ts = std::to_string(static_cast<std::int64_t>(toUnixSeconds(app.clock.now())) - 3);
    testing::overwriteFile(Paths::appSupport() / "es-state.json",
                           R"({"appBlockingDegraded":["user namespaces"],"build":"1.0.1/421","ts":)" + ts + "}");
    ProtectionsCard::Card card;
    onMain([&](VM& m) { card = m.details().card(); });
    EXPECT_EQ(card.rows[5].title, "App Launch Blocking");
    EXPECT_EQ(card.rows[5].status, "Degraded \u2014 can't watch: user namespaces");
    EXPECT_TRUE(card.rows[5].statusWarning);
    // Once the guard no longer reports it, the row is active again.
    testing::overwriteFile(Paths::appSupport() / "es-state.json", R"({"build":"1.0.1/421","ts":)" + ts + "}");
    onMain([&](VM& m) { card = m.details().card(); });
    EXPECT_FALSE(card.rows[5].statusWarning);
}

TEST_F(DetailsTest, RowTapsSelectClearAndMove) {
    start();
    auto selected = [&] {
        std::optional<C> value;
        app.queue.sync([&] { value = state->fields().selectedCategoryFilter; });
        return value;
    };
    onMain([](VM& m) { m.details().toggleCategoryFilter(C::familyDNS, false); });
    EXPECT_EQ(selected(), C::familyDNS);
    ProtectionsCard::Card card;
    onMain([&](VM& m) { card = m.details().card(); });
    EXPECT_TRUE(card.clearFilterShown);
    EXPECT_TRUE(card.rows[2].selected);
    onMain([](VM& m) { m.details().toggleCategoryFilter(C::tamper, false); });
    EXPECT_EQ(selected(), C::tamper);
    onMain([](VM& m) { m.details().toggleCategoryFilter(C::tamper, true); });
    EXPECT_EQ(selected(), std::nullopt);
    onMain([](VM& m) { m.details().toggleCategoryFilter(C::safeSearch, false); });
    onMain([](VM& m) { m.details().toggleCategoryFilter(std::nullopt, false); });  // Competition Mode
    EXPECT_EQ(selected(), C::safeSearch);
    onMain([](VM& m) { m.details().clearCategoryFilter(); });
    EXPECT_EQ(selected(), std::nullopt);
}

TEST_F(DetailsTest, ExportWritesExactlyTheBundleAndReportsItsSize) {
    start();
    struct Case {
        std::size_t bytes;
        const char* kb;
    };
    for (const Case c : {Case{1023, "0 KB"}, Case{2048, "2 KB"}}) {
        bundleText = std::string(c.bytes - 1, 'd') + "\n";
        const auto file = root.path() / ("export-" + std::to_string(c.bytes) + ".log");
        testing::overwriteFile(file, "an older export that is replaced");
        script({{"savePanel", file.string()}, {"alertButton", "OK"}});
        std::filesystem::remove(simcontrol::logPath("dialogs"));
        onMain([](VM& m) { m.details().exportDiagnosticLog(); });
        ASSERT_TRUE(testing::waitUntil([&] { return !vmState().isExportingLogs && generated > 0; }))
            << readAll(simcontrol::logPath("dialogs"));
        EXPECT_EQ(readAll(file), bundleText);
        const auto lines = dialogLog();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("savePanel suggested=\"mirelane-diag-20260101T000000Z.log\""), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find("alert informational \"Diagnostic log saved\" \"" + file.filename().string() + " (" +
                                c.kb + ") — please send this file when reporting an issue.\" -> \"OK\""),
                  std::string::npos)
            << lines[1];
    }
    // "Reveal in Finder" shows the saved file.
    const auto file = root.path() / "revealed.log";
    script({{"savePanel", file.string()}, {"alertButton", "Reveal in Finder"}});
    onMain([](VM& m) { m.details().exportDiagnosticLog(); });
    ASSERT_TRUE(testing::waitUntil([&] { return !vmState().isExportingLogs && std::filesystem::exists(file); }));
    app.settle();
    EXPECT_NE(dialogLog().back().find("reveal \"" + file.string() + "\""), std::string::npos) << dialogLog().back();
}

TEST_F(DetailsTest, ACancelledPanelChangesNothing) {
    start();
    std::filesystem::remove(simcontrol::scriptPath("dialogs"));
    onMain([](VM& m) { m.details().exportDiagnosticLog(); });
    app.settle();
    EXPECT_FALSE(vmState().isExportingLogs);
    EXPECT_EQ(generated.load(), 0);
    const auto lines = dialogLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("-> cancel")) << lines[0];
}

TEST_F(DetailsTest, AFolderThatCannotBeWrittenGivesTheWarningWithTheFullPath) {
    start();
    std::vector<std::filesystem::path> targets{root.path() / "no-such-folder" / "x.log"};
    const auto readOnly = root.path() / "read-only";
    std::filesystem::create_directories(readOnly);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    if (::access(readOnly.c_str(), W_OK) == 0) {
        std::cout << "[ INFO ] running with the right to write into a read-only folder (root): "
                     "only the missing folder is tried\n";
    } else {
        targets.push_back(readOnly / "x.log");
    }
    for (const auto& target : targets) {
        std::filesystem::remove(simcontrol::logPath("dialogs"));
        script({{"savePanel", target.string()}});
        onMain([](VM& m) { m.details().exportDiagnosticLog(); });
        ASSERT_TRUE(testing::waitUntil([&] { return dialogLog().size() == 2; })) << target;
        app.settle();
        EXPECT_FALSE(vmState().isExportingLogs);
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_NE(dialogLog()[1].find("alert warning \"Couldn't save diagnostic log\" \"The export couldn't be "
                                      "written to " +
                                      target.string() + ". Check permissions and try a different folder.\""),
                  std::string::npos)
            << dialogLog()[1];
    }
    ::chmod(readOnly.c_str(), 0755);
}

}  // namespace
}  // namespace mirelane
