// Family DNS over the sim network services.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MirelanePlatform/DnsSettings.h"
#include "ProtectionsWorld.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonHealth.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::ProtectionsWorld;
using testing::writeFile;
using Servers = std::map<std::string, std::vector<std::string>>;

const std::vector<std::string> kFamily = {"1.1.1.3", "1.0.0.3"};
const std::string kHeader = "# managed by mirelaned \u2014 do not edit";

TEST(FamilyDNS, TheHeaderIsThirtyEightBytesWithAnEmDash) {
    EXPECT_EQ(SystemProtections::managedResolverHeader().size(), 38u);
    EXPECT_EQ(SystemProtections::managedResolverHeader(), kHeader);
}

TEST(FamilyDNS, WithoutServicesNothingRunsAndTheResolverFolderIsStillCleaned) {
    ProtectionsWorld w;
    w.dns.setServices({});
    writeFile(SystemProtections::resolverDir() / "family.test", kHeader + "\nnameserver 1.1.1.3\n");
    EXPECT_TRUE(w.protections.setDNSServers("1.1.1.3", "1.0.0.3"));
    EXPECT_TRUE(w.protections.removeDNSServers());
    EXPECT_EQ(w.dns.setCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(SystemProtections::resolverDir() / "family.test"));
    EXPECT_EQ(w.protections.computeDNSIntegrity(), std::vector<std::string>{});
}

TEST(FamilyDNS, ADisabledServiceIsNeverSetClearedOrTested) {
    ProtectionsWorld w;
    w.dns.setServices({"Wi-Fi", "*Bluetooth PAN", " \tThunderbolt Bridge\t ", "", "  "});
    EXPECT_EQ(w.protections.listNetworkServices(), (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
    ASSERT_TRUE(w.protections.setDNSServers("1.1.1.3", "1.0.0.3"));
    EXPECT_EQ(w.dns.servers(), (Servers{{"Thunderbolt Bridge", kFamily}, {"Wi-Fi", kFamily}}));
    EXPECT_EQ(w.protections.computeDNSIntegrity(), std::vector<std::string>{});
    ASSERT_TRUE(w.protections.removeDNSServers());
    EXPECT_EQ(w.dns.servers(), (Servers{{"Thunderbolt Bridge", {}}, {"Wi-Fi", {}}}));
    EXPECT_EQ(w.protections.computeDNSIntegrity(), (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
}

TEST(FamilyDNS, FailingServicesAreReportedTogetherAndTheOthersStillSet) {
    ProtectionsWorld w;
    w.dns.setServices({"Wi-Fi", "Ethernet", "USB LAN"});
    w.dns.setFailure("Wi-Fi", "** Error: The parameters were not valid.\n");
    w.dns.setFailure("USB LAN", "USB LAN is not a recognized network service.\n");
    auto set = w.protections.setDNSServers("1.1.1.3", "1.0.0.3");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text,
              "DNS set failed: Wi-Fi: ** Error: The parameters were not valid.\n; USB LAN: USB LAN is not a "
              "recognized network service.\n");
    EXPECT_EQ(w.dns.servers(), (Servers{{"Ethernet", kFamily}}));

    writeFile(SystemProtections::resolverDir() / "ours", kHeader + "\n");
    auto removed = w.protections.removeDNSServers();
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().text.starts_with("DNS remove failed: Wi-Fi: ** Error")) << removed.error().text;
    EXPECT_EQ(w.dns.servers(), (Servers{{"Ethernet", {}}}));
    EXPECT_FALSE(std::filesystem::exists(SystemProtections::resolverDir() / "ours")) << "cleaned before failing";

    // repairDNS says so in the log and answers false; then true once it works.
    std::vector<std::string> logged;
    SystemLog::setSinkForTesting([&](const SystemLogRecord& r) {
        if (r.category == "SystemProtections" && r.level == LogLevel::error) logged.push_back(r.message);
    });
    EXPECT_FALSE(w.protections.repairDNS("1.1.1.3", "1.0.0.3"));
    w.dns.setFailure("Wi-Fi", "");
    w.dns.setFailure("USB LAN", "");
    EXPECT_TRUE(w.protections.repairDNS("1.1.1.3", "1.0.0.3"));
    SystemLog::setSinkForTesting({});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("repairDNS failed: DNS set failed: Wi-Fi: ")) << logged[0];
}

TEST(FamilyDNS, AListingThatFailsIsAFailureNotASuccess) {
    ProtectionsWorld w;
    w.dns.setListingFailure("networksetup failed to launch: No such file or directory");
    auto set = w.protections.setDNSServers("1.1.1.3", "1.0.0.3");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text,
              "DNS set failed: network services could not be listed: networksetup failed to launch: No such file or "
              "directory");
    EXPECT_FALSE(w.protections.removeDNSServers());
    EXPECT_TRUE(w.protections.listNetworkServices().empty());
    // The check cannot look: an error, never an empty (healthy) list.
    const auto integrity = w.protections.computeDNSIntegrity();
    ASSERT_FALSE(integrity);
    EXPECT_EQ(integrity.error(),
              "network services could not be listed: networksetup failed to launch: No such file or directory");
}

