#include <gtest/gtest.h>

#include "ClientHello.h"
#include "MirelaneSharedCore/EventLog.h"
#include "SiftwallFixture.h"
#include "Siftwall/HostNames.h"

using namespace mirelane;
using namespace std::chrono_literals;

TEST_F(SiftwallTest, AddressesAndLinkLocalPeers) {
    for (const char* host : {"1.2.3.4", "999.1.1.1", "+1.-2.3.4", "1..2.3.4.", "::1", "a:b"})
        EXPECT_TRUE(hostnames::isIPLiteral(host)) << host;
    for (const char* host : {"1.2.3", "1.2.3.4.5", "a.2.3.4", "1.2.3.4x", "+-1.2.3.4", "99999999999999999999.1.1.1", ""})
        EXPECT_FALSE(hostnames::isIPLiteral(host)) << host;
    for (const char* host : {"169.254.1.1", "224.0.0.1", "239.9.9.9", "255.1.1.1", "FE80::1", "ff02::1"})
        EXPECT_TRUE(hostnames::isLinkLocalOrMulticast(host)) << host;
    for (const char* host : {"10.0.0.1", "127.0.0.1", "192.168.1.1", "169.253.1.1", "240.0.0.1", "ff.example", "fe80.test"})
        EXPECT_FALSE(hostnames::isLinkLocalOrMulticast(host)) << host;
    EXPECT_EQ(hostnames::displayNameOfExecutable("/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner"),
              "Outer");
    EXPECT_EQ(hostnames::displayNameOfExecutable("/usr/bin/curl"), "curl");
    EXPECT_EQ(hostnames::displayNameOfExecutable("Tool.app/x"), "Tool");
}

TEST_F(SiftwallTest, APausedFilterAllowsEveryFlowAndOnlyCounts) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"],"dormantMode":true)"));
    const auto flow = flowFrom("/Applications/Bad.app/Contents/MacOS/Bad", "https://blocked.test/", {"BADTEAM001"});
    EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::allow());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(provider->counters().flowsTotal.load(), 1);
    EXPECT_EQ(provider->lastSeen().lastFlowHost, "blocked.test");
}

TEST_F(SiftwallTest, ABlockedTeamIdDropsTheAppsTraffic) {
    loadPolicy(policyJSON({}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"])"));
    Flow flow = flowFrom(std::nullopt, "https://anything.test/", {"BADTEAM001"});
    EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::drop());
    const auto event = lastEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "BADTEAM001");  // no display name: the Team ID
    EXPECT_EQ(event->app, "BADTEAM001");
    EXPECT_EQ(event->detail, "app traffic blocked by Team ID");
    EXPECT_FALSE(event->categories);
    EXPECT_EQ(provider->counters().blocksTotal.load(), 0);
    EXPECT_EQ(logged("Blocked app traffic: teamId=BADTEAM001").size(), 1u);
}

TEST_F(SiftwallTest, NewFlowsAreWatchedOnlyWhenTheirVerdictCanChange) {
    serverList("adult", {"adult.test"});
    loadPolicy(policyJSON({"blocked.test"}, {"adult"}, {"ok.test"}));
    const std::string firefox = "/Applications/Firefox.app/Contents/MacOS/firefox";

    EXPECT_EQ(provider->handleNewFlow(flowFrom(firefox, "https://x.blocked.test/")), NewFlowVerdict::drop());
    EXPECT_EQ(provider->handleNewFlow(flowFrom(firefox, "https://www.ok.test/")), NewFlowVerdict::filterData(1));
    EXPECT_EQ(provider->trackedFlowCount(), 1u);
    EXPECT_EQ(provider->handleNewFlow(flowFrom(firefox, "https://plain.test/")), NewFlowVerdict::allow());
    EXPECT_EQ(provider->counters().nonCategoryAllowsTotal.load(), 1);
    EXPECT_EQ(provider->handleNewFlow(flowFrom("/usr/bin/curl", "https://www.ok.test/")), NewFlowVerdict::allow());
    EXPECT_EQ(provider->counters().nonBrowserAllowsTotal.load(), 1);

    // A URL without a host: the socket's host name decides.
    Flow named = flowFrom(firefox, std::nullopt);
    named.urlHost = "";
    named.remoteHostname = "x.blocked.test";
    EXPECT_EQ(provider->handleNewFlow(named), NewFlowVerdict::drop());

    // Nothing blocked at all: a browser flow is let go.
    std::filesystem::remove_all(support() / "blocklists");
    loadPolicy(policyJSON({}, {}, {"ok.test"}));
    EXPECT_EQ(provider->handleNewFlow(flowFrom(firefox, "https://www.ok.test/")), NewFlowVerdict::allow());
    EXPECT_EQ(provider->counters().nonBrowserAllowsTotal.load(), 2);
}

