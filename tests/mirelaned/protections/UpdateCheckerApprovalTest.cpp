// The alert to the parents when the running system extensions stay behind
// what a release expects: delayed, throttled, cancelled and suppressed.
#include "mirelaned/protections/UpdateChecker.h"

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/PythonCrossCheck.h"
#include "MirelanePlatform/base/Paths.h"
#include "SysextTestSupport.h"
#include "mirelaned/channel/ChannelTestSupport.h"
#include "mirelaned/protections/SysextProbe.h"
#include "mirelaned/protections/SysextVersions.h"
#include "support/DrivenSleepClock.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Map = std::map<std::string, std::string>;

// Seconds since 2001-01-01 00:00 UTC.
double referenceSeconds(Date d) { return toUnixSeconds(d) - 978'307'200.0; }

AvailableUpdate manifest(const std::string& build, std::optional<Map> functional, std::optional<Map> sysextBuilds = {}) {
    AvailableUpdate m;
    m.version = "1.0.2";
    m.build = build;
    m.functionalVersions = std::move(functional);
    m.sysextBuilds = std::move(sysextBuilds);
    m.url = "https://mirelane.app/downloads/Mirelane-" + build + ".pkg";
    m.sha256 = std::string(64, 'a');
    m.sizeBytes = 1;
    return m;
}

struct AlertWorld {
    testing::ChannelWorld w;
    testing::DrivenSleepClock sleep{w.clock};
    testing::ScriptedExtensions extensions;
    SysextProbe probe{extensions, {}};
    SysextVersions versions{SysextVersions::Dependencies{.extensions = extensions, .probe = probe, .opLog = w.opLog.get()}};
    KeyPair amy = KeyPair::generate();
    std::unique_ptr<UpdateChecker> checker;

    explicit AlertWorld(std::string manifestURL = "https://mirelane.app/downloads/latest.json") {
        w.state->update([&](DaemonState::Fields& f) {
            f.pairedParents.push_back(DaemonParentInfo{amy.publicKeyBase64(), {}, {}});
            f.familyParents = {amy.publicKeyBase64()};
        });
        w.makeSender().setQueuePair(testing::queuePair("q-amy"), amy.publicKeyBase64());
        checker = std::make_unique<UpdateChecker>(
            *w.state, UpdateChecker::Options{.manifestURL = std::move(manifestURL),
                                             .fetchTimeout = 2000ms,
                                             .versions = &versions,
                                             .reportSender = w.sender.get(),
                                             .clock = &w.clock,
                                             .sleepClock = &sleep,
                                             .opLog = w.opLog.get()});
    }
    ~AlertWorld() { checker.reset(); }

    std::size_t count(const std::string& line) {
        const auto all = w.diags();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    std::size_t diagCount() { return w.diags().size(); }
    std::vector<std::chrono::nanoseconds> pending() { return sleep.pendingDelays(); }
    // Runs the pending alert and waits for its report.
    void fire() {
        ASSERT_TRUE(sleep.runNext(1s));
        checker->waitForAlertReports();
    }
    static void runningBuild(const char* stateFile, const std::string& build) {
        testing::writeFile(Paths::appSupport() / stateFile, R"({"build":"1.0.1/)" + build + "\"}");
    }
    // The alert the parent opens from the relay's last send, as
    // (currentVersion, newVersion).
    std::optional<std::pair<std::optional<std::string>, std::string>> openedAlert() {
        const auto requests = w.relay.requests();
        if (requests.empty()) return std::nullopt;
        const auto body = nlohmann::json::parse(requests.back().body, nullptr, false);
        if (!body.is_object() || !body.contains("ciphertext")) return std::nullopt;
        const auto plaintext = testing::parentOpens(amy, w.deviceKey().publicKeyBase64(), body["ciphertext"]);
        if (!plaintext) return std::nullopt;
        auto report = wireJSONDecoder().decode<MLReport>(*plaintext);
        if (!report || report->type != MLReport::ReportType::sysextApprovalNeeded) return std::nullopt;
        const auto* alert = report->data.get<SysextApprovalAlert>();
        if (!alert) return std::nullopt;
        return std::pair{alert->currentVersion, alert->newVersion};
    }
};

