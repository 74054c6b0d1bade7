// The readiness verdict, the inactivity signal and the refresh that feeds
// them, on a fake clock.

#include <gtest/gtest.h>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxDnsSettings.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "ProtectionsWorld.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Readiness = SystemProtections::Readiness;
using testing::ProtectionsWorld;
using testing::setModified;
using testing::writeFile;

TEST(ProtectionsReadiness, InitializingBeforeTheFirstRefreshWhateverTheFilesSay) {
    ProtectionsWorld w;
    w.healthyExtensions();
    EXPECT_EQ(w.protections.readiness(), (Readiness{false, "initializing"}));
    EXPECT_EQ(w.protections.protectionInactiveState(), (SystemProtections::Inactivity{false, "initializing"}));
    w.clock.advance(1h);
    w.healthyExtensions();
    EXPECT_EQ(w.protections.readiness(), (Readiness{false, "initializing"}));
    EXPECT_FALSE(w.protections.protectionInactiveState().inactive);

    w.protections.storeRefreshResults(std::nullopt, {});
    EXPECT_EQ(w.protections.readiness(), (Readiness{true, "ready"}));
}

TEST(ProtectionsReadiness, TheFirstFailingCheckNamesTheReason) {
    ProtectionsWorld w;
    w.protections.storeRefreshResults(false, {});
    EXPECT_EQ(w.protections.readiness(), (Readiness{false, "filter_not_active"}));
    w.healthyExtensions();
    EXPECT_EQ(w.protections.readiness(), (Readiness{false, "es_not_approved"}));
    w.protections.storeRefreshResults(true, {});
    std::filesystem::remove(SystemProtections::esHeartbeatPath());
    EXPECT_EQ(w.protections.readiness(), (Readiness{false, "es_not_running"}));
    w.healthyExtensions();
    setModified(SystemProtections::esHeartbeatPath(), w.clock.now() - 90s);
    EXPECT_EQ(w.protections.readiness(), (Readiness{false, "es_not_running"}));
    setModified(SystemProtections::esHeartbeatPath(), w.clock.now() - 89s);
    EXPECT_EQ(w.protections.readiness(), (Readiness{true, "ready"}));
}

TEST(ProtectionsReadiness, FilterIsActiveWhileItsStateIsFreshAndOfTheBoundEpoch) {
    ProtectionsWorld w;
    w.protections.storeRefreshResults(true, {});
    const std::string bound = "7D3B1C2E-0000-4000-8000-000000000001";
    const std::string boundState = R"({"bindEpoch":")" + bound + R"(","build":"421"})";
    struct Case {
        const char* name;
        std::optional<std::string> epoch;  // filter-bind-epoch; none: no file
        std::optional<std::string> state;  // filter-state.json; none: no file
        std::chrono::seconds age;
        bool active;
    };
    const Case cases[] = {
        {"89 s old, matching epoch", bound, boundState, 89s, true},
        {"90 s old, matching epoch", bound, boundState, 90s, false},
        {"modified in the future", bound, boundState, -300s, true},
        {"epoch with a line end", bound + "\n", boundState, 10s, true},
        {"no epoch file: age alone", std::nullopt, "not json", 10s, true},
        {"blank epoch: age alone", " \n\t", "{}", 10s, true},
        {"blank epoch but stale", "", "{}", 95s, false},
        {"an epoch the state lacks", bound, R"({"build":"421"})", 10s, false},
        {"another binding's epoch", bound, R"({"bindEpoch":"7D3B1C2E-0000-4000-8000-000000000002"})", 10s, false},
        {"epoch not a text", bound, R"({"bindEpoch":7})", 10s, false},
        {"state not an object", bound, R"(["x"])", 10s, false},
        {"state unparsable", bound, R"({"bindEpoch":)", 10s, false},
        {"no state file", bound, std::nullopt, 10s, false},
    };
    writeFile(SystemProtections::esHeartbeatPath(), "1");
    for (const Case& c : cases) {
        std::filesystem::remove(SystemProtections::filterBindEpochPath());
        std::filesystem::remove(SystemProtections::filterStatePath());
        if (c.epoch) writeFile(SystemProtections::filterBindEpochPath(), *c.epoch);
        if (c.state) {
            writeFile(SystemProtections::filterStatePath(), *c.state);
            setModified(SystemProtections::filterStatePath(), w.clock.now() - c.age);
        }
        setModified(SystemProtections::esHeartbeatPath(), w.clock.now());
        EXPECT_EQ(w.protections.isFilterActive(), c.active) << c.name;
        EXPECT_EQ(w.protections.readiness().reason, c.active ? "ready" : "filter_not_active") << c.name;
    }
}

