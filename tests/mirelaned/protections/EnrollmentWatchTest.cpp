#include <gtest/gtest.h>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "TeardownWorld.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;

namespace {

const ProfileToolOutput kEnrolled{0, "Enrolled via DEP: No\nMDM enrollment: Yes (User Approved)\n"};
const ProfileToolOutput kNotEnrolled{0, "Enrolled via DEP: No\nMDM enrollment: No\n"};

std::unique_ptr<EnrollmentWatch> watchFor(TeardownWorld& w) {
    auto watch = std::make_unique<EnrollmentWatch>(EnrollmentWatch::Dependencies{.state = *w.state,
                                                                                 .opLog = w.opLog,
                                                                                 .clock = w.clock,
                                                                                 .protections = w.protections,
                                                                                 .teardown = *w.teardown,
                                                                                 .processes = w.processes,
                                                                                 .services = w.services,
                                                                                 .console = w.console,
                                                                                 .inspector = &w.inspector,
                                                                                 .buildNumber = "421"});
    watch->resetProcessLifetime();
    return watch;
}

// Profiles cannot be listed at all.
void failScans(TeardownWorld& w) {
    std::filesystem::remove_all(Paths::configurationProfileStore());
    w.profiles.setShowConfiguration(std::unexpected(std::string("No such file or directory")));
}

class EnrollmentWatchTest : public ::testing::Test {
protected:
    void SetUp() override { w.opLog.drainAll(); }
    std::unique_ptr<EnrollmentWatch> makeWatch() { return watchFor(w); }
    void failScans() { ::failScans(w); }
    void enrollment(std::expected<ProfileToolOutput, std::string> answer) { w.profiles.setEnrollment(std::move(answer)); }

    TeardownWorld w;
};

}  // namespace

TEST_F(EnrollmentWatchTest, TheFirstTickIsATransitionAndAnUndeterminedStatusLogsEverySixthTick) {
    auto watch = makeWatch();
    ASSERT_TRUE(files::makeDirectories(Paths::configurationProfileStore()).has_value());
    watch->enrollmentWatchTick();
    EXPECT_EQ(w.diags("enrollment-watch:"),
              (std::vector<std::string>{"enrollment-watch: tick #1 cli=nil cli_ms=0.0 inspector=false inspector_ms=0.0 "
                                        "wasEnrolled=false TRANSITION"}));

    failScans();
    auto quiet = makeWatch();
    std::vector<std::string> lines;
    for (int tick = 1; tick <= 13; ++tick) {
        quiet->enrollmentWatchTick();
        for (auto& l : w.diags("enrollment-watch:")) lines.push_back(std::move(l));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "enrollment-watch: tick #6 cli=nil cli_ms=0.0 inspector=nil inspector_ms=0.0 wasEnrolled=false",
                         "enrollment-watch: tick #12 cli=nil cli_ms=0.0 inspector=nil inspector_ms=0.0 wasEnrolled=false"}));
    EXPECT_FALSE(w.field(&DaemonState::Fields::wasEnrolled));
    EXPECT_TRUE(w.diags("uninstall:").empty());
}

TEST(EnrollmentWatch, AnObservedUnenrollmentUninstallsUnlessTheSetupProfileIsStillThere) {
    struct Case {
        const char* name;
        bool profilePresent;
        bool scanFails;
        bool uninstalls;
        std::string confirmation;  // the watch's last line
    };
    const std::vector<Case> cases = {
        {"profile still installed", true, false, false,
         "enrollment-watch: CLI=No but inspector=true — vetoing uninstall (transient profiles-status glitch)"},
        {"profile gone", false, false, true,
         "enrollment-watch: confirmed unenrolled (CLI=No, inspector=false, tick-start wasEnrolled=true) — "
         "self-uninstalling"},
        {"scan fails", false, true, true,
         "enrollment-watch: confirmed unenrolled (CLI=No, inspector=nil, tick-start wasEnrolled=true) — "
         "self-uninstalling"},
    };
    for (const auto& c : cases) {
        TeardownWorld w;
        if (c.profilePresent) w.install("local.mirelane.setup.device", true);
        else ASSERT_TRUE(files::makeDirectories(Paths::configurationProfileStore()).has_value());
        auto watch = watchFor(w);
        w.profiles.setEnrollment(kEnrolled);
        watch->enrollmentWatchTick();
        EXPECT_TRUE(w.field(&DaemonState::Fields::wasEnrolled)) << c.name;
        EXPECT_EQ(w.diags("enrollment-watch: wasEnrolled latched (MDM enrollment observed)").size(), 1u) << c.name;

        if (c.scanFails) failScans(w);
        w.profiles.setEnrollment(kNotEnrolled);
        watch->enrollmentWatchTick();
        EXPECT_FALSE(w.field(&DaemonState::Fields::wasEnrolled)) << c.name;
        const auto lines = w.diags();
        std::vector<std::string> watchLines, uninstallLines;
        for (const auto& l : lines) {
            if (l.starts_with("enrollment-watch:")) watchLines.push_back(l);
            if (l.starts_with("uninstall: starting")) uninstallLines.push_back(l);
        }
        ASSERT_GE(watchLines.size(), 2u) << c.name;
        EXPECT_EQ(watchLines[watchLines.size() - 2],
                  "enrollment-watch: wasEnrolled cleared on observed unenrolled (raw: Enrolled via DEP: No | MDM "
                  "enrollment: No)")
            << c.name;
        EXPECT_EQ(watchLines.back(), c.confirmation) << c.name;
        EXPECT_EQ(uninstallLines, c.uninstalls ? std::vector<std::string>{"uninstall: starting (MDM enrollment removed by admin)"}
                                               : std::vector<std::string>{})
            << c.name;

        // After a veto a further "no" does nothing until "yes" is seen again.
        watch->enrollmentWatchTick();
        for (const auto& l : w.diags()) EXPECT_FALSE(l.starts_with("uninstall: starting")) << c.name << l;
    }
}