const std::string kNeeded = "sysext approval needed (functional): running=";

TEST(UpdateCheckerApproval, FunctionalMismatchIsThrottledForAnHourThenFiresTheSealedReport) {
    if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    AlertWorld a;
    AlertWorld::runningBuild("es-state.json", "421");
    a.versions.mergeRunningFunctionalVersions({{"Execwarden", "old-es"}});
    const auto release = manifest("422", Map{{"Siftwall", "fv-new-siftwall-0123456789"}, {"Execwarden", "new-es"}});
    const Date t0 = a.w.clock.now();
    a.checker->evaluateSysextApproval(release);
    EXPECT_EQ(a.count(kNeeded + R"(["Execwarden": "old-es"] bundled=["Execwarden": "new-es", "Siftwall": "fv-new-siftw"])"
                                " \u2014 will alert in 120s if still mismatched"),
              1u);
    const auto throttle = nlohmann::json::parse(testing::fileContents(UpdateChecker::alertThrottlePath()), nullptr, false);
    ASSERT_TRUE(throttle.is_object());
    EXPECT_EQ(throttle["build"], "Execwarden:new-es,Siftwall:fv-new-siftw");
    ASSERT_TRUE(throttle["at"].is_number_float());
    EXPECT_DOUBLE_EQ(throttle["at"].get<double>(), referenceSeconds(t0));
    EXPECT_EQ(a.pending(), std::vector<std::chrono::nanoseconds>{120s});

    // The same mismatch a minute later: nothing logged, the alert kept as due.
    a.w.clock.advance(60s);
    const auto lines = a.diagCount();
    a.checker->evaluateSysextApproval(release);
    EXPECT_EQ(a.diagCount(), lines);
    EXPECT_EQ(a.pending(), std::vector<std::chrono::nanoseconds>{60s});

    a.fire();
    EXPECT_TRUE(std::filesystem::exists(SysextVersions::confirmedFlagPath()));
    EXPECT_EQ(a.count("sysext approval alert firing (delayed): 421 \u2192 422 \u2014 still mismatched after 120s"), 1u);
    EXPECT_EQ(a.count("sendSysextApprovalNeeded sent: 421 \u2192 422"), 1u);
    EXPECT_EQ(a.openedAlert(), (std::pair<std::optional<std::string>, std::string>{"421", "422"}));

    // Still within the hour of the throttle: quiet. At the hour: alerted again.
    a.w.clock.set(t0 + 3599s);
    a.checker->evaluateSysextApproval(release);
    EXPECT_TRUE(a.pending().empty());
    a.w.clock.set(t0 + 3600s);
    a.checker->evaluateSysextApproval(release);
    EXPECT_EQ(a.pending(), std::vector<std::chrono::nanoseconds>{120s});
    EXPECT_EQ(a.count(kNeeded + R"(["Execwarden": "old-es"] bundled=["Execwarden": "new-es", "Siftwall": "fv-new-siftw"])"
                                " \u2014 will alert in 120s if still mismatched"),
              2u);
}

