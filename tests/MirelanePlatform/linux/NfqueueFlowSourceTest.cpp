#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MirelanePlatform/linux/NfqueueFlowSource.h"
#include "MirelanePlatform/linux/ProcFs.h"
#include "support/FakeClock.h"

using namespace mirelane;
using namespace std::chrono_literals;
using Packet = NfqueueFlowSource::Packet;

namespace {

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 packet from 127.0.0.1:sport to 127.0.0.2:dport.
std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::uint16_t sport, std::uint16_t dport,
                               const std::string& payload, std::uint8_t tcpFlags = 0x02) {
    const std::size_t transport = protocol == 6 ? 20 : 8;
    std::vector<std::uint8_t> b(20 + transport + payload.size(), 0);
    b[0] = 0x45;
    put16(b, 2, static_cast<std::uint16_t>(b.size()));
    b[8] = 64;
    b[9] = protocol;
    const std::uint8_t src[] = {127, 0, 0, 1}, dst[] = {127, 0, 0, 2};
    std::memcpy(&b[12], src, 4);
    std::memcpy(&b[16], dst, 4);
    put16(b, 20, sport);
    put16(b, 22, dport);
    if (protocol == 6) {
        b[32] = 5 << 4;
        b[33] = tcpFlags;
    } else {
        put16(b, 24, static_cast<std::uint16_t>(8 + payload.size()));
    }
    std::memcpy(b.data() + 20 + transport, payload.data(), payload.size());
    return b;
}

// An IPv6 UDP packet ::1 → ::1 behind a destination-options header.
std::vector<std::uint8_t> ipv6Udp(std::uint16_t sport, std::uint16_t dport, const std::string& payload) {
    std::vector<std::uint8_t> b(40 + 8 + 8 + payload.size(), 0);
    b[0] = 0x60;
    put16(b, 4, static_cast<std::uint16_t>(8 + 8 + payload.size()));
    b[6] = 60;  // destination options
    b[7] = 64;
    b[23] = 1;
    b[39] = 1;
    b[40] = 17;  // then UDP
    b[41] = 0;   // 8 bytes
    put16(b, 48, sport);
    put16(b, 50, dport);
    put16(b, 52, static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(b.data() + 56, payload.data(), payload.size());
    return b;
}

}  // namespace

TEST(NfqueuePackets, ParsesTheTransportEndsAndPayload) {
    const auto syn = NfqueueFlowSource::parsePacket(ipv4(6, 40000, 443, ""));
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->transport, procfs::Transport::tcp);
    EXPECT_EQ(NfqueueFlowSource::addressText(syn->source), "127.0.0.1");
    EXPECT_EQ(NfqueueFlowSource::addressText(syn->destination), "127.0.0.2");
    EXPECT_EQ(syn->source.port, 40000);
    EXPECT_EQ(syn->destination.port, 443);
    EXPECT_TRUE(syn->payload.empty());
    EXPECT_FALSE(syn->finOrReset);

    // A parsed packet views the buffer it came from: each buffer outlives its view.
    const auto dataPacket = ipv4(6, 40000, 443, "hello", 0x18);
    const auto data = NfqueueFlowSource::parsePacket(dataPacket);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "hello");
    EXPECT_TRUE(NfqueueFlowSource::parsePacket(ipv4(6, 1, 2, "", 0x11))->finOrReset);
    EXPECT_TRUE(NfqueueFlowSource::parsePacket(ipv4(6, 1, 2, "", 0x04))->finOrReset);

    const auto udpPacket = ipv4(17, 5000, 53, "query");
    const auto udp = NfqueueFlowSource::parsePacket(udpPacket);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->transport, procfs::Transport::udp);
    EXPECT_EQ(std::string(udp->payload.begin(), udp->payload.end()), "query");

    const auto v6Packet = ipv6Udp(5000, 443, "quic");
    const auto v6 = NfqueueFlowSource::parsePacket(v6Packet);
    ASSERT_TRUE(v6);
    EXPECT_EQ(NfqueueFlowSource::addressText(v6->source), "::1");
    EXPECT_EQ(v6->destination.port, 443);
    EXPECT_EQ(std::string(v6->payload.begin(), v6->payload.end()), "quic");
}

