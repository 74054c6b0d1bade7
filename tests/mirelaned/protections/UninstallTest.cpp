#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "TeardownWorld.h"
#include "support/ScriptedSystemctl.h"
#include "support/WaitUntil.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        w.state->update([](DaemonState::Fields& f) {
            f.isSetupComplete = true;
            f.wasEnrolled = true;
            f.appOpenedForEnrollment = true;
            f.deviceName = "Amy's Mac";
        });
        w.state->saveState();
        w.opLog.drainAll();
    }
    void plantProductFiles() {
        std::filesystem::create_directories(bundle() / "Contents/MacOS");
        writeFile(Paths::appSupport() / "filter-bind-epoch", "epoch\n");
        writeFile(Paths::appSupport() / "filter-state.json", "{}");
        writeFile(Paths::launchDaemons() / "local.mirelane.mac.daemon.plist", "<plist/>");
    }
    static std::filesystem::path bundle() { return Paths::applications() / "Mirelane.app"; }
    json readJSON(const std::filesystem::path& p) { return json::parse(fileContents(p), nullptr, false); }

    TeardownWorld w;
};

}  // namespace

TEST_F(UninstallTest, AnAppInitiatedTeardownRemovesEverythingAndBootsTheDaemonOutAfterwards) {
    w.install("local.mirelane.setup.device", /*enrollment=*/true);
    w.install("local.mirelane.policies.rules");
    plantProductFiles();
    w.processes.setNamed("Mirelane", {4242});
    ASSERT_TRUE(w.protections.setDNSServers("1.1.1.3", "1.0.0.3").has_value());

    const auto outcome = w.teardown->runUninstall(bundle().string(), "app-initiated");
    EXPECT_TRUE(outcome.success) << outcome.error.value_or("");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.bundleRemovalNote, "removed");

    const auto lines = w.diags("uninstall:");
    const std::vector<std::string> expectedStarts = {
        "uninstall: starting (app-initiated)",
        "uninstall: pre-removal mirelane_profile_ids=[",
        "uninstall: skipping CLI removal of MDM-managed profiles (cascade will handle): ",
        "uninstall: removed profile ",
        "uninstall: post-removal mirelane_profile_ids=[] (after 0 cascade poll(s))",
        "uninstall: DNS reverted",
        "uninstall: Chrome prefs cleared",
        "uninstall: policies cleared",
        "uninstall: killall sent",
        "uninstall: app-initiated — leaving GUI alive to render summary",
        "uninstall: filter bind-epoch + state cleared",
        "uninstall: teardown proceeding (uninstallRequested committed)",
        "uninstall: plist removed",
        "uninstall: bundle removed at ",
        "uninstall: identity preserved, setup+latches cleared (instant re-enroll, wizard re-approval)",
        "uninstall: success, scheduling bootout",
    };
    ASSERT_EQ(lines.size(), expectedStarts.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expectedStarts[i])) << lines[i];

    // Nothing of the product is left enforcing.
    EXPECT_TRUE(w.inspector.installedProfileIdentifiers().value().empty());
    const auto services = w.dns.services();
    ASSERT_TRUE(services.has_value());
    for (const auto& service : *services) EXPECT_TRUE(w.dns.currentServers(service).value().empty()) << service;
    EXPECT_EQ(readJSON(Paths::appSupport() / "policy.json")["dormantMode"], true);
    EXPECT_EQ(readJSON(Paths::appSupport() / "es_policy.json")["dormantMode"], true);
    EXPECT_FALSE(w.protections.readChromeManagedPrefs());
    for (const char* gone : {"filter-bind-epoch", "filter-state.json"})
        EXPECT_FALSE(std::filesystem::exists(Paths::appSupport() / gone)) << gone;
    EXPECT_FALSE(std::filesystem::exists(Paths::launchDaemons() / "local.mirelane.mac.daemon.plist"));
    EXPECT_FALSE(std::filesystem::exists(bundle()));
    EXPECT_EQ(w.processes.killalls(),
              (std::vector<std::string>{"local.mirelane.mac.Execwarden", "local.mirelane.mac.Siftwall"}));
    EXPECT_TRUE(w.processes.signals().empty()) << "the app asked: it stays to show its summary";

    // Setup and latches cleared and saved, the identity kept.
    for (auto member : {&DaemonState::Fields::uninstallRequested, &DaemonState::Fields::wasEnrolled,
                        &DaemonState::Fields::appOpenedForEnrollment, &DaemonState::Fields::isSetupComplete})
        EXPECT_FALSE(w.field(member));
    const auto saved = readJSON(Paths::appSupport() / "daemon-state.json");
    EXPECT_EQ(saved["isSetupComplete"], false);
    EXPECT_EQ(saved["uninstallRequested"], false);
    EXPECT_EQ(saved["deviceName"], "Amy's Mac");

    // The bootout waits half a second after the reply.
    ASSERT_EQ(w.scheduled, (std::vector<std::chrono::milliseconds>{500ms}));
    EXPECT_EQ(w.services.bootouts(), 0);
    w.pending[0]();
    EXPECT_EQ(w.services.bootouts(), 1);
    // Once done, the teardown is not run again in this process.
    const auto again = w.teardown->runUninstall(bundle().string(), "app-initiated");
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.error, std::nullopt);
    EXPECT_EQ(again.bundleRemovalNote, std::nullopt);
    EXPECT_EQ(w.scheduled.size(), 1u) << "no second bootout";
    EXPECT_EQ(w.diags("uninstall:"),
              (std::vector<std::string>{"uninstall: already in progress — skipping duplicate trigger (app-initiated)"}));
}

