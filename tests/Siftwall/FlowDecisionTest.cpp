#include <gtest/gtest.h>

#include "ClientHello.h"
#include "MirelaneSharedCore/EventLog.h"
#include "SiftwallFixture.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "Siftwall/HostNames.h"
#include "Siftwall/ServerName.h"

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
}

TEST_F(SiftwallTest, AnAppIsWhatItsSignatureNamesNeverWhatItsFileIsCalled) {
    struct Case {
        const char* what;
        std::optional<std::string> exe, teamId, signingId;
        std::optional<std::string> displayName;
    };
    const std::vector<Case> cases{
        {"a signed browser, wherever it lies", "/tmp/x/renamed", "EQHXZ8M8AV", "com.google.Chrome", "Google Chrome"},
        {"a browser's helper", "/opt/google/chrome/chrome", "EQHXZ8M8AV", "com.google.Chrome.helper", "Google Chrome"},
        {"named like Chrome, unsigned", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", std::nullopt,
         std::nullopt, std::nullopt},
        {"a file called chrome", "/home/kid/chrome", std::nullopt, std::nullopt, std::nullopt},
        {"Chrome's identifier under another team", "/usr/bin/x", "BADTEAM001", "com.google.Chrome", std::nullopt},
        {"a catalogue app", "/usr/bin/y", "2CFABCH843", "com.roblox.RobloxPlayer", "Roblox"},
        {"a signed app nobody knows", "/usr/bin/z", "SOMETEAM01", "com.example.tool", std::nullopt},
    };
    for (const auto& c : cases) {
        const Flow flow = flowFrom(mirelane::testing::SignedApp{*c.exe, c.teamId, c.signingId}, "https://a.test/");
        const CodeInfo info = provider->codeInfo(flow);
        EXPECT_EQ(info.displayName, c.displayName) << c.what;
        EXPECT_EQ(info.teamId, c.teamId) << c.what;
        EXPECT_EQ(info.signingId, c.signingId) << c.what;
    }
}

TEST_F(SiftwallTest, APausedFilterAllowsEveryFlowAndOnlyCounts) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"],"dormantMode":true)"));
    const auto flow = flowFrom("/Applications/Bad.app/Contents/MacOS/Bad", "https://blocked.test/", {"BADTEAM001"});
    EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::allow());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(provider->counters().flowsTotal.load(), 1);
    EXPECT_EQ(provider->lastSeen().lastFlowHost, "blocked.test");
}

// Each new connection was a debug line, thousands a minute under ordinary
// load, all kept by journald: only the first lines of each minute are
// written, the next minute's first line says how many were left out, and
// the heartbeat still counts every flow.
TEST_F(SiftwallTest, ConnectionsAreLoggedAFewAMinuteWithTheRestCounted) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    constexpr int kMinute = FilterDataProvider::kConnectionLinesPerMinute;
    auto connect = [&](int n) {
        for (int i = 0; i < n; ++i)
            provider->handleNewFlow(flowFrom(std::nullopt, "https://site" + std::to_string(i) + ".test/"));
    };
    connect(2300);
    EXPECT_EQ(logged("handleNewFlow: host=").size(), static_cast<std::size_t>(kMinute));
    EXPECT_EQ(logged("handleNewFlow: host=site0.test ").size(), 1u);
    EXPECT_TRUE(logged("left out").empty());
    clock.advance(30s);
    connect(10);
    EXPECT_EQ(logged("handleNewFlow: host=").size(), static_cast<std::size_t>(kMinute));
    clock.advance(31s);
    connect(1);
    const auto said = logged("more connection lines left out");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].message, std::to_string(2310 - kMinute) + " more connection lines left out before this one (at most " +
                                   std::to_string(kMinute) + " a minute)");
    EXPECT_EQ(said[0].level, LogLevel::debug);
    EXPECT_EQ(logged("handleNewFlow: host=").size(), static_cast<std::size_t>(kMinute + 1));
    EXPECT_EQ(provider->counters().flowsTotal.load(), 2311);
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