TEST(NfqueuePackets, RefusesWhatDoesNotHold) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
    cases.emplace_back("empty", std::vector<std::uint8_t>{});
    cases.emplace_back("short header", bytesOf({0x45, 0, 0, 10}));
    auto b = ipv4(6, 1, 2, "x");
    cases.emplace_back("truncated", std::vector<std::uint8_t>(b.begin(), b.end() - 5));
    b = ipv4(6, 1, 2, "x");
    put16(b, 2, 200);
    cases.emplace_back("total length past the end", b);
    b = ipv4(6, 1, 2, "x");
    b[0] = 0x44;
    cases.emplace_back("header length below 20", b);
    b = ipv4(6, 1, 2, "x");
    put16(b, 6, 10);
    cases.emplace_back("a later fragment", b);
    b = ipv4(6, 1, 2, "x");
    b[32] = 15 << 4;
    cases.emplace_back("tcp data offset past the end", b);
    b = ipv4(17, 1, 2, "x");
    put16(b, 24, 100);
    cases.emplace_back("udp length past the end", b);
    b = ipv4(1, 1, 2, "");
    cases.emplace_back("icmp", b);
    b = ipv6Udp(1, 2, "x");
    b[41] = 200;
    cases.emplace_back("extension header past the end", b);
    b = ipv4(6, 1, 2, "");
    b[0] = 0x55;
    cases.emplace_back("version 5", b);
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(NfqueueFlowSource::parsePacket(bytes)) << name;
}

TEST(NfqueueRules, EveryQueueRuleBypassesAndTheJumpComesLast) {
    NfqueueFlowSource::Options options;
    options.queueNumber = 7;
    FilterSettings settings;
    settings.rules = {{"224.0.0.251", "5353", 32, FilterRule::Protocol::udp},
                      {"ff02::fb", "5353", 128, FilterRule::Protocol::udp},
                      {"169.254.0.0", "0", 16, FilterRule::Protocol::tcp},
                      {"10.0.0.0", "53", 8, FilterRule::Protocol::any}};
    const auto v4 = NfqueueFlowSource::installCommands(options, settings, NfqueueFlowSource::Family::ipv4);
    using Args = std::vector<std::string>;
    ASSERT_EQ(v4.size(), 8u);
    EXPECT_EQ(v4.front(), (Args{"-w", "-N", "MIRELANE-SIFTWALL"}));
    EXPECT_EQ(v4[1], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-d", "224.0.0.251/32", "-p", "udp", "--dport", "5353",
                           "-j", "ACCEPT"}));
    EXPECT_EQ(v4[2], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-d", "169.254.0.0/16", "-p", "tcp", "-j", "ACCEPT"}));
    EXPECT_EQ(v4[3][6], "tcp") << "a port with any protocol is both";
    EXPECT_EQ(v4[4][6], "udp");
    for (std::size_t i = 5; i < 7; ++i) {
        EXPECT_EQ(v4[i].back(), "--queue-bypass");
        EXPECT_NE(std::ranges::find(v4[i], "ORIGINAL"), v4[i].end());
        EXPECT_NE(std::ranges::find(v4[i], "0:16"), v4[i].end());
        EXPECT_NE(std::ranges::find(v4[i], "7"), v4[i].end());
    }
    EXPECT_EQ(v4.back(), (Args{"-w", "-I", "OUTPUT", "1", "-j", "MIRELANE-SIFTWALL"}));

    const auto v6 = NfqueueFlowSource::installCommands(options, settings, NfqueueFlowSource::Family::ipv6);
    ASSERT_EQ(v6.size(), 5u);
    EXPECT_EQ(v6[1][4], "ff02::fb/128");
    EXPECT_EQ(NfqueueFlowSource::removeCommands(options),
              (std::vector<Args>{{"-w", "-D", "OUTPUT", "-j", "MIRELANE-SIFTWALL"},
                                 {"-w", "-F", "MIRELANE-SIFTWALL"},
                                 {"-w", "-X", "MIRELANE-SIFTWALL"}}));
}

namespace {

// Answers from a script and counts its calls.
class ScriptedProvider final : public FlowProvider {
public:
    NewFlowVerdict newVerdict = NewFlowVerdict::allow();
    std::vector<DataVerdict> dataVerdicts;  // taken in order; allow when none are left
    std::vector<Flow> newFlows;
    std::vector<std::pair<std::uint64_t, std::string>> data;
    int completes = 0;

    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(FilterStopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const Flow& flow) override {
        newFlows.push_back(flow);
        return newVerdict;
    }
    DataVerdict handleOutboundData(const Flow&, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        data.emplace_back(offset, std::string(bytes.begin(), bytes.end()));
        if (dataVerdicts.empty()) return DataVerdict::allow();
        const auto verdict = dataVerdicts.front();
        dataVerdicts.erase(dataVerdicts.begin());
        return verdict;
    }
    DataVerdict handleOutboundDataComplete(const Flow&) override {
        ++completes;
        return DataVerdict::allow();
    }
};

Packet parsed(const std::vector<std::uint8_t>& bytes) {
    auto packet = NfqueueFlowSource::parsePacket(bytes);
    EXPECT_TRUE(packet);
    return *packet;
}

}  // namespace