TEST_F(SiftwallTest, HostlessFlowsToPort443GetTheServerNamePeek) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    auto socketTo = [&](const std::string& address, const std::string& port) {
        Flow flow = flowFrom("/usr/bin/curl", std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{address, port};
        return flow;
    };
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "443")), NewFlowVerdict::filterData(4096));
    EXPECT_EQ(provider->counters().sniSniffsAttempted.load(), 1);
    EXPECT_EQ(provider->trackedFlowCount(), 1u);
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "80")), NewFlowVerdict::allow());
    for (const char* address : {"169.254.3.3", "224.0.0.9", "255.255.255.255", "fe80::1", "ff02::fb"})
        EXPECT_EQ(provider->handleNewFlow(socketTo(address, "443")), NewFlowVerdict::allow()) << address;
    Flow browserFlow = socketTo("203.0.113.5", "443");
    browserFlow.isSocketFlow = false;
    EXPECT_EQ(provider->handleNewFlow(browserFlow), NewFlowVerdict::allow());
    EXPECT_EQ(provider->counters().sniSniffsAttempted.load(), 1);
}

TEST_F(SiftwallTest, TheServerNameDecidesAPeekedFlow) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    const auto hellos = mirelane::testing::capturedHellos();
    auto helloFor = [&](const std::string& name) {
        for (const auto& h : hellos)
            if (h.serverName == name) return h.bytes;
        ADD_FAILURE() << "no capture for " << name;
        return std::vector<std::uint8_t>{};
    };
    auto peeked = [&](const std::optional<std::string>& exe) {
        Flow flow = flowFrom(exe, std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
        EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(4096));
        return flow;
    };
    const Flow blocked = peeked("/usr/bin/curl");
    EXPECT_EQ(provider->handleOutboundData(blocked, 0, helloFor("blocked.test")), DataVerdict::drop());
    const Flow other = peeked("/usr/bin/curl");
    EXPECT_EQ(provider->handleOutboundData(other, 0, helloFor("www.example.org")), DataVerdict::allow());
    EXPECT_EQ(provider->counters().nonBrowserAllowsTotal.load(), 1);
    EXPECT_EQ(provider->counters().sniSniffsResolved.load(), 2);
    EXPECT_EQ(provider->lastSeen().lastFlowHost, "www.example.org");
    EXPECT_EQ(provider->trackedFlowCount(), 0u);

    // Unreadable bytes: let through, no longer watched.
    const Flow garbage = peeked("/usr/bin/curl");
    EXPECT_EQ(provider->handleOutboundData(garbage, 0, std::vector<std::uint8_t>(100, 7)), DataVerdict::allow());
    EXPECT_EQ(provider->trackedFlowCount(), 0u);

    // A browser to a host worth watching stays watched under its name.
    loadPolicy(policyJSON({"blocked.test"}, {}, {"mixed.case.example"}));
    const Flow browser = peeked("/Applications/Safari.app/Contents/MacOS/Safari");
    EXPECT_EQ(provider->handleOutboundData(browser, 0, helloFor("Mixed.Case.Example")),
              DataVerdict::passAndPeek(helloFor("Mixed.Case.Example").size(), 1));
    EXPECT_EQ(provider->lastSeen().lastFlowHost, "Mixed.Case.Example");
    EXPECT_EQ(provider->trackedFlowCount(), 1u);

    // Bytes of a flow that is not watched are read for a name too.
    const Flow unknown = flowFrom("/usr/bin/curl", std::nullopt);
    EXPECT_EQ(provider->handleOutboundData(unknown, 0, helloFor("blocked.test")), DataVerdict::drop());
}