// A socket whose process was never found is shown with the programs its
// user runs: refused when one of them is a blocked app, judged as an app
// unknown otherwise.
TEST_F(SiftwallTest, AFlowWhoseProcessWasNotFoundIsRefusedWhenItsUserRunsABlockedApp) {
    loadPolicy(policyJSON({}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"])"));
    const auto bad = signing.tokenFor("/usr/bin/bad", std::string("BADTEAM001"));
    const auto fine = signing.tokenFor("/usr/bin/fine", std::string("FINETEAM01"));
    struct Case {
        const char* what;
        std::vector<std::array<std::uint8_t, 32>> programs;
        NewFlowVerdict verdict;
    };
    const std::vector<Case> cases{
        {"its user runs the blocked app among others", {fine, bad}, NewFlowVerdict::drop()},
        {"its user runs only allowed programs", {fine}, NewFlowVerdict::allow()},
        {"its user runs nothing the filter can see", {}, NewFlowVerdict::allow()},
    };
    for (const auto& c : cases) {
        Flow flow = flowFrom(std::nullopt, "https://anything.test/");
        flow.possibleSourceAppAuditTokens = c.programs;
        flow.sourceUser = 1001;
        EXPECT_EQ(provider->handleNewFlow(flow), c.verdict) << c.what;
    }
    // The refusal's program is not known: the blocked app's traffic it may
    // not be, and the parents are told nothing. It is logged once a minute
    // for each user, however many such refusals come.
    EXPECT_FALSE(lastEvent());
    EXPECT_TRUE(logged("Blocked app traffic: teamId=BADTEAM001").empty());
    const std::string line = "Blocked traffic of an app not found: its user (1001) runs teamId=BADTEAM001";
    const auto refuseUnfound = [&](std::uint32_t user) {
        Flow flow = flowFrom(std::nullopt, "https://anything.test/");
        flow.possibleSourceAppAuditTokens = std::vector{bad};
        flow.sourceUser = user;
        EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::drop());
    };
    for (int i = 0; i < 5; ++i) refuseUnfound(1001);
    EXPECT_EQ(logged(line).size(), 1u);
    refuseUnfound(1002);
    EXPECT_EQ(logged("its user (1002) runs").size(), 1u) << "another user's first";
    clock.advance(std::chrono::seconds(61));
    refuseUnfound(1001);
    EXPECT_EQ(logged(line).size(), 2u) << "a minute later";
    EXPECT_FALSE(lastEvent());
    // The provider tells the source which holders to look for: those whose
    // flows are refused, while any app is blocked.
    EXPECT_TRUE(provider->refusesSomeHolder());
    EXPECT_TRUE(provider->refusesHolder(bad));
    EXPECT_FALSE(provider->refusesHolder(fine));
    loadPolicy(policyJSON({}, {}, {}));
    EXPECT_FALSE(provider->refusesSomeHolder());
    EXPECT_FALSE(provider->refusesHolder(bad));
    loadPolicy(policyJSON({}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"])"));
    // Found, the flow is its process's alone.
    Flow found = flowFrom(std::nullopt, "https://anything.test/");
    found.sourceAppAuditToken = fine;
    found.possibleSourceAppAuditTokens = std::vector{bad};
    EXPECT_EQ(provider->handleNewFlow(found), NewFlowVerdict::allow());
}