TEST(NfqueueConnections, EachConnectionKeepsItsLastVerdict) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    std::array<std::uint8_t, 32> token{};
    token[0] = 42;
    int lookups = 0;
    NfqueueFlowSource::Connections connections(
        provider, [&](const Packet&) { ++lookups; return std::optional(token); }, clock, 100, 120s);

    // A dropped connection stays dropped, retransmissions included.
    provider.newVerdict = NewFlowVerdict::drop();
    const auto syn = ipv4(6, 40000, 9000, "");
    EXPECT_FALSE(connections.decide(parsed(syn)));
    EXPECT_FALSE(connections.decide(parsed(syn)));
    ASSERT_EQ(provider.newFlows.size(), 1u);
    const Flow& flow = provider.newFlows[0];
    EXPECT_TRUE(flow.isSocketFlow);
    EXPECT_FALSE(flow.urlHost);
    EXPECT_FALSE(flow.remoteHostname);
    EXPECT_EQ(flow.remoteEndpoint->hostname, "127.0.0.2");
    EXPECT_EQ(flow.remoteEndpoint->port, "9000");
    EXPECT_EQ(flow.sourceAppAuditToken, token);
    EXPECT_EQ(lookups, 1);

    // Another source port is another connection, with another identifier.
    provider.newVerdict = NewFlowVerdict::allow();
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40001, 9000, ""))));
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40001, 9000, "data", 0x18))));
    ASSERT_EQ(provider.newFlows.size(), 2u);
    EXPECT_NE(provider.newFlows[1].identifier, provider.newFlows[0].identifier);
    EXPECT_TRUE(provider.data.empty()) << "an allowed connection is not inspected";

    // Filter-data: packets pass until one has a payload, which is decided.
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(5, 1), DataVerdict::drop()};
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40002, 443, ""))));
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40002, 443, "", 0x10))));
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40002, 443, "first", 0x18))));
    EXPECT_FALSE(connections.decide(parsed(ipv4(6, 40002, 443, "second", 0x18))));
    EXPECT_FALSE(connections.decide(parsed(ipv4(6, 40002, 443, "second", 0x18)))) << "its retransmission";
    EXPECT_EQ(provider.data, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "first"}, {5, "second"}}));

    // A UDP flow's first packet is its first payload too.
    provider.dataVerdicts = {DataVerdict::allow()};
    EXPECT_TRUE(connections.decide(parsed(ipv4(17, 5000, 443, "quic"))));
    EXPECT_TRUE(connections.decide(parsed(ipv4(17, 5000, 443, "more"))));
    EXPECT_EQ(provider.data.back(), (std::pair<std::uint64_t, std::string>{0, "quic"}));
    EXPECT_EQ(provider.data.size(), 3u);

    // Outbound data that ends before any payload ends the inspection.
    provider.dataVerdicts = {};
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40003, 443, ""))));
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40003, 443, "", 0x11))));
    EXPECT_EQ(provider.completes, 1);
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 40003, 443, "late", 0x18))));
    EXPECT_EQ(provider.data.size(), 3u);
}

TEST(NfqueueConnections, TheTableIsBoundedAndForgetsIdleConnections) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, 3, 120s);
    provider.newVerdict = NewFlowVerdict::drop();
    for (std::uint16_t port = 1; port <= 3; ++port) EXPECT_FALSE(connections.decide(parsed(ipv4(6, port, 80, ""))));
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_FALSE(provider.newFlows[0].sourceAppAuditToken) << "no process found: no token";

    // Port 1 seen again is the most recent: the fourth connection pushes out port 2.
    EXPECT_FALSE(connections.decide(parsed(ipv4(6, 1, 80, ""))));
    provider.newVerdict = NewFlowVerdict::allow();
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 4, 80, ""))));
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_FALSE(connections.decide(parsed(ipv4(6, 1, 80, "")))) << "still remembered";
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 2, 80, "")))) << "forgotten, so decided afresh";

    // Idle for the whole window: forgotten when the next connection comes.
    clock.advance(120s);
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 5, 80, ""))));
    EXPECT_EQ(connections.size(), 1u);

    // A watched connection forgotten ends its inspection.
    provider.newVerdict = NewFlowVerdict::filterData(1);
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 6, 80, ""))));
    clock.advance(121s);
    EXPECT_TRUE(connections.decide(parsed(ipv4(6, 7, 80, ""))));
    EXPECT_EQ(provider.completes, 1);
}
