#include "MirelaneApple/api/DaemonStatus.h"

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"

namespace mirelane {
namespace {

using testing::at;
using testing::checkRecord;
using testing::encoded;
using testing::opt;
using testing::RecordCase;

AvailableUpdate fullUpdate() {
    return {"1.0.2",
            "430",
            "431",
            std::map<std::string, std::string>{{"filter", "432"}, {"es", "433"}},
            std::map<std::string, std::string>{{"filter", "7"}},
            "https://example.com/Mirelane-1.0.2.pkg",
            "ab12",
            123456789,
            "2026-06-01",
            "Fixes"};
}
constexpr const char* kFullUpdate =
    R"({"build":"430","functionalVersions":{"filter":"7"},"publishedAt":"2026-06-01","releaseNotes":"Fixes",)"
    R"("sha256":"ab12","sizeBytes":123456789,"sysextBuild":"431","sysextBuilds":{"es":"433","filter":"432"},)"
    R"("url":"https://example.com/Mirelane-1.0.2.pkg","version":"1.0.2"})";

DaemonStatus fullStatus() {
    DaemonStatus s;
    s.connectionStatus = "connected";
    s.isPaired = true;
    s.pairedParents = {{"cGFyZW50", "Mum", "🦊"}};
    s.kidName = "Emma";
    s.kidAccountUsername = "emma";
    s.isBrowserLockedDown = true;
    s.isAppLaunchBlockingActive = true;
    s.isESPermissionGranted = true;
    s.isESProcessRunning = false;
    s.isFamilyDNSHealthy = true;
    s.isSetupComplete = true;
    s.competitionMode = true;
    s.competitionModeExpiresAt = at("2026-06-10T05:28:00Z");
    s.filterDebugDisarmed = false;
    s.esDebugDisarmed = true;
    s.dnsDebugDisarmed = false;
    s.chromePrefsDebugDisarmed = false;
    s.chromeRestartPending = true;
    s.anyDebugDisarmed = true;
    s.publicKeyBase64 = "ZGV2aWNl";
    s.buildCommit = "ff3f0cb-dirty";
    s.buildTimestamp = "2026-06-10 05:28 UTC";
    s.marketingVersion = "1.0.1";
    s.buildNumber = "421";
    s.effectiveBlockedDomains = {"roblox.com"};
    s.daemonUptimeSeconds = 3600;
    s.lastSummaryUpload = "2026-06-10T05:00:00Z";
    s.parentCryptosReady = 1;
    s.recentErrors = std::vector<std::string>{"oplog: one"};
    s.availableUpdate = fullUpdate();
    s.pendingSysextApproval = false;
    s.logIdPublic = "a1b2";
    s.lockdownActive = true;
    s.lockdownReason = "budget";
    s.lockdownMinutesRemaining = 0;
    s.lockdownEndsAt = Date(std::chrono::seconds(1781161200));
    return s;
}

TEST(DaemonStatus, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<DaemonParentInfo>{
        {"cGFyZW50", "Mum", "🦊"}, R"({"avatarEmoji":"🦊","displayName":"Mum","publicKeyBase64":"cGFyZW50"})",
        {"publicKeyBase64"},
        {opt("displayName", &DaemonParentInfo::displayName), opt("avatarEmoji", &DaemonParentInfo::avatarEmoji)}});

    checkRecord(RecordCase<AvailableUpdate>{
        fullUpdate(), kFullUpdate, {"version", "build", "url", "sha256", "sizeBytes"},
        {opt("sysextBuild", &AvailableUpdate::sysextBuild), opt("sysextBuilds", &AvailableUpdate::sysextBuilds),
         opt("functionalVersions", &AvailableUpdate::functionalVersions),
         opt("publishedAt", &AvailableUpdate::publishedAt), opt("releaseNotes", &AvailableUpdate::releaseNotes)}});