// A user's program that not even root can open (on the user's own FUSE
// mount) may be any app: refused while the policy blocks one, found as the
// socket's holder or among the programs its user runs. Root's is judged as
// an unknown app, as before.
TEST_F(SiftwallTest, AUsersProgramThatCannotBeReadIsRefusedWhileAnyAppIsBlocked) {
    const auto users = signing.tokenForUnread("/home/kid/mnt/game", 65534);
    const auto roots = signing.tokenForUnread("/mnt/tool", 0);
    struct Case {
        const char* what;
        bool appBlocked;
        std::array<std::uint8_t, 32> token;
        NewFlowVerdict verdict;
    };
    const std::vector<Case> cases{
        {"a user's, an app blocked", true, users, NewFlowVerdict::drop()},
        {"a user's, no app blocked", false, users, NewFlowVerdict::allow()},
        {"root's, an app blocked", true, roots, NewFlowVerdict::allow()},
    };
    for (const auto& c : cases) {
        loadPolicy(c.appBlocked ? policyJSON({}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"])")
                                : policyJSON({}, {}, {}));
        Flow flow = flowFrom(std::nullopt, "https://anything.test/");
        flow.sourceAppAuditToken = c.token;
        EXPECT_EQ(provider->handleNewFlow(flow), c.verdict) << c.what;
        EXPECT_EQ(provider->refusesHolder(c.token), c.verdict == NewFlowVerdict::drop()) << c.what;
    }
    EXPECT_EQ(logged("Blocked traffic of a program that cannot be read (not even by root, while apps are blocked): "
                     "/home/kid/mnt/game")
                  .size(),
              1u);
    const auto event = lastEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "/home/kid/mnt/game");
    EXPECT_EQ(event->detail, "traffic of a program that cannot be read blocked");
    // Among the programs of a user whose socket was not found.
    loadPolicy(policyJSON({}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"])"));
    Flow unfound = flowFrom(std::nullopt, "https://anything.test/");
    unfound.possibleSourceAppAuditTokens = std::vector{users};
    EXPECT_EQ(provider->handleNewFlow(unfound), NewFlowVerdict::drop());
}

TEST_F(SiftwallTest, NewFlowsAreWatchedOnlyWhenTheirVerdictCanChange) {
    serverList("adult", {"adult.test"});
    loadPolicy(policyJSON({"blocked.test"}, {"adult"}, {"ok.test"}));
    const auto& firefox = mirelane::testing::kFirefox;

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

TEST_F(SiftwallTest, HostlessFlowsToWebPortsGetTheServerNamePeek) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    auto socketTo = [&](const std::string& address, const std::string& port,
                        SocketProtocol protocol = SocketProtocol::tcp) {
        Flow flow = flowFrom("/usr/bin/curl", std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{address, port};
        flow.socketProtocol = protocol;
        return flow;
    };
    // TLS, QUIC and plain HTTP name their server in their first bytes.
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "443")), NewFlowVerdict::filterData(4096));
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "443", SocketProtocol::udp)),
              NewFlowVerdict::filterData(4096));
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "80")), NewFlowVerdict::filterData(4096));
    EXPECT_EQ(provider->counters().sniSniffsAttempted.load(), 3);
    EXPECT_EQ(provider->trackedFlowCount(), 3u);
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "8080")), NewFlowVerdict::allow());
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "80", SocketProtocol::udp)), NewFlowVerdict::allow());
    EXPECT_EQ(provider->handleNewFlow(socketTo("203.0.113.5", "53", SocketProtocol::udp)), NewFlowVerdict::allow());
    // Link-local and multicast addresses are read as any other: a proxy on
    // the local link is reached at its fe80:: address.
    for (const char* address : {"169.254.3.3", "224.0.0.9", "255.255.255.255", "fe80::1", "ff02::fb"})
        EXPECT_EQ(provider->handleNewFlow(socketTo(address, "443")), NewFlowVerdict::filterData(4096)) << address;
    Flow browserFlow = socketTo("203.0.113.5", "443");
    browserFlow.isSocketFlow = false;
    EXPECT_EQ(provider->handleNewFlow(browserFlow), NewFlowVerdict::allow());
    EXPECT_EQ(provider->counters().sniSniffsAttempted.load(), 8);
}