TEST(UpdateCheckerApproval, ANewMismatchReplacesThePendingAlertAndAMatchCancelsIt) {
    AlertWorld a;
    a.checker->evaluateSysextApproval(manifest("422", Map{{"Siftwall", "v1"}}));
    a.w.clock.advance(30s);
    a.checker->evaluateSysextApproval(manifest("423", Map{{"Siftwall", "v2"}}));
    EXPECT_EQ(a.pending(), std::vector<std::chrono::nanoseconds>{120s}) << "one alert, due afresh";
    EXPECT_EQ(a.count(kNeeded + "[:] bundled=[\"Siftwall\": \"v2\"] \u2014 will alert in 120s if still mismatched"), 1u);
    for (const auto& line : a.w.diags()) EXPECT_EQ(line.find("cancelled"), std::string::npos) << line;

    SysextVersions::setSysextApprovalConfirmedFlag(true);
    a.versions.mergeRunningFunctionalVersions({{"Siftwall", "v2"}, {"Execwarden", "other"}});
    a.checker->evaluateSysextApproval(manifest("423", Map{{"Siftwall", "v2"}}));
    EXPECT_EQ(a.count("sysext approval alert cancelled: closures match"), 1u);
    EXPECT_TRUE(a.pending().empty());
    EXPECT_FALSE(std::filesystem::exists(UpdateChecker::alertThrottlePath()));
    EXPECT_FALSE(std::filesystem::exists(SysextVersions::confirmedFlagPath()));
    // Nothing pending: a second match logs nothing.
    a.checker->evaluateSysextApproval(manifest("423", Map{{"Siftwall", "v2"}}));
    EXPECT_EQ(a.count("sysext approval alert cancelled: closures match"), 1u);
    EXPECT_EQ(a.w.relay.requestCount(), 0u);
}

TEST(UpdateCheckerApproval, ExtensionsCatchingUpWithinTheDelaySuppressTheAlert) {
    AlertWorld a;
    a.checker->evaluateSysextApproval(manifest("422", Map{{"Siftwall", "fv-0123456789abcdef"}}));
    a.w.clock.advance(100s);
    a.versions.mergeRunningFunctionalVersions({{"Siftwall", "fv-0123456789abcdef"}});
    a.fire();
    EXPECT_EQ(a.count("sysext approval alert suppressed at fire time \u2014 silent install won (running matches "
                      "[\"Siftwall\": \"fv-012345678\"])"),
              1u);
    EXPECT_FALSE(std::filesystem::exists(SysextVersions::confirmedFlagPath()));
    EXPECT_FALSE(std::filesystem::exists(UpdateChecker::alertThrottlePath()));
    EXPECT_EQ(a.w.relay.requestCount(), 0u);
    // The alert that ran stays stored: a later match still says it cancelled.
    a.checker->evaluateSysextApproval(manifest("422", Map{{"Siftwall", "fv-0123456789abcdef"}}));
    EXPECT_EQ(a.count("sysext approval alert cancelled: closures match"), 1u);
}

TEST(UpdateCheckerApproval, WithoutARunningBuildTheAlertShowsAQuestionMarkAndNoCurrentVersion) {
    if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    AlertWorld a;
    a.checker->evaluateSysextApproval(manifest("422", Map{{"Execwarden", "x"}}));
    a.fire();
    EXPECT_EQ(a.count("sysext approval alert firing (delayed): ? \u2192 422 \u2014 still mismatched after 120s"), 1u);
    EXPECT_EQ(a.openedAlert(), (std::pair<std::optional<std::string>, std::string>{std::nullopt, "422"}));
}