TEST(ProtectionsReadiness, InactiveAfterTwoMinutesWithoutAReadyReading) {
    ProtectionsWorld w;
    w.protections.storeRefreshResults(true, {});
    // Not ready: no filter. The clock starts at the first reading.
    EXPECT_EQ(w.protections.protectionInactiveState(), (SystemProtections::Inactivity{false, "filter_not_active"}));
    w.clock.advance(119s);
    EXPECT_FALSE(w.protections.protectionInactiveState().inactive);
    w.clock.advance(1s);
    EXPECT_EQ(w.protections.protectionInactiveState(), (SystemProtections::Inactivity{true, "filter_not_active"}));
    w.clock.advance(1h);
    EXPECT_TRUE(w.protections.protectionInactiveState().inactive);

    // One ready reading restarts the count.
    w.healthyExtensions();
    EXPECT_EQ(w.protections.protectionInactiveState(), (SystemProtections::Inactivity{false, "ready"}));
    {
        std::lock_guard lock(w.protections.cacheLock);
        EXPECT_FALSE(w.protections.protectionInactiveSince.has_value());
    }
    w.protections.storeRefreshResults(false, {});
    EXPECT_EQ(w.protections.protectionInactiveState(), (SystemProtections::Inactivity{false, "es_not_approved"}));
    w.clock.advance(119s);
    w.healthyExtensions();
    w.protections.storeRefreshResults(false, {});
    EXPECT_EQ(w.protections.protectionInactiveState(), (SystemProtections::Inactivity{false, "es_not_approved"}));
    w.clock.advance(1s);
    EXPECT_TRUE(w.protections.protectionInactiveState().inactive);
}

TEST(ProtectionsPermission, TheProbeAnswersFromTheExtensionsRecords) {
    using testing::execwarden;
    struct Case {
        const char* name;
        std::vector<SysextProperties> records;
        bool granted;
    };
    const Case cases[] = {
        {"enabled", {execwarden(true)}, true},
        {"enabled but uninstalling", {execwarden(true, true)}, false},
        {"disabled", {execwarden(false)}, false},
        {"no record", {}, false},
        {"an old version uninstalling beside an enabled one", {execwarden(false, true), execwarden(true)}, true},
    };
    for (const Case& c : cases) {
        ProtectionsWorld w;
        w.extensions.autoAnswer = testing::found(c.records);
        EXPECT_EQ(w.protections.computeIsESPermissionGranted(), c.granted) << c.name;
        EXPECT_EQ(w.extensions.requests().size(), 1u) << c.name;
        EXPECT_EQ(w.extensions.listings, 0) << c.name;
    }
}

TEST(ProtectionsPermission, AfterThreeFailuresOnlyTheExtensionsOwnListingLineCounts) {
    const std::string header = "2 extension(s)\n--- com.apple.system_extension.endpoint_security\n"
                               "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
    const std::string siftwallEnabled =
        "*\t*\tABCDE12345\tlocal.mirelane.mac.Siftwall (1.0.1/421)\tSiftwall\t[activated enabled]\n";
    struct Case {
        const char* name;
        std::string listing;
        bool granted;
    };
    const Case cases[] = {
        {"its line activated enabled",
         header + "*\t*\tABCDE12345\tlocal.mirelane.mac.Execwarden (1.0.1/421)\tExecwarden\t[activated enabled]\n", true},
        {"its line inactive, another one enabled",
         header + " \t \tABCDE12345\tlocal.mirelane.mac.Execwarden (1.0.1/421)\tExecwarden\t"
                  "[terminated waiting to uninstall on reboot]\n" + siftwallEnabled,
         false},
        {"not listed", header + siftwallEnabled, false},
        {"empty listing", "", false},
    };
    for (const Case& c : cases) {
        ProtectionsWorld w;
        w.extensions.autoAnswer = testing::failedWith("XPC connection interrupted");
        w.extensions.listing = c.listing;
        EXPECT_EQ(w.protections.computeIsESPermissionGranted(), c.granted) << c.name;
        EXPECT_EQ(w.extensions.requests().size(), 3u) << c.name;
        EXPECT_EQ(w.extensions.listings, 1) << c.name;
        EXPECT_EQ(testing::diagLines(w.opLog),
                  (std::vector<std::string>{"computeIsESPermissionGranted: XPC failed after 3 attempts (XPC connection "
                                            "interrupted) \u2014 falling back to systemextensionsctl list shellout"}))
            << c.name;
    }
}

TEST(ProtectionsPermission, ThreeTimeoutsAndAFailedListingKeepTheCachedAnswer) {
    ProtectionsWorld w;
    // Nobody answers; the listing times out (the default of the manual fake).
    EXPECT_EQ(w.protections.computeIsESPermissionGranted(), std::nullopt);
    EXPECT_EQ(w.extensions.requests().size(), 3u);
    const auto lines = testing::diagLines(w.opLog);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "computeIsESPermissionGranted: XPC failed after 3 attempts (timeout) \u2014 falling back to "
                        "systemextensionsctl list shellout");
    EXPECT_EQ(lines[1], "computeIsESPermissionGranted (shellout fallback): could not determine after 0ms "
                        "(timeout/launch-fail) \u2014 retaining cached value");

    // Through whole refreshes: the fresh daemon's answer stays granted, and a
    // determined "no" stays "no" through an undetermined refresh.
    w.dns.setServices({});
    w.protections.refresh();
    w.protections.waitForRefreshes();
    {
        std::lock_guard lock(w.protections.cacheLock);
        EXPECT_TRUE(w.protections.hasRefreshedAtLeastOnce);
        EXPECT_TRUE(w.protections.cachedESPermissionGranted);
    }
    w.extensions.autoAnswer = testing::found({testing::execwarden(false)});
    w.protections.refresh();
    w.protections.waitForRefreshes();
    w.extensions.autoAnswer.reset();
    w.protections.refresh();
    w.protections.waitForRefreshes();
    std::lock_guard lock(w.protections.cacheLock);
    EXPECT_FALSE(w.protections.cachedESPermissionGranted);
}