TEST_F(EnrollmentWatchTest, AFailedTeardownIsRetriedAfterTwentySecondsDoubling) {
    w.state->update([](DaemonState::Fields& f) { f.isSetupComplete = true; });
    w.dns.setFailure("Wi-Fi", "** Error: cannot set");
    ASSERT_FALSE(w.teardown->runUninstall(std::nullopt, "app-initiated").success);
    w.opLog.drainAll();
    auto watch = makeWatch();

    std::vector<long long> retriedAt;  // seconds after the failure
    for (long long t = 5; t <= 200; t += 5) {
        w.clock.advance(5s);
        watch->enrollmentWatchTick();
        if (!w.diags("uninstall: starting (retry (uninstallRequested persisted))").empty()) retriedAt.push_back(t);
    }
    EXPECT_EQ(retriedAt, (std::vector<long long>{20, 60, 140}));
    EXPECT_TRUE(w.field(&DaemonState::Fields::uninstallRequested));

    // After a restart the first tick retries at once; success ends it.
    w.dns.setFailure("Wi-Fi", "");
    w.makeTeardown();
    auto restarted = makeWatch();
    restarted->enrollmentWatchTick();
    EXPECT_FALSE(w.field(&DaemonState::Fields::uninstallRequested));
    EXPECT_EQ(w.services.bootouts(), 0);
    EXPECT_EQ(w.scheduled.size(), 1u);
}

TEST_F(EnrollmentWatchTest, TheAppIsOpenedOncePerEnrollmentAndBuild) {
    auto watch = makeWatch();
    w.console.setOwner(SimConsoleSession::Owner{501, std::string("amy")});
    const std::string app = (Paths::applications() / "Mirelane.app").string();

    // Before setup only an enrolled Mac opens it.
    enrollment(kNotEnrolled);
    watch->autoOpenAppTick();
    EXPECT_TRUE(w.services.opens().empty());
    enrollment(kEnrolled);
    w.services.setOpenError("No such file or directory");
    watch->autoOpenAppTick();
    EXPECT_EQ(w.diags("app auto-open:"), (std::vector<std::string>{"app auto-open: open failed: No such file or directory"}));
    EXPECT_FALSE(w.field(&DaemonState::Fields::appOpenedForEnrollment));
    w.services.setOpenError(std::nullopt);
    watch->autoOpenAppTick();
    watch->autoOpenAppTick();
    EXPECT_EQ(w.services.opens(), (std::vector<SimServiceManager::Open>{{501, app}}));
    EXPECT_EQ(w.diags("app auto-open:"),
              (std::vector<std::string>{"app auto-open: opened Mirelane.app uid=501 build=421 (one-shot per enroll+build)"}));
    EXPECT_EQ(w.field(&DaemonState::Fields::lastOpenedBuild), "421");

    // A new build opens it once more; after setup enrollment does not matter;
    // a running app only sets the latch.
    w.state->update([](DaemonState::Fields& f) {
        f.lastOpenedBuild = "420";
        f.isSetupComplete = true;
    });
    enrollment(std::unexpected(std::string("No such file or directory")));
    w.processes.setNamed("Mirelane", {777});
    watch->autoOpenAppTick();
    EXPECT_EQ(w.services.opens().size(), 1u);
    EXPECT_EQ(w.field(&DaemonState::Fields::lastOpenedBuild), "421");
    EXPECT_TRUE(w.diags("app auto-open:").empty());

    // Not while uninstalling, nor without a console user.
    w.processes.setNamed("Mirelane", {});
    w.state->update([](DaemonState::Fields& f) {
        f.appOpenedForEnrollment = false;
        f.uninstallRequested = true;
    });
    watch->autoOpenAppTick();
    w.state->update([](DaemonState::Fields& f) { f.uninstallRequested = false; });
    w.console.setOwner(SimConsoleSession::Owner{0, std::string("root")});
    watch->autoOpenAppTick();
    EXPECT_EQ(w.services.opens().size(), 1u);
}