TEST_F(SiftwallTest, AClientHelloInPiecesIsReadOnceItIsWhole) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    const auto hellos = mirelane::testing::capturedHellos();
    std::vector<std::uint8_t> hello;
    for (const auto& h : hellos)
        if (h.serverName == "blocked.test") hello = h.bytes;
    ASSERT_GT(hello.size(), 100u);
    auto peeked = [&] {
        Flow flow = flowFrom("/usr/bin/curl", std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
        EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(4096));
        return flow;
    };
    auto part = [](const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // Cut in its record header, then in its body: each piece goes on (no
    // server answers half a hello), and the source is asked for the bytes
    // still missing; the last piece is decided on the whole hello.
    const Flow flow = peeked();
    EXPECT_EQ(provider->handleOutboundData(flow, 0, part(hello, 0, 3)), DataVerdict::passAndPeek(3, 2));
    EXPECT_EQ(provider->handleOutboundData(flow, 3, part(hello, 3, 60)), DataVerdict::passAndPeek(57, hello.size() - 60));
    EXPECT_EQ(provider->handleOutboundData(flow, 60, part(hello, 60, hello.size())), DataVerdict::drop());
    EXPECT_EQ(logged("Blocked domain (sni): blocked.test").size(), 1u);
    EXPECT_EQ(provider->trackedFlowCount(), 0u);
    // A source that holds the bytes back shows them again from the start.
    const Flow again = peeked();
    EXPECT_EQ(provider->handleOutboundData(again, 0, part(hello, 0, 60)).kind, DataVerdict::Kind::passAndPeek);
    EXPECT_EQ(provider->handleOutboundData(again, 0, hello), DataVerdict::drop());

    // The same hello in two handshake records, as a sender may split it.
    std::vector<std::uint8_t> records{22, 3, 1, 0, 40};
    records.insert(records.end(), hello.begin() + 5, hello.begin() + 45);
    const std::size_t rest = hello.size() - 45;
    records.insert(records.end(), {22, 3, 1, static_cast<std::uint8_t>(rest >> 8), static_cast<std::uint8_t>(rest)});
    records.insert(records.end(), hello.begin() + 45, hello.end());
    const Flow split = peeked();
    EXPECT_EQ(provider->handleOutboundData(split, 0, part(records, 0, 45)).kind, DataVerdict::Kind::passAndPeek);
    EXPECT_EQ(provider->handleOutboundData(split, 45, part(records, 45, records.size())), DataVerdict::drop());

    // A hello declaring more than is ever read is refused.
    std::vector<std::uint8_t> huge{22, 3, 1, 0x40, 0x00, 1, 0x00, 0x50, 0x00};
    huge.resize(64, 0);
    const Flow big = peeked();
    EXPECT_EQ(provider->handleOutboundData(big, 0, huge), DataVerdict::drop());
}