TEST(UpdateCheckerApproval, BuildModeComparesBuildsAndReadsThemAgainWhenFiring) {
    AlertWorld a;
    // A present but empty functional map means the build mode; Siftwall's
    // state file is missing.
    AlertWorld::runningBuild("es-state.json", "421");
    const auto release = manifest("999", Map{}, Map{{"Siftwall", "425"}, {"Execwarden", "423"}});
    a.checker->evaluateSysextApproval(release);
    const std::string needed =
        "sysext approval needed (legacy build comparison): running=[\"Execwarden\": 421] "
        "bundled=[\"Execwarden\": 423, \"Siftwall\": 425] \u2014 will alert in 120s if still mismatched";
    EXPECT_EQ(a.count(needed), 1u);
    EXPECT_EQ(UpdateChecker::readAlertThrottle()->build, "425");

    // The silent install won meanwhile: builds caught up at fire time.
    AlertWorld::runningBuild("es-state.json", "423");
    a.fire();
    EXPECT_EQ(a.count("sysext approval alert suppressed at fire time \u2014 silent install won (running matches "
                      "[\"Execwarden\": \"423\", \"Siftwall\": \"425\"])"),
              1u);
    EXPECT_FALSE(std::filesystem::exists(SysextVersions::confirmedFlagPath()));

    // Behind again: the throttle went with the suppression, so it schedules
    // at once, and fires with the smallest running build.
    AlertWorld::runningBuild("es-state.json", "421");
    a.checker->evaluateSysextApproval(release);
    EXPECT_EQ(a.count(needed), 2u);
    a.fire();
    EXPECT_EQ(a.count("sysext approval alert firing (delayed): 421 \u2192 425 \u2014 still mismatched after 120s"), 1u);
    EXPECT_TRUE(std::filesystem::exists(SysextVersions::confirmedFlagPath()));
    EXPECT_EQ(a.w.relay.requestCount(), 1u);

    // Nothing readable: nothing lags, the throttle goes, the flag stays.
    std::filesystem::remove(Paths::appSupport() / "es-state.json");
    a.checker->evaluateSysextApproval(release);
    EXPECT_EQ(a.count("sysext approval alert cancelled: legacy builds match"), 1u);
    EXPECT_FALSE(std::filesystem::exists(UpdateChecker::alertThrottlePath()));
    EXPECT_TRUE(std::filesystem::exists(SysextVersions::confirmedFlagPath()));
}

TEST(UpdateCheckerApproval, ThrottleFileThatDoesNotDecodeCountsAsNone) {
    AlertWorld a;
    AlertWorld::runningBuild("filter-state.json", "1");
    const auto release = manifest("5", std::nullopt);
    auto withSingle = release;
    withSingle.sysextBuild = "5";
    for (const char* content : {"not json", R"({"build":"5"})", R"({"build":"5","at":"yesterday"})", "[]"}) {
        testing::writeFile(UpdateChecker::alertThrottlePath(), content);
        const auto lines = a.diagCount();
        a.checker->evaluateSysextApproval(withSingle);
        EXPECT_EQ(a.diagCount(), lines + 1) << content;
        EXPECT_EQ(UpdateChecker::readAlertThrottle(), (UpdateChecker::AlertThrottle{"5", a.w.clock.now()})) << content;
        std::filesystem::remove(UpdateChecker::alertThrottlePath());
    }
    // A clock set back keeps the same mismatch quiet.
    UpdateChecker::writeAlertThrottle(UpdateChecker::AlertThrottle{"5", a.w.clock.now() + 7200s});
    const auto lines = a.diagCount();
    a.checker->evaluateSysextApproval(withSingle);
    EXPECT_EQ(a.diagCount(), lines);
}

TEST(UpdateCheckerApproval, EachManifestCheckEvaluatesTheApprovalFirst) {
    testing::FakeHttpServer web;
    AlertWorld a(web.baseUrl() + "/downloads/latest.json");
    AlertWorld::runningBuild("filter-state.json", "421");
    AlertWorld::runningBuild("es-state.json", "421");
    // An older release than the running one: still evaluated.
    web.setDefault({.status = 200,
                    .body = R"({"version":"0.9","build":"100","url":"https://mirelane.app/x.pkg","sha256":"00",)"
                            R"("sizeBytes":1,"sysextBuilds":{"Siftwall":"430","Execwarden":"421"}})"});
    a.checker->checkForUpdates();
    EXPECT_EQ(a.count("sysext approval needed (legacy build comparison): running=[\"Execwarden\": 421, \"Siftwall\": "
                      "421] bundled=[\"Execwarden\": 421, \"Siftwall\": 430] \u2014 will alert in 120s if still "
                      "mismatched"),
              1u);
    EXPECT_EQ(UpdateChecker::readAlertThrottle()->build, "430");
    a.checker->checkForUpdates();
    EXPECT_EQ(a.pending().size(), 1u);
    EXPECT_EQ(web.requestCount(), 2u);
}

}  // namespace
}  // namespace mirelane