TEST(FamilyDNS, OnlyServicesAnsweringTheFamilyPrimaryAreIntact) {
    ProtectionsWorld w;
    struct Case {
        std::string service;
        std::optional<std::vector<std::string>> servers;  // none: the query fails
        bool tampered;
    };
    const std::vector<Case> cases = {
        {"secondary alone", std::vector<std::string>{"1.0.0.3"}, true},
        {"none", std::vector<std::string>{}, true},
        {"another resolver first", std::vector<std::string>{"8.8.8.8", "1.1.1.3"}, false},
        {"the family pair", kFamily, false},
        {"an address containing the primary", std::vector<std::string>{"11.1.1.30"}, true},
        {"query fails", std::nullopt, true},
    };
    std::vector<std::string> services;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        services.push_back(c.service);
        if (c.servers) {
            w.dns.changeBehindTheBack(c.service, *c.servers);
        } else {
            w.dns.setQueryFailure(c.service, "** Error: unknown service");
        }
        if (c.tampered) expected.push_back(c.service);
    }
    w.dns.setServices(services);
    EXPECT_EQ(w.protections.computeDNSIntegrity(), expected);
    EXPECT_TRUE(testing::diagLines(w.opLog).empty()) << "fast checks are not noted";
}

// A DNS facility whose every query takes 20 ms of the fake clock.
class SlowDns final : public DnsSettings {
public:
    SlowDns(SimDnsSettings& inner, testing::FakeClock& clock) : inner_(inner), clock_(clock) {}
    std::expected<std::vector<std::string>, std::string> services() override {
        clock_.advance(std::chrono::milliseconds(7));
        return inner_.services();
    }
    std::expected<void, std::string> setServers(const std::string& s, const std::vector<std::string>& v) override {
        return inner_.setServers(s, v);
    }
    std::expected<std::vector<std::string>, std::string> currentServers(const std::string& s) override {
        clock_.advance(std::chrono::milliseconds(s == "Wi-Fi" ? 30 : 20));
        return inner_.currentServers(s);
    }

private:
    SimDnsSettings& inner_;
    testing::FakeClock& clock_;
};