TEST_F(SiftwallTest, FlowsWaitingForTheirNameAreBoundedInNumber) {
    // Each keeps what it has sent of its hello; a sender that opens a great
    // many and never finishes them cannot make the filter keep them all.
    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    const std::vector<std::uint8_t> start{22, 3, 1, 0x02, 0x00, 1, 0x00, 0x01};
    auto partial = [&] {
        Flow flow = flowFrom("/usr/bin/curl", std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
        provider->handleNewFlow(flow);
        return provider->handleOutboundData(flow, 0, start);
    };
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(partial().kind, DataVerdict::Kind::passAndPeek) << i;
    EXPECT_EQ(partial(), DataVerdict::drop());
    EXPECT_EQ(logged("flows already wait for their server name").size(), 1u);
}

TEST_F(SiftwallTest, PlainHttpIsDecidedByTheHostOfEveryRequest) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    auto request = [&](const std::string& head) {
        Flow flow = flowFrom("/usr/bin/curl", std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "80"};
        EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(4096));
        return std::pair{flow, std::vector<std::uint8_t>(head.begin(), head.end())};
    };
    struct Case {
        const char* what;
        std::string head;
        DataVerdict verdict;
    };
    // An allowed request goes on, and the flow is read on for the next.
    const DataVerdict readOn = DataVerdict::passAndPeek(0, 1);
    const std::vector<Case> cases{
        {"a blocked host", "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n", DataVerdict::drop()},
        {"its subdomain, in capitals, with a port", "GET / HTTP/1.1\r\nhOST:  WWW.Blocked.Test:8080 \r\n\r\n",
         DataVerdict::drop()},
        {"an absolute target naming it", "GET http://blocked.test/x HTTP/1.1\r\nHost: ok.test\r\n\r\n",
         DataVerdict::drop()},
        {"a second Host naming it", "GET / HTTP/1.1\r\nHost: ok.test\r\nHost: blocked.test\r\n\r\n",
         DataVerdict::drop()},
        {"an allowed host", "POST /form HTTP/1.1\r\nHost: ok.test\r\nContent-Length: 0\r\n\r\n", readOn},
        // Served as the server's default site, unknown here: refused, as an
        // HTTP/2 request without :authority is.
        {"no host at all", "GET / HTTP/1.0\r\n\r\n", DataVerdict::drop()},
        {"an empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", DataVerdict::drop()},
        // Read as servers read it.
        {"after empty lines", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n", DataVerdict::drop()},
        {"a lower-case method", "get / HTTP/1.1\r\nHost: blocked.test\r\n\r\n", DataVerdict::drop()},
        {"lines ended by a bare LF", "GET / HTTP/1.1\nHost: blocked.test\n\n", DataVerdict::drop()},
        {"an allowed host, bare LF", "GET / HTTP/1.1\nHost: ok.test\r\n\n", readOn},
        {"a CONNECT to it", "CONNECT blocked.test:443 HTTP/1.1\r\nHost: ok.test\r\n\r\n", DataVerdict::drop()},
        {"a second request for it", "GET / HTTP/1.1\r\nHost: ok.test\r\n\r\nGET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
         DataVerdict::drop()},
        // An opening no server would read as a request of ours cannot be
        // judged: refused.
        {"not HTTP", "\x16\x03\x01 hello", DataVerdict::drop()},
        {"a tab after the method", "GET\t/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n", DataVerdict::drop()},
    };
    for (const auto& c : cases) {
        const auto [flow, bytes] = request(c.head);
        const DataVerdict expected = c.verdict == readOn ? DataVerdict::passAndPeek(bytes.size(), 1) : c.verdict;
        EXPECT_EQ(provider->handleOutboundData(flow, 0, bytes), expected) << c.what;
    }
    EXPECT_EQ(logged("Blocked domain (http): blocked.test").size(), 8u);
    EXPECT_EQ(logged("whose opening is not a request it can read (http)").size(), 4u);
    EXPECT_EQ(logged("Blocked domain (http): WWW.Blocked.Test").size(), 1u);

    // A head in pieces is held back (a server answers a head as soon as it
    // is whole) until its blank line; one that never ends within the limit
    // is refused.
    const auto [partial, bytes] = request("GET / HTTP/1.1\r\nHost: blocked.test\r\n");
    EXPECT_EQ(provider->handleOutboundData(partial, 0, bytes), DataVerdict::passAndPeek(0, bytes.size() + 1));
    std::vector<std::uint8_t> whole = bytes;
    whole.insert(whole.end(), {'\r', '\n'});
    EXPECT_EQ(provider->handleOutboundData(partial, 0, whole), DataVerdict::drop());
    // Its stream's end before its blank line: a server reads what came as
    // the whole head; none of it was judged, and it is refused.
    const auto [cutShort, head] = request("GET / HTTP/1.1\r\nHost: blocked.test\r\n");
    EXPECT_EQ(provider->handleOutboundData(cutShort, 0, head), DataVerdict::passAndPeek(0, head.size() + 1));
    EXPECT_EQ(provider->handleOutboundDataComplete(cutShort), DataVerdict::drop());
    // A second head after an allowed one: the first goes on, the second is
    // held until whole, then judged.
    const std::string first = "GET / HTTP/1.1\r\nHost: ok.test\r\n\r\n";
    const auto [pipelined, both] = request(first + "GET / HTTP/1.1\r\nHost: bloc");
    const auto verdict = provider->handleOutboundData(pipelined, 0, both);
    EXPECT_EQ(verdict.kind, DataVerdict::Kind::passAndPeek);
    EXPECT_EQ(verdict.passBytes, first.size());
    const std::string second = "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    EXPECT_EQ(provider->handleOutboundData(pipelined, first.size(), std::vector<std::uint8_t>(second.begin(), second.end())),
              DataVerdict::drop());
    // A body over two deliveries, each shown once, then a head behind it;
    // the flow's name counts once, however many requests follow.
    const auto resolvedBefore = provider->counters().sniSniffsResolved.load();
    const std::string post = "POST / HTTP/1.1\r\nHost: ok.test\r\nContent-Length: 10\r\n\r\n12345";
    const auto [withBody, postBytes] = request(post);
    EXPECT_EQ(provider->handleOutboundData(withBody, 0, postBytes), DataVerdict::passAndPeek(postBytes.size(), 1));
    const std::string again = "67890GET / HTTP/1.1\r\nHost: ok.test\r\n\r\n";
    EXPECT_EQ(provider->handleOutboundData(withBody, post.size(), std::vector<std::uint8_t>(again.begin(), again.end())),
              DataVerdict::passAndPeek(again.size(), 1));
    EXPECT_EQ(provider->counters().sniSniffsResolved.load(), resolvedBefore + 1);
    const std::string last = "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    EXPECT_EQ(provider->handleOutboundData(withBody, post.size() + again.size(),
                                           std::vector<std::uint8_t>(last.begin(), last.end())),
              DataVerdict::drop());
    const auto [endless, start] = request("GET / HTTP/1.1\r\nX-Pad: " + std::string(kMaxNamingBytes, 'a'));
    EXPECT_EQ(provider->handleOutboundData(endless, 0, start), DataVerdict::drop());
}