TEST_F(UninstallTest, FailuresAreCollectedInOrderAndLeaveTheUninstallToBeRetried) {
    w.dns.setFailure("Wi-Fi", "** Error: cannot set");
    // The policy files cannot be replaced: a folder stands where one goes.
    std::filesystem::create_directories(Paths::appSupport() / "es_policy.json" / "x");

    const auto outcome = w.teardown->runUninstall(std::nullopt, "app-initiated");
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->starts_with("DNS: ")) << *outcome.error;
    EXPECT_NE(outcome.error->find("; Policy: "), std::string::npos) << *outcome.error;
    EXPECT_EQ(outcome.bundleRemovalNote, std::nullopt);
    EXPECT_TRUE(w.field(&DaemonState::Fields::uninstallRequested));
    EXPECT_TRUE(w.field(&DaemonState::Fields::isSetupComplete));
    EXPECT_TRUE(w.scheduled.empty()) << "no bootout after a failure";
    const auto errorsLine = w.diags("uninstall: returning errors: ");
    ASSERT_EQ(errorsLine.size(), 1u);
    EXPECT_TRUE(errorsLine[0].starts_with("uninstall: returning errors: [\"DNS: ")) << errorsLine[0];
    EXPECT_NE(w.teardown->lastFailureTime(), std::nullopt);

    // A failed teardown can run again, and succeeds once the cause is gone.
    w.dns.setFailure("Wi-Fi", "");
    std::filesystem::remove_all(Paths::appSupport() / "es_policy.json");
    EXPECT_TRUE(w.teardown->runUninstall(std::nullopt, "retry (uninstallRequested persisted)").success);
    EXPECT_FALSE(w.field(&DaemonState::Fields::uninstallRequested));
}

TEST_F(UninstallTest, AProfileScanThatFailsIsLoggedAndTheTeardownGoesOn) {
    struct Case {
        const char* name;
        bool inspector;
    };
    for (const Case c : {Case{"tool cannot list", true}, Case{"no inspector", false}}) {
        w.withInspector = c.inspector;
        w.makeTeardown();
        w.sleeps = 0;
        std::filesystem::remove_all(Paths::configurationProfileStore());
        w.profiles.setShowConfiguration(std::unexpected(std::string("No such file or directory")));
        w.state->update([](DaemonState::Fields& f) { f.uninstallRequested = false; });
        const auto outcome = w.teardown->runUninstall(std::nullopt, "app-initiated");
        EXPECT_TRUE(outcome.success) << c.name << ": " << outcome.error.value_or("");
        EXPECT_EQ(outcome.error, std::nullopt) << c.name;
        EXPECT_EQ(w.sleeps, 0) << c.name << ": no cascade wait without a listing";
        EXPECT_EQ(w.diags("uninstall: profile scan failed (non-fatal): ").size(), 1u)
            << c.name;
        EXPECT_FALSE(w.field(&DaemonState::Fields::uninstallRequested)) << c.name << ": nothing left to retry";
    }
}