TEST(ProtectionsPermission, SlowProbesAreNotedFrom51Milliseconds) {
    {
        ProtectionsWorld w;
        w.extensions.autoAnswer = testing::found({testing::execwarden(true)});
        w.extensions.cost = 50ms;
        EXPECT_EQ(w.protections.computeIsESPermissionGranted(), true);
        EXPECT_TRUE(testing::diagLines(w.opLog).empty());
        w.extensions.cost = 51ms;
        EXPECT_EQ(w.protections.computeIsESPermissionGranted(), true);
        EXPECT_EQ(testing::diagLines(w.opLog),
                  (std::vector<std::string>{"computeIsESPermissionGranted: XPC propertiesRequest 51ms (result=true)"}));
    }
    {
        ProtectionsWorld w;
        w.extensions.autoAnswer = testing::failedWith("no");
        w.extensions.listing = "0 extension(s)\n";
        w.extensions.listingCost = 51ms;
        EXPECT_EQ(w.protections.esPermissionViaShellout(), false);
        EXPECT_EQ(testing::diagLines(w.opLog),
                  (std::vector<std::string>{
                      "computeIsESPermissionGranted (shellout fallback): systemextensionsctl list took 51ms (result=false)"}));
    }
}

TEST(ProtectionsRefresh, StartsAtOnceAndCachesTheTamperedServices) {
    testing::TempRoot root;
    testing::FakeClock clock;
    OpLog opLog{clock};
    SimDnsSettings dns;
    SimSystemExtensions extensions;
    SimNotifyCenter notify;
    SystemProtections protections{clock,
                                  SystemProtections::Facilities{
                                      .dns = &dns, .extensions = &extensions, .notifyCenter = &notify, .opLog = &opLog},
                                  testing::shortWaits()};
    protections.startRefreshing(1h);
    bool refreshed = false;
    for (int i = 0; i < 500 && !refreshed; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(protections.cacheLock);
        refreshed = protections.hasRefreshedAtLeastOnce;
    }
    ASSERT_TRUE(refreshed) << "no refresh within 5 s of starting";
    protections.waitForRefreshes();
    {
        std::lock_guard lock(protections.cacheLock);
        EXPECT_TRUE(protections.cachedESPermissionGranted);
        EXPECT_EQ(protections.cachedDNSIntegrityTampered, (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
    }
    ASSERT_TRUE(protections.setDNSServers("1.1.1.3", "1.0.0.3"));
    protections.refresh();
    protections.waitForRefreshes();
    std::lock_guard lock(protections.cacheLock);
    EXPECT_TRUE(protections.cachedDNSIntegrityTampered.empty());
}

// The Linux backends on a computer without resolvectl: the services cannot
// be listed, so nothing says the family resolvers are in place.
TEST(ProtectionsRefresh, WithoutTheResolverToolFamilyDNSIsNotHealthy) {
    testing::TempRoot root;
    testing::FakeClock clock;
    OpLog opLog{clock};
    testing::TempDir tools;
    LinuxDnsSettings dns(ProcessRunner::shared(),
                         LinuxDnsSettings::Table::resolvectl((tools.path() / "resolvectl").string()));
    SimSystemExtensions extensions;
    SimNotifyCenter notify;
    SystemProtections protections{clock,
                                  SystemProtections::Facilities{
                                      .dns = &dns, .extensions = &extensions, .notifyCenter = &notify, .opLog = &opLog},
                                  testing::shortWaits()};
    protections.refresh();
    protections.waitForRefreshes();
    EXPECT_FALSE(protections.isFamilyDNSHealthy());
    {
        std::lock_guard lock(protections.cacheLock);
        EXPECT_TRUE(protections.hasRefreshedAtLeastOnce);
        EXPECT_TRUE(protections.cachedDNSIntegrityError.starts_with("network services could not be listed: "))
            << protections.cachedDNSIntegrityError;
    }
    // Noted once, not at every refresh.
    protections.refresh();
    protections.waitForRefreshes();
    EXPECT_FALSE(protections.isFamilyDNSHealthy());
    const auto lines = testing::diagLines(opLog);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("computeDNSIntegrity: network services could not be listed: ")) << lines[0];
}

}  // namespace
}  // namespace mirelane