TEST_F(SiftwallTest, AFlowWhoseProcessRunsAnotherProgramIsJudgedAsThatProgram) {
    loadPolicy(policyJSON({"blocked.test"}, {}, {}, R"("blockedAppTeamIds":["BADTEAM001"])"));
    // Watched for its name, then its bytes come from a blocked app.
    Flow flow = flowFrom("/usr/bin/tool", std::nullopt);
    flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
    ASSERT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(4096));
    const std::vector<std::uint8_t> start{22, 3, 1, 0x02, 0x00, 1, 0x00, 0x01};
    EXPECT_EQ(provider->handleOutboundData(flow, 0, start).kind, DataVerdict::Kind::passAndPeek);
    flow.sourceAppAuditToken = signing.tokenFor("/usr/bin/bad", std::string("BADTEAM001"));
    EXPECT_EQ(provider->handleOutboundData(flow, 8, std::vector<std::uint8_t>(16, 0)), DataVerdict::drop());
    EXPECT_EQ(logged("Blocked app traffic: teamId=BADTEAM001").size(), 1u);
    EXPECT_EQ(provider->trackedFlowCount(), 0u);

    // Another program that is allowed goes on being read.
    Flow other = flowFrom("/usr/bin/tool", std::nullopt);
    other.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
    provider->handleNewFlow(other);
    EXPECT_EQ(provider->handleOutboundData(other, 0, start).kind, DataVerdict::Kind::passAndPeek);
    other.sourceAppAuditToken = signing.tokenFor("/usr/bin/fine", std::string("FINETEAM01"));
    EXPECT_EQ(provider->handleOutboundData(other, 8, std::vector<std::uint8_t>(16, 0)).kind,
              DataVerdict::Kind::passAndPeek);
}