TEST_F(UninstallTest, AFailedRemovalIsStillAnError) {
    w.install("local.mirelane.setup.device", /*enrollment=*/true);
    w.profiles.setRemoveAnswer(std::expected<ProfileToolOutput, std::string>(ProfileToolOutput{1, "profiles: busy"}));
    const auto outcome = w.teardown->runUninstall(std::nullopt, "app-initiated");
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.error.value_or("").starts_with("Profile local.mirelane.setup.device: "))
        << outcome.error.value_or("");
    EXPECT_TRUE(w.field(&DaemonState::Fields::uninstallRequested)) << "retried later";
}

TEST_F(UninstallTest, TheCascadeIsAwaitedFifteenSecondsAndWebFilterProfilesAreRemovedAfterIt) {
    // Only a policies profile: nothing removes it.
    w.install("local.mirelane.policies.rules");
    const auto outcome = w.teardown->runUninstall(std::nullopt, "app-initiated");
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error, "Profiles still present after uninstall: local.mirelane.policies.rules");
    EXPECT_EQ(w.sleeps, 30);
    const auto lines = w.diags("uninstall: ");
    std::vector<std::string> polls;
    for (const auto& l : lines)
        if (l.starts_with("uninstall: awaiting profile cascade (poll #")) polls.push_back(l.substr(43, l.find(',') - 43));
    EXPECT_EQ(polls, (std::vector<std::string>{"1", "4", "8", "12", "16", "20", "24", "28"}));
    bool post = false;
    for (const auto& l : lines) post = post || l == "uninstall: post-removal mirelane_profile_ids=[local.mirelane.policies.rules] (after 30 cascade poll(s))";
    EXPECT_TRUE(post);

    // A web-filter profile is not the cascade's: no wait, removed after it.
    std::filesystem::remove_all(Paths::configurationProfileStore());
    w.install("local.mirelane.webfilter.safe");
    w.sleeps = 0;
    const auto second = w.teardown->runUninstall(std::nullopt, "app-initiated");
    EXPECT_TRUE(second.success) << second.error.value_or("");
    EXPECT_EQ(w.sleeps, 0);
    EXPECT_TRUE(w.inspector.installedProfileIdentifiers().value().empty());
}

TEST_F(UninstallTest, ATeardownNotAskedByTheAppQuitsIt) {
    w.processes.setNamed("Mirelane", {4242, 4243});
    w.clock.set(fromUnixSeconds(1767225600.25));
    const auto outcome = w.teardown->runUninstall(std::nullopt, "MDM enrollment removed by admin");
    EXPECT_TRUE(outcome.success) << outcome.error.value_or("");
    EXPECT_EQ(w.processes.signals(), (std::vector<std::pair<pid_t, int>>{{4242, SIGTERM}, {4243, SIGTERM}}));
    const auto pre = w.diags("uninstall: pkill");
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0], "uninstall: pkill_pre_ts=1767225600.250 pre_pids=[4242,4243] — about to fire pkill -x Mirelane "
                      "(reason=MDM enrollment removed by admin)");
    EXPECT_EQ(pre[1], "uninstall: pkill_post_ts=1767225600.250 elapsed_ms=0.0 pkill_exit=0 post_pids=[] "
                      "reason=MDM enrollment removed by admin");
}

TEST_F(UninstallTest, OnlyTheProductsBundleInApplicationsIsRemoved) {
    std::filesystem::create_directories(bundle());
    const auto other = Paths::under("/Users/amy/Mirelane.app");
    std::filesystem::create_directories(other);
    const std::string sneaky = (Paths::applications() / ".." / "Users/amy/Mirelane.app").string();
    const auto outcome = w.teardown->runUninstall(sneaky, "app-initiated");
    EXPECT_EQ(outcome.bundleRemovalNote, "skipped:not in /Applications");
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(bundle()));
    EXPECT_EQ(w.diags("uninstall: bundle removal skipped").size(), 1u);
}