TEST_F(SiftwallTest, AWatchedFlowIsDecidedAgainAfterAPolicyChange) {
    loadPolicy(policyJSON({"other.test"}, {}, {"ok.test", "stays.test"}));
    const std::string safari = "/Applications/Safari.app/Contents/MacOS/Safari";
    const Flow flow = flowFrom(safari, "https://ok.test/");
    const Flow staying = flowFrom(safari, "https://stays.test/");
    ASSERT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(1));
    ASSERT_EQ(provider->handleNewFlow(staying), NewFlowVerdict::filterData(1));
    const std::vector<std::uint8_t> chunk(10, 1);
    EXPECT_EQ(provider->handleOutboundData(flow, 0, chunk), DataVerdict::passAndPeek(10, 1));

    loadPolicy(policyJSON({"ok.test", "other.test"}, {}, {"stays.test"}));
    EXPECT_EQ(provider->handleOutboundData(flow, 10, chunk), DataVerdict::drop());
    EXPECT_EQ(logged("Dropped in-flight flow on policy change: ok.test").size(), 1u);
    EXPECT_EQ(provider->handleOutboundData(staying, 0, chunk), DataVerdict::passAndPeek(10, 1));
    clearLogs();
    EXPECT_EQ(provider->handleOutboundData(staying, 10, chunk), DataVerdict::passAndPeek(10, 1));
    EXPECT_TRUE(logged("Blocked").empty());
    EXPECT_EQ(provider->trackedFlowCount(), 1u);
    EXPECT_EQ(provider->handleOutboundDataComplete(staying), DataVerdict::allow());
    EXPECT_EQ(provider->trackedFlowCount(), 0u);
}

TEST_F(SiftwallTest, FiftyBigChunksWithinASecondEscapeInspection) {
    loadPolicy(policyJSON({"other.test"}, {}, {"ok.test"}));
    const std::string safari = "/Applications/Safari.app/Contents/MacOS/Safari";
    struct Case {
        std::size_t chunkBytes;
        std::chrono::microseconds lastAt;
        bool escapes;
    };
    for (const Case c : {Case{1000, 1'000'000us, true}, Case{1000, 1'000'100us, false}, Case{999, 0us, false}}) {
        const Flow flow = flowFrom(safari, "https://ok.test/");
        ASSERT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(1));
        const std::vector<std::uint8_t> chunk(c.chunkBytes, 1);
        const Date start = clock.now();
        for (int i = 1; i < 50; ++i) EXPECT_EQ(provider->handleOutboundData(flow, 0, chunk).kind, DataVerdict::Kind::passAndPeek);
        clock.set(start + c.lastAt);
        const auto verdict = provider->handleOutboundData(flow, 0, chunk);
        EXPECT_EQ(verdict, c.escapes ? DataVerdict::allow() : DataVerdict::passAndPeek(c.chunkBytes, 1))
            << c.chunkBytes << " bytes, last at " << c.lastAt.count() << " us";
        provider->handleOutboundDataComplete(flow);
        clock.advance(1h);
    }
    EXPECT_EQ(provider->counters().bulkEscapesTotal.load(), 1);
    ASSERT_EQ(logged("Bulk outbound escape").size(), 1u);
    EXPECT_EQ(logged("Bulk outbound escape")[0].message, "Bulk outbound escape: ok.test \u2014 50 big chunks in 1.00s");
}

TEST_F(SiftwallTest, TheFiveHundredAndFirstTokenEmptiesTheSigningCache) {
    loadPolicy(policyJSON({}, {}, {}));
    for (int i = 0; i < 500; ++i) provider->handleNewFlow(flowFrom("/usr/bin/tool" + std::to_string(i), "https://a.test/"));
    EXPECT_EQ(provider->codeInfoCacheCount(), 500u);
    const auto lookups = signing.lookups();
    provider->handleNewFlow(flowFrom("/usr/bin/tool0", "https://a.test/"));
    EXPECT_EQ(signing.lookups(), lookups);  // cached
    provider->handleNewFlow(flowFrom("/usr/bin/tool500", "https://a.test/"));
    EXPECT_EQ(provider->codeInfoCacheCount(), 0u);
    provider->handleNewFlow(flowFrom("/usr/bin/tool0", "https://a.test/"));
    EXPECT_EQ(signing.lookups(), lookups + 2);  // looked up afresh
    EXPECT_EQ(provider->codeInfoCacheCount(), 1u);
    loadPolicy(policyJSON({}, {}, {}));
    EXPECT_EQ(provider->codeInfoCacheCount(), 0u);
}