TEST_F(SiftwallTest, QuicIsDecidedByTheClientHelloOfItsInitialPackets) {
    // The Initial packets come from an implementation of their own (Python's
    // cryptography), protected as a browser protects them.
    const auto datagrams = mirelane::testing::probeQuicDatagrams;
    if (datagrams({"probe.test"}).empty()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";

    loadPolicy(policyJSON({"blocked.test"}, {}, {}));
    auto quicFlow = [&] {
        Flow flow = flowFrom("/usr/bin/curl", std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
        flow.socketProtocol = SocketProtocol::udp;
        EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(4096));
        return flow;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        DataVerdict verdict;
    };
    const std::vector<Case> cases{
        {"one Initial, blocked", {"blocked.test"}, DataVerdict::drop()},
        {"one Initial, allowed", {"ok.test"}, DataVerdict::allow()},
        {"two datagrams out of order, blocked",
         {"www.blocked.test", "--alpn-bytes", "2000", "--datagrams", "2", "--reorder"},
         DataVerdict::drop()},
        {"three datagrams, allowed", {"ok.test", "--alpn-bytes", "3000", "--datagrams", "3"}, DataVerdict::allow()},
        {"a hello naming no server", {"-"}, DataVerdict::drop()},
    };
    for (const auto& c : cases) {
        const auto sent = datagrams(c.args);
        ASSERT_FALSE(sent.empty()) << c.what;
        const Flow flow = quicFlow();
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
            EXPECT_EQ(provider->handleOutboundData(flow, offset, sent[i]), DataVerdict::passAndPeek(0, 1))
                << c.what << ": held until the hello is whole";
            offset += sent[i].size();
        }
        EXPECT_EQ(provider->handleOutboundData(flow, offset, sent.back()), c.verdict) << c.what;
    }
    EXPECT_EQ(logged("Blocked domain (sni): www.blocked.test").size(), 1u);

    // What cannot be read on UDP port 443 is dropped: the browser falls back
    // to TCP. A packet whose protection does not open counts as unreadable.
    auto tampered = datagrams({"ok.test"}).front();
    tampered[tampered.size() - 1] ^= 1;
    for (const auto& bytes : {std::vector<std::uint8_t>{0xC0, 0, 0, 0, 1, 0xFF}, std::vector<std::uint8_t>(50, 0x40),
                              tampered}) {
        const Flow flow = quicFlow();
        EXPECT_EQ(provider->handleOutboundData(flow, 0, bytes), DataVerdict::drop());
    }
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
    auto peeked = [&](const mirelane::testing::SignedApp& app) {
        Flow flow = flowFrom(app, std::nullopt);
        flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
        EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::filterData(4096));
        return flow;
    };
    const Flow blocked = peeked({"/usr/bin/curl", std::nullopt, std::nullopt});
    EXPECT_EQ(provider->handleOutboundData(blocked, 0, helloFor("blocked.test")), DataVerdict::drop());
    const Flow other = peeked({"/usr/bin/curl", std::nullopt, std::nullopt});
    EXPECT_EQ(provider->handleOutboundData(other, 0, helloFor("www.example.org")), DataVerdict::allow());
    EXPECT_EQ(provider->counters().nonBrowserAllowsTotal.load(), 1);
    EXPECT_EQ(provider->counters().sniSniffsResolved.load(), 2);
    EXPECT_EQ(provider->lastSeen().lastFlowHost, "www.example.org");
    EXPECT_EQ(provider->trackedFlowCount(), 0u);

    // Bytes that are no TLS handshake: a server reads no name from them
    // that was judged here. Refused, no longer watched.
    const Flow garbage = peeked({"/usr/bin/curl", std::nullopt, std::nullopt});
    EXPECT_EQ(provider->handleOutboundData(garbage, 0, std::vector<std::uint8_t>(100, 7)), DataVerdict::drop());
    EXPECT_EQ(provider->trackedFlowCount(), 0u);

    // A browser to a host worth watching stays watched under its name.
    loadPolicy(policyJSON({"blocked.test"}, {}, {"mixed.case.example"}));
    const Flow browser = peeked(mirelane::testing::kSafari);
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
    const auto& safari = mirelane::testing::kSafari;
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
    const auto& safari = mirelane::testing::kSafari;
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

    // An edited signer table empties it too, at the next look.
    provider->checkSignerTable();
    provider->handleNewFlow(flowFrom("/usr/bin/tool0", "https://a.test/"));
    provider->checkSignerTable();
    EXPECT_EQ(provider->codeInfoCacheCount(), 1u) << "unchanged";
    ++signing.generation;
    provider->checkSignerTable();
    EXPECT_EQ(provider->codeInfoCacheCount(), 0u);
}