TEST(FamilyDNS, ASlowCheckIsNotedWithItsTimings) {
    ProtectionsWorld w;
    SlowDns slow(w.dns, w.clock);
    SystemProtections protections{w.clock,
                                  SystemProtections::Facilities{.dns = &slow,
                                                                .extensions = &w.extensions,
                                                                .notifyCenter = &w.notify,
                                                                .opLog = &w.opLog},
                                  testing::shortWaits()};
    EXPECT_EQ(protections.computeDNSIntegrity(), (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
    EXPECT_EQ(testing::diagLines(w.opLog),
              (std::vector<std::string>{
                  "computeDNSIntegrity: 57ms total (listallnetworkservices=7ms, 2 services, slowest=30ms)"}));
}

TEST(FamilyDNS, OnlyRegularFilesBeginningWithTheHeaderAreRemoved) {
    ProtectionsWorld w;
    const auto dir = SystemProtections::resolverDir();
    w.protections.removeManagedResolverFiles();  // no folder: nothing to do
    struct Case {
        const char* name;
        std::string content;
        bool removed;
    };
    const Case cases[] = {
        {"ours", kHeader + "\nnameserver 1.1.1.3\nnameserver 1.0.0.3\n", true},
        {"ours-exactly", kHeader, true},
        {"plain-hyphen", "# managed by mirelaned - do not edit\nnameserver 1.1.1.3\n", false},
        {"truncated", kHeader.substr(0, 30), false},
        {"someone-elses", "nameserver 10.0.0.1\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) writeFile(dir / c.name, c.content);
    ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(dir / "a-folder");
    writeFile(w.root.path() / "elsewhere", kHeader + "\n");
    std::filesystem::create_symlink(w.root.path() / "elsewhere", dir / "a-link");

    w.protections.removeManagedResolverFiles();
    for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(dir / c.name), c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::exists(dir / "a-fifo"));
    EXPECT_TRUE(std::filesystem::exists(dir / "a-folder"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "a-link"));
    EXPECT_TRUE(std::filesystem::exists(w.root.path() / "elsewhere"));
}

TEST(FamilyDNS, TheDNSDebugSwitchRemovesAndRestoresTheResolvers) {
    ProtectionsWorld w;
    DaemonHealth health{w.clock};
    DaemonState::Environment env;
    env.clock = &w.clock;
    env.systemProtections = &w.protections;
    env.health = &health;
    env.opLog = &w.opLog;
    env.notifyCenter = &w.notify;
    DaemonState state(env);
    ASSERT_TRUE(w.protections.setDNSServers("1.1.1.3", "1.0.0.3"));
    const auto dir = SystemProtections::resolverDir();
    writeFile(dir / "ours", kHeader + "\nnameserver 1.1.1.3\n");
    writeFile(dir / "theirs", "# managed by mirelaned - do not edit\n");
    auto lastError = [&] { return state.read([](const DaemonState::Fields& f) { return f.lastDisarmError; }); };

    state.setDNSDebugDisarmed(true);
    EXPECT_EQ(w.dns.servers(), (Servers{{"Ethernet", {}}, {"Wi-Fi", {}}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "ours"));
    EXPECT_TRUE(std::filesystem::exists(dir / "theirs"));
    EXPECT_TRUE(state.read([](const DaemonState::Fields& f) { return f.dnsDebugDisarmed; }));
    EXPECT_EQ(lastError(), std::nullopt);

    state.setDNSDebugDisarmed(false);
    EXPECT_EQ(w.dns.servers(), (Servers{{"Ethernet", kFamily}, {"Wi-Fi", kFamily}}));

    // A failed re-arm keeps the requested flag and says why.
    std::vector<std::string> logged;
    SystemLog::setSinkForTesting([&](const SystemLogRecord& r) {
        if (r.category == "state" && r.level == LogLevel::error) logged.push_back(r.message);
    });
    w.dns.setFailure("Wi-Fi", "permission denied");
    state.setDNSDebugDisarmed(true);
    state.setDNSDebugDisarmed(false);
    SystemLog::setSinkForTesting({});
    EXPECT_FALSE(state.read([](const DaemonState::Fields& f) { return f.dnsDebugDisarmed; }));
    EXPECT_EQ(lastError(), "DNS: DNS set failed: Wi-Fi: permission denied");
    EXPECT_EQ(logged, (std::vector<std::string>{"DNS disarm/rearm failed: DNS remove failed: Wi-Fi: permission denied",
                                                "DNS disarm/rearm failed: DNS set failed: Wi-Fi: permission denied"}));
    w.dns.setFailure("Wi-Fi", "");
    state.setDNSDebugDisarmed(false);
    EXPECT_EQ(lastError(), std::nullopt);
}

}  // namespace
}  // namespace mirelane