    checkRecord(RecordCase<DaemonStatus>{
        fullStatus(),
        std::string(R"({"anyDebugDisarmed":true,"availableUpdate":)") + kFullUpdate +
            R"(,"buildCommit":"ff3f0cb-dirty","buildNumber":"421","buildTimestamp":"2026-06-10 05:28 UTC",)"
            R"("chromePrefsDebugDisarmed":false,"chromeRestartPending":true,"competitionMode":true,)"
            R"("competitionModeExpiresAt":"2026-06-10T05:28:00Z","connectionStatus":"connected","daemonUptimeSeconds":3600,)"
            R"("dnsDebugDisarmed":false,"effectiveBlockedDomains":["roblox.com"],"esDebugDisarmed":true,)"
            R"("filterDebugDisarmed":false,"isAppLaunchBlockingActive":true,"isBrowserLockedDown":true,)"
            R"("isESPermissionGranted":true,"isESProcessRunning":false,"isFamilyDNSHealthy":true,"isPaired":true,)"
            R"("isSetupComplete":true,"kidAccountUsername":"emma","kidName":"Emma","lastSummaryUpload":"2026-06-10T05:00:00Z",)"
            R"("lockdownActive":true,"lockdownEndsAt":"2026-06-11T07:00:00Z","lockdownMinutesRemaining":0,)"
            R"("lockdownReason":"budget","logIdPublic":"a1b2",)"
            R"("marketingVersion":"1.0.1","pairedParents":[{"avatarEmoji":"🦊","displayName":"Mum","publicKeyBase64":"cGFyZW50"}],)"
            R"("parentCryptosReady":1,"pendingSysextApproval":false,"publicKeyBase64":"ZGV2aWNl",)"
            R"("recentErrors":["oplog: one"]})",
        {"connectionStatus", "isPaired", "pairedParents", "isBrowserLockedDown", "isAppLaunchBlockingActive",
         "isESPermissionGranted", "isESProcessRunning", "isFamilyDNSHealthy", "isSetupComplete", "competitionMode",
         "filterDebugDisarmed", "esDebugDisarmed", "dnsDebugDisarmed", "chromePrefsDebugDisarmed",
         "chromeRestartPending", "anyDebugDisarmed", "buildCommit", "buildTimestamp", "marketingVersion", "buildNumber",
         "effectiveBlockedDomains", "pendingSysextApproval", "lockdownActive"},
        {opt("kidName", &DaemonStatus::kidName), opt("kidAccountUsername", &DaemonStatus::kidAccountUsername),
         opt("competitionModeExpiresAt", &DaemonStatus::competitionModeExpiresAt),
         opt("publicKeyBase64", &DaemonStatus::publicKeyBase64),
         opt("daemonUptimeSeconds", &DaemonStatus::daemonUptimeSeconds),
         opt("lastSummaryUpload", &DaemonStatus::lastSummaryUpload),
         opt("parentCryptosReady", &DaemonStatus::parentCryptosReady),
         opt("recentErrors", &DaemonStatus::recentErrors), opt("availableUpdate", &DaemonStatus::availableUpdate),
         opt("logIdPublic", &DaemonStatus::logIdPublic), opt("lockdownReason", &DaemonStatus::lockdownReason),
         opt("lockdownMinutesRemaining", &DaemonStatus::lockdownMinutesRemaining),
         opt("lockdownEndsAt", &DaemonStatus::lockdownEndsAt)}});
}

TEST(DaemonStatus, AppReadsTheDaemonsReply) {
    // The daemon's reply coder writes what the app's wire decoder reads.
    auto reply = daemonReplyJSONEncoder().encode(fullStatus());
    ASSERT_TRUE(reply.has_value());
    auto back = wireJSONDecoder().decode<DaemonStatus>(*reply);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->competitionModeExpiresAt, at("2026-06-10T05:28:00Z"));
    EXPECT_EQ(back->availableUpdate, fullUpdate());

    // An unpaired daemon writes an empty list; an empty pending log is [].
    DaemonStatus idle = fullStatus();
    idle.isPaired = false;
    idle.pairedParents.clear();
    idle.recentErrors = std::vector<std::string>{};
    auto idleText = wireJSONEncoder().encode(idle);
    ASSERT_TRUE(idleText.has_value());
    EXPECT_NE(idleText->find(R"("isPaired":false,"isSetupComplete")"), std::string::npos);
    EXPECT_NE(idleText->find(R"("pairedParents":[])"), std::string::npos);
    EXPECT_NE(idleText->find(R"("recentErrors":[])"), std::string::npos);
}

TEST(DaemonStatus, ExpiryReadsWithOrWithoutAFraction) {
    const std::string base = encoded(fullStatus());
    for (const auto& [text, expected] : std::vector<std::pair<std::string, Date>>{
             {"2026-06-10T05:28:00.250Z", at("2026-06-10T05:28:00Z") + std::chrono::milliseconds(250)},
             {"2026-06-10T05:28:00Z", at("2026-06-10T05:28:00Z")},
         }) {
        auto tree = nlohmann::json::parse(base);
        tree["competitionModeExpiresAt"] = text;
        auto s = wireJSONDecoder().decode<DaemonStatus>(tree.dump());
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->competitionModeExpiresAt, expected) << text;
    }
    auto tree = nlohmann::json::parse(base);
    tree["competitionModeExpiresAt"] = "2026-06-10 05:28:00Z";
    auto bad = wireJSONDecoder().decode<DaemonStatus>(tree.dump());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(bad.error().codingPath, std::vector<std::string>{"competitionModeExpiresAt"});
    EXPECT_EQ(bad.error().description, "Expected ISO8601 date string, got 2026-06-10 05:28:00Z");
}

TEST(DaemonStatus, ManifestNeedsAnIntegerSize) {
    for (const char* size : {"1.5", R"("123")", "null"}) {
        auto tree = nlohmann::json::parse(kFullUpdate);
        tree["sizeBytes"] = nlohmann::json::parse(size);
        auto r = plainJSONDecoder().decode<AvailableUpdate>(tree.dump());
        EXPECT_FALSE(r.has_value()) << size;
    }
}

TEST(AvailableUpdate, EqualityIsFieldByFieldWithAbsentApartFromEmpty) {
    const auto base = fullUpdate();
    EXPECT_EQ(base, fullUpdate());

    AvailableUpdate reordered = base;
    reordered.sysextBuilds = std::map<std::string, std::string>{{"es", "433"}, {"filter", "432"}};
    EXPECT_EQ(base, reordered);

    AvailableUpdate noMap = base;
    noMap.sysextBuilds.reset();
    AvailableUpdate emptyMap = base;
    emptyMap.sysextBuilds = std::map<std::string, std::string>{};
    EXPECT_NE(noMap, emptyMap);

    const std::vector<std::function<void(AvailableUpdate&)>> changes = {
        [](AvailableUpdate& u) { u.version = "1.0.3"; },
        [](AvailableUpdate& u) { u.build = "431"; },
        [](AvailableUpdate& u) { u.sysextBuild.reset(); },
        [](AvailableUpdate& u) { (*u.functionalVersions)["filter"] = "8"; },
        [](AvailableUpdate& u) { u.url += "x"; },
        [](AvailableUpdate& u) { u.sha256 = "AB12"; },
        [](AvailableUpdate& u) { u.sizeBytes += 1; },
        [](AvailableUpdate& u) { u.publishedAt = ""; },
        [](AvailableUpdate& u) { u.releaseNotes.reset(); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        AvailableUpdate changed = base;
        changes[i](changed);
        EXPECT_NE(base, changed) << "change " << i;
    }
}

}  // namespace
}  // namespace mirelane