// An installed Linux system: the programs are the package's units, which
// the teardown stops and disables; the package's own files (the daemon's
// unit, the bundle) stay for the package manager, and the note names its
// command.
TEST_F(UninstallTest, OnLinuxEveryUnitIsStoppedAndDisabledAndTheNoteNamesThePackageRemoval) {
    ScriptedSystemctl systemctl;
    for (const char* unit : {"mirelaned.service", "siftwall.service", "execwarden.service"}) {
        systemctl.setUnit(unit, "enabled", "active");
    }
    LinuxServiceManager systemd(ProcessRunner::shared(), {}, systemctl.path());
    w.servicesInUse = &systemd;
    w.makeTeardown();
    plantProductFiles();

    const auto outcome = w.teardown->runUninstall(bundle().string(), "app-initiated");
    EXPECT_TRUE(outcome.success) << outcome.error.value_or("");
    EXPECT_EQ(outcome.bundleRemovalNote,
              "skipped:installed by the package; remove it with: sudo apt-get remove mirelane");
    EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"disable --now siftwall.service execwarden.service",
                                                           "disable mirelaned.service"}));
    EXPECT_TRUE(std::filesystem::exists(bundle()));
    EXPECT_TRUE(std::filesystem::exists(Paths::daemonJob()));
    EXPECT_EQ(w.diags("uninstall: services stopped and disabled").size(), 1u);
    // The daemon's stop is the bootout, after the reply.
    ASSERT_EQ(w.pending.size(), 1u);
    w.pending[0]();
    EXPECT_EQ(systemctl.calls().back(), "stop --no-block mirelaned.service");

    // A unit systemd would not disable is an error; the teardown is retried.
    UninstallTest::SetUp();
    ScriptedSystemctl refusing;
    refusing.failWith("disable", "Failed to disable unit: Access denied");
    LinuxServiceManager refused(ProcessRunner::shared(), {}, refusing.path());
    w.servicesInUse = &refused;
    w.makeTeardown();
    const auto failed = w.teardown->runUninstall(bundle().string(), "app-initiated");
    EXPECT_FALSE(failed.success);
    EXPECT_NE(failed.error.value_or("").find("Services: siftwall.service, execwarden.service: Failed to disable unit"),
              std::string::npos)
        << failed.error.value_or("");
}

TEST_F(UninstallTest, TwoRequestsAtOnceRunOneTeardownAndBothGetItsResult) {
    // A policies profile that never goes keeps the first teardown in its
    // cascade wait until the second request has arrived.
    w.install("local.mirelane.policies.rules");
    std::optional<UninstallOutcome> second;
    std::thread secondCaller;
    bool started = false;
    auto firstSleep = [&](std::chrono::milliseconds pause) {
        if (!started) {
            started = true;
            secondCaller = std::thread([&] { second = w.teardown->runUninstall(std::nullopt, "app-initiated"); });
            waitUntil([&] {
                for (const auto& l : w.opLog.recentLines())
                    if (l.find("skipping duplicate trigger") != std::string::npos) return true;
                return false;
            });
        }
        w.clock.advance(pause);
    };
    w.teardown = std::make_unique<UninstallTeardown>(UninstallTeardown::Dependencies{
        .state = *w.state, .opLog = w.opLog, .protections = w.protections, .processes = w.processes,
        .services = w.services, .clock = w.clock, .inspector = &w.inspector, .sleep = firstSleep, .drainOpLog = {},
        .runAfter = [](std::chrono::milliseconds, std::function<void()>) {}});
    const auto first = w.teardown->runUninstall(std::nullopt, "retry (uninstallRequested persisted)");
    secondCaller.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(first.success);
    EXPECT_EQ(second->success, first.success);
    EXPECT_EQ(second->error, first.error);
    EXPECT_EQ(w.diags("uninstall: starting").size(), 1u);
}
