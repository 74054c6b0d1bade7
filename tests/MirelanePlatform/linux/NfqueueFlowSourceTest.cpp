#include <gtest/gtest.h>

#include <map>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/syscall.h>
#include <linux/io_uring.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <grp.h>
#include <malloc.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/KernelFileTables.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "MirelanePlatform/linux/NfqueueFlowSource.h"
#include "MirelanePlatform/linux/ProcFs.h"
#include "MirelanePlatform/linux/SocketConnects.h"
#include "MirelanePlatform/linux/SocketDiag.h"
#include "MirelanePlatform/linux/SocketOwners.h"
#include "support/TestCgroup.h"
#include "support/FakeClock.h"
#include "support/NetNamespace.h"
#include "support/SanitizerSlowdown.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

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

// An IPv4 packet from 127.0.0.1:sport to 127.0.0.2:dport (TCP: its
// sequence number `sequence`).
std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::uint16_t sport, std::uint16_t dport,
                               const std::string& payload, std::uint8_t tcpFlags = 0x02,
                               std::uint32_t sequence = 1000) {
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
        for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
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
    EXPECT_TRUE(syn->syn);

    // A parsed packet views the buffer it came from: each buffer outlives its view.
    const auto dataPacket = ipv4(6, 40000, 443, "hello", 0x18);
    const auto data = NfqueueFlowSource::parsePacket(dataPacket);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "hello");
    EXPECT_FALSE(data->syn);
    EXPECT_EQ(data->sequence, 1000u);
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

TEST(NfqueuePackets, OtherProtocolsAreToldWithTheirEnds) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint8_t> protocol;  // none: not another protocol's
    };
    auto icmp = ipv4(1, 1, 2, "");
    auto udpLite = ipv4(136, 1, 2, "");
    auto v6Hop = ipv6Udp(1, 2, "x");
    v6Hop[6] = 0;   // a hop-by-hop header first,
    v6Hop[40] = 58;  // then ICMPv6
    v6Hop[41] = 0;
    auto v6Udp = ipv6Udp(1, 2, "x");
    auto truncated = ipv6Udp(1, 2, "x");
    truncated[6] = 0;
    truncated[41] = 200;
    const Case cases[] = {
        {"icmp", icmp, 1},
        {"udp-lite", udpLite, 136},
        {"icmpv6 past a hop-by-hop header", v6Hop, 58},
        {"tcp", ipv4(6, 1, 2, "x"), std::nullopt},
        {"udp", ipv4(17, 1, 2, "x"), std::nullopt},
        {"udp over ipv6", v6Udp, std::nullopt},
        {"an extension header past the end", truncated, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto other = NfqueueFlowSource::parseOtherPacket(c.bytes);
        ASSERT_EQ(other.has_value(), c.protocol.has_value()) << c.what;
        if (!other) continue;
        EXPECT_EQ(other->protocol, *c.protocol) << c.what;
        EXPECT_EQ(other->destination.port, 0) << c.what;
        EXPECT_EQ(NfqueueFlowSource::addressText(other->destination), other->destination.addressLength == 4 ? "127.0.0.2" : "::1")
            << c.what;
    }
}

TEST(NfqueueRules, DecidedConnectionsLeaveFirstAndOnlyRootsAndLoopbacksPacketsGoOnUnread) {
    NfqueueFlowSource::Options options;
    options.queueNumber = 7;
    FilterSettings settings;
    settings.rules = {{"224.0.0.251", "5353", 32, FilterRule::Protocol::udp},
                      {"ff02::fb", "5353", 128, FilterRule::Protocol::udp},
                      {"169.254.0.0", "0", 16, FilterRule::Protocol::tcp},
                      {"10.0.0.0", "53", 8, FilterRule::Protocol::any}};
    using Args = std::vector<std::string>;
    // The chain's own rules, and those of the chain that hands packets to
    // their users' queues (made right after it).
    const auto split = [](const std::vector<Args>& all) {
        std::pair<std::vector<Args>, std::vector<Args>> out;
        for (const auto& command : all) {
            if (command[2] == "MIRELANE-SIFTWALL-Q") {
                (command[1] == "-N" ? out.first : out.second).push_back(command);
            } else {
                out.first.push_back(command);
            }
        }
        return out;
    };
    const auto all4 = NfqueueFlowSource::installCommands(options, settings, NfqueueFlowSource::Family::ipv4);
    ASSERT_GE(all4.size(), 2u);
    EXPECT_EQ(all4[1], (Args{"-w", "-N", "MIRELANE-SIFTWALL-Q"})) << "made before anything jumps to it";
    auto [v4, queues4] = split(all4);
    std::erase(v4, all4[1]);
    ASSERT_EQ(v4.size(), 28u);
    EXPECT_EQ(v4.front(), (Args{"-w", "-N", "MIRELANE-SIFTWALL"}));
    // A QUIC long-header packet is shown whatever its connection's mark
    // (a new connection's Initial on the ends of a decided one), but for one
    // coming back with its verdict.
    EXPECT_EQ(v4[1], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "udp", "--dport", "443", "-m", "mark", "--mark",
                           "0x0/0x300000", "-m", "u32", "--u32", "0>>22&0x3C@8>>24&0x80=0x80", "-j",
                           "MIRELANE-SIFTWALL-Q"}));
    // An allowed connection's packets leave at once (but for one bringing
    // a new connection's verdict to its entry); a decided packet's mark
    // goes to its connection (and ends its inspection); a refused
    // connection's packets are rejected, those the app sends only.
    EXPECT_EQ(v4[2], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-m", "connmark", "--mark", "0x100000/0x100000", "-m",
                           "mark", "--mark", "0x0/0x300000", "-j", "RETURN"}));
    EXPECT_EQ(v4[3], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-m", "mark", "--mark", "0x200000/0x200000", "-j",
                           "CONNMARK", "--set-xmark", "0x200000/0xb00000"}));
    EXPECT_EQ(v4[4], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-m", "mark", "--mark", "0x100000/0x100000", "-j",
                           "CONNMARK", "--set-xmark", "0x100000/0xb00000"}));
    EXPECT_EQ(v4[5], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "-m", "connmark", "--mark",
                           "0x200000/0x200000", "-m", "conntrack", "--ctdir", "ORIGINAL", "-j", "REJECT",
                           "--reject-with", "tcp-reset"}));
    EXPECT_EQ(v4[6], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-m", "connmark", "--mark", "0x200000/0x200000", "-m",
                           "conntrack", "--ctdir", "ORIGINAL", "-j", "REJECT"}));
    // What a user's socket sends back on a refused connection a peer
    // opened goes nowhere (the rejection's own reset has no socket); over
    // TCP also what a socket its holder closed sends on (it has no owner),
    // but for a reset.
    EXPECT_EQ(v4[7], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "!", "--tcp-flags", "RST", "RST", "-m",
                           "connmark", "--mark", "0x200000/0x200000", "-m", "conntrack", "--ctdir", "REPLY", "!", "-o",
                           "lo", "-m", "owner", "!", "--uid-owner", "0", "-j", "DROP"}));
    EXPECT_EQ(v4[8], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "udp", "-m", "connmark", "--mark",
                           "0x200000/0x200000", "-m", "conntrack", "--ctdir", "REPLY", "!", "-o", "lo", "-m", "owner",
                           "--uid-owner", "1-4294967294", "-j", "DROP"}));
    // A TCP packet that connection tracking cannot place carries no entry,
    // so no decision (a SYN sent back on the ends of a connection a peer
    // opened, as two SYNs cross): anyone's but root's, a reset aside, goes
    // nowhere, before any rule that would let it by.
    EXPECT_EQ(v4[9], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "!", "--tcp-flags", "RST", "RST", "-m",
                           "conntrack", "--ctstate", "INVALID", "-m", "owner", "!", "--uid-owner", "0", "-j",
                           "DROP"}));
    EXPECT_EQ(v4[10], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-m", "connmark", "--mark", "0x100000/0x100000", "-j",
                            "RETURN"}))
        << "and a connection marked allowed just now";
    // One still under inspection past the packets the queue shows is
    // rejected by the kernel itself.
    EXPECT_EQ(v4[11], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "-m", "connmark", "--mark",
                            "0x800000/0x800000", "-m", "conntrack", "--ctdir", "ORIGINAL", "-m", "connbytes",
                            "--connbytes", "17:", "--connbytes-dir", "original", "--connbytes-mode", "packets", "-j",
                            "REJECT", "--reject-with", "tcp-reset"}));
    EXPECT_EQ(v4[12], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-d", "224.0.0.251/32", "-p", "udp", "--dport", "5353",
                            "-j", "ACCEPT"}));
    EXPECT_EQ(v4[13], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-d", "169.254.0.0/16", "-p", "tcp", "-j", "ACCEPT"}));
    EXPECT_EQ(v4[14][6], "tcp") << "a port with any protocol is both";
    EXPECT_EQ(v4[15][6], "udp");
    // What a socket answers on a connection a peer opened, until it is
    // decided, is shown, marked as an answer (but over loopback, and but a
    // pure acknowledgement or a reset, which carry nothing to judge): over TCP also
    // when its socket has no owner any more (closed, it sends on what it
    // was given); root's never.
    ASSERT_NE(std::ranges::find(v4[16], "--bytecode"), v4[16].end());
    ASSERT_NE(std::ranges::find(v4[20], "--bytecode"), v4[20].end());
    const std::string noPayload = std::ranges::find(v4[20], "--bytecode")[1];
    EXPECT_EQ(v4[16], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "--tcp-flags", "ALL", "ACK", "-m",
                            "conntrack", "--ctdir", "REPLY", "-m", "bpf", "--bytecode", noPayload, "-j", "RETURN"}))
        << "the same test of a payload as for the first packets";
    EXPECT_EQ(v4[17], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "!", "--tcp-flags", "RST", "RST", "-m",
                            "conntrack", "--ctdir", "REPLY", "!", "-o", "lo", "-m", "owner", "!", "--uid-owner", "0",
                            "-j", "MARK", "--set-xmark", "0x1000000/0x1000000"}))
        << "a reset carries nothing to judge (the kernel's own, to a closed port, among them)";
    EXPECT_EQ(v4[18], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "udp", "-m", "conntrack", "--ctdir", "REPLY", "!",
                            "-o", "lo", "-m", "owner", "--uid-owner", "1-4294967294", "-j", "MARK", "--set-xmark",
                            "0x1000000/0x1000000"}));
    EXPECT_EQ(v4[19], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-m", "mark", "--mark", "0x1000000/0x1000000", "-j",
                            "MIRELANE-SIFTWALL-Q"}));
    // A pure acknowledgement before the last packet counted in leaves the
    // chain unqueued; that last packet is marked for the filter.
    const Args pureAck{"-p", "tcp", "--tcp-flags", "ALL", "ACK", "-m", "connbytes", "--connbytes", "0:15"};
    EXPECT_FALSE(std::ranges::search(v4[20], pureAck).empty()) << "pure acknowledgements among the first 15";
    EXPECT_NE(std::ranges::find(v4[20], "bpf"), v4[20].end());
    EXPECT_EQ(v4[20].back(), "RETURN");
    EXPECT_EQ(v4[21], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "-m", "conntrack", "--ctdir", "ORIGINAL",
                            "-m", "connbytes", "--connbytes", "16:16", "--connbytes-dir", "original",
                            "--connbytes-mode", "packets", "-j", "MARK", "--set-xmark", "0x400000/0x400000"}));
    for (std::size_t i = 22; i < 24; ++i) {
        EXPECT_EQ(v4[i].back(), "MIRELANE-SIFTWALL-Q");
        EXPECT_NE(std::ranges::find(v4[i], "ORIGINAL"), v4[i].end());
        EXPECT_NE(std::ranges::find(v4[i], "0:16"), v4[i].end());
    }
    // Any other protocol of a user's socket goes to the queue too; root's
    // and the kernel's own do not.
    EXPECT_EQ(v4[24], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "tcp", "-j", "RETURN"}));
    EXPECT_EQ(v4[25], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-p", "udp", "-j", "RETURN"}));
    EXPECT_EQ(v4[26], (Args{"-w", "-A", "MIRELANE-SIFTWALL", "-m", "owner", "--uid-owner", "1-4294967294", "-j",
                            "MIRELANE-SIFTWALL-Q"}));
    EXPECT_EQ(v4.back(), (Args{"-w", "-I", "OUTPUT", "1", "-j", "MIRELANE-SIFTWALL"}));
    for (const auto& command : v4)
        EXPECT_EQ(std::ranges::find(command, "NFQUEUE"), command.end()) << "only through the users' queues";

    // Each user's packets go to that user's queue: root's first, the
    // system's accounts, each of the first accounts, nobody, the others;
    // what no user's socket sent, to root's.
    const auto queueOf = [&](const std::string& uids, bool loopback) -> std::string {
        for (const auto& rule : queues4) {
            const bool toLoopback = std::ranges::find(rule, "lo") != rule.end();
            const auto owner = std::ranges::find(rule, "--uid-owner");
            if (owner != rule.end() && *(owner + 1) == uids && toLoopback == loopback)
                return *(std::ranges::find(rule, "--queue-num") + 1);
        }
        return "none";
    };
    ASSERT_EQ(queues4.size(), 2 + 2 * (NfqueueFlowSource::queueCount() - 1));
    EXPECT_EQ(queues4.front(), (Args{"-w", "-A", "MIRELANE-SIFTWALL-Q", "-m", "owner", "--uid-owner", "0", "-j",
                                     "NFQUEUE", "--queue-num", "7", "--queue-bypass"}));
    EXPECT_EQ(queues4.back(),
              (Args{"-w", "-A", "MIRELANE-SIFTWALL-Q", "-j", "NFQUEUE", "--queue-num", "7", "--queue-bypass"}));
    for (const bool loopback : {false, true}) {
        EXPECT_EQ(queueOf("1-999", loopback), "8");
        EXPECT_EQ(queueOf("1000", loopback), "9");
        EXPECT_EQ(queueOf("1001", loopback), "10");
        EXPECT_EQ(queueOf(std::to_string(1000 + NfqueueFlowSource::kAccountQueues - 1), loopback),
                  std::to_string(8 + NfqueueFlowSource::kAccountQueues));
        EXPECT_EQ(queueOf("65534", loopback), std::to_string(9 + NfqueueFlowSource::kAccountQueues));
        EXPECT_EQ(queueOf("1-4294967294", loopback), std::to_string(10 + NfqueueFlowSource::kAccountQueues));
    }
    EXPECT_EQ(NfqueueFlowSource::queueOfUser(0), 0u);
    EXPECT_EQ(NfqueueFlowSource::queueOfUser(999), 1u);
    EXPECT_EQ(NfqueueFlowSource::queueOfUser(1000 + NfqueueFlowSource::kAccountQueues), 3 + NfqueueFlowSource::kAccountQueues);
    EXPECT_EQ(NfqueueFlowSource::queueOfUser(65533), 3 + NfqueueFlowSource::kAccountQueues);

    // With nobody reading the queues (a filter restarting, or killed and
    // not yet started again) a user's packets are dropped and sent again,
    // never let by; root's and loopback's go on.
    for (const auto& rule : queues4) {
        const bool bypass = std::ranges::find(rule, "--queue-bypass") != rule.end();
        const bool rootsOrLoopback = std::ranges::find(rule, "lo") != rule.end() ||
                                     std::ranges::find(rule, "--uid-owner") == rule.end() ||
                                     *(std::ranges::find(rule, "--uid-owner") + 1) == "0";
        EXPECT_EQ(bypass, rootsOrLoopback) << rule[3] << " " << rule[4] << " " << rule[5] << " " << rule[6];
    }

    const auto all6 = NfqueueFlowSource::installCommands(options, settings, NfqueueFlowSource::Family::ipv6);
    auto [v6, queues6] = split(all6);
    std::erase(v6, all6[1]);
    ASSERT_EQ(v6.size(), 25u);
    EXPECT_EQ(queues6, queues4) << "the same users' queues";
    EXPECT_NE(v6[1], v4[1]) << "the u32 match reads IPv6's own header";
    for (std::size_t i = 2; i < 12; ++i) EXPECT_EQ(v6[i], v4[i]) << "decisions, as over IPv4";
    EXPECT_EQ(v6[12][4], "ff02::fb/128");
    ASSERT_NE(std::ranges::find(v6[13], "--bytecode"), v6[13].end());
    EXPECT_NE(std::ranges::find(v6[13], "--bytecode")[1], noPayload) << "the BPF program reads IPv6's own header";
    for (std::size_t i = 14; i < 17; ++i) EXPECT_EQ(v6[i], v4[i + 3]) << "answers, as over IPv4";
    EXPECT_FALSE(std::ranges::search(v6[17], pureAck).empty());
    EXPECT_NE(v6[17], v4[20]) << "the BPF program reads IPv6's own header";
    EXPECT_EQ(v6[18], v4[21]);
}

TEST(NfqueueRules, TheRulesGoToTheKernelAsOneRestoreThatTakesOutOnlyWhatIsThere) {
    using Args = std::vector<std::string>;
    // The commands as the restore's lines: a chain made (or emptied) by its
    // declaration, an argument with spaces quoted.
    const struct {
        Args command;
        std::string line;
    } lines[] = {
        {{"-w", "-N", "MIRELANE-SIFTWALL"}, ":MIRELANE-SIFTWALL - [0:0]"},
        {{"-w", "-I", "OUTPUT", "1", "-j", "X"}, "-I OUTPUT 1 -j X"},
        {{"-w", "-A", "X", "-m", "bpf", "--bytecode", "2,6 0 0 1,6 0 0 0", "-j", "RETURN"},
         "-A X -m bpf --bytecode \"2,6 0 0 1,6 0 0 0\" -j RETURN"},
    };
    for (const auto& c : lines) EXPECT_EQ(NfqueueFlowSource::restoreLine(c.command), c.line);

    // What -S lists: the chains, and each jump from OUTPUT (a jump with a
    // match of its own is none of the filter's).
    const auto state = NfqueueFlowSource::ChainState::parse(
        "-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-N MIRELANE-SIFTWALL\n-N MIRELANE-SIFTWALL-Q\n-N MIRELANE-SIFTWALL-B-Q\n"
        "-A OUTPUT -j MIRELANE-SIFTWALL\n-A OUTPUT -p tcp -j MIRELANE-SIFTWALL-B\n-A OUTPUT -j MIRELANE-SIFTWALL\n"
        "-A MIRELANE-SIFTWALL -j MIRELANE-SIFTWALL-Q\n");
    EXPECT_EQ(state.jumpsTo("MIRELANE-SIFTWALL"), 2u);
    EXPECT_EQ(state.jumpsTo("MIRELANE-SIFTWALL-B"), 0u);
    EXPECT_TRUE(state.has("MIRELANE-SIFTWALL-B-Q"));
    EXPECT_FALSE(state.has("MIRELANE-SIFTWALL-B"));
    // Every jump, then the rules, then the chains: a chain is deleted only
    // once empty and unreferenced; what is not there is not named (a
    // restore with one failing line changes nothing).
    EXPECT_EQ(NfqueueFlowSource::removeLines(state, {"MIRELANE-SIFTWALL", "MIRELANE-SIFTWALL-B"}),
              (Args{"-D OUTPUT -j MIRELANE-SIFTWALL", "-D OUTPUT -j MIRELANE-SIFTWALL", "-F MIRELANE-SIFTWALL",
                    "-F MIRELANE-SIFTWALL-Q", "-F MIRELANE-SIFTWALL-B-Q", "-X MIRELANE-SIFTWALL",
                    "-X MIRELANE-SIFTWALL-Q", "-X MIRELANE-SIFTWALL-B-Q"}));
    EXPECT_TRUE(NfqueueFlowSource::removeLines(NfqueueFlowSource::ChainState{}, {"MIRELANE-SIFTWALL"}).empty());

    // The failing line, in both back ends' words.
    const struct {
        const char* error;
        std::size_t line;
    } errors[] = {
        {"iptables-restore v1.8.9 (nf_tables): Couldn't load match `bpf':No such file or directory "
         "Error occurred at line: 12",
         12},
        {"iptables-restore v1.8.9 (nf_tables): line 3: CHAIN_DEL failed (Device or resource busy): chain X", 3},
        {"iptables-restore: line 27 failed", 27},
        {"iptables-restore: unable to initialize table 'filter'", 0},
    };
    for (const auto& c : errors) EXPECT_EQ(NfqueueFlowSource::failedLine(c.error), c.line) << c.error;
}

TEST(NfqueueRules, AnExemptionForOneUserMatchesThatUsersSocketsOnly) {
    NfqueueFlowSource::Options options;
    FilterSettings settings;
    settings.rules = {{"fe80::", "0", 10, FilterRule::Protocol::tcp, 0}};
    const auto v6 = NfqueueFlowSource::installCommands(options, settings, NfqueueFlowSource::Family::ipv6);
    using Args = std::vector<std::string>;
    const Args exempt{"-w", "-A", "MIRELANE-SIFTWALL", "-d", "fe80::/10", "-p", "tcp", "-m", "owner", "--uid-owner",
                      "0", "-j", "ACCEPT"};
    EXPECT_NE(std::ranges::find(v6, exempt), v6.end());
    for (const auto& command : v6)
        if (std::ranges::find(command, "fe80::/10") != command.end())
            EXPECT_NE(std::ranges::find(command, "--uid-owner"), command.end()) << "an exemption for everyone";
}

namespace {

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs `work` on a thread inside `ns`: the queues a filter binds there are
// that namespace's, whoever else binds the same numbers meanwhile.
template <typename Work>
void inside(const mirelane::testing::NetNamespace& ns, Work&& work) {
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        ASSERT_TRUE(entered) << "cannot enter " << ns.name() << ": " << std::strerror(errno);
        work();
    }).join();
}

}  // namespace

TEST(NfqueueRules, WithoutTheKernelsBpfMatchPureAcknowledgementsAreQueuedToo) {
    // A listing that shows no chain, and a restore that records its input
    // and, like the real one, names the line of a match it does not know.
    // (The queues are bound in a namespace of the test's own.)
    mirelane::testing::NetNamespace ns("nobpf");
    if (ns.unavailable()) GTEST_SKIP() << *ns.unavailable();
    mirelane::testing::TempDir dir;
    const auto lister = dir.path() / "iptables";
    const auto restorer = dir.path() / "iptables-restore";
    const auto inputs = dir.path() / "inputs";
    {
        std::ofstream(lister) << "#!/bin/sh\necho '-P OUTPUT ACCEPT'\n";
        std::ofstream script(restorer);
        script << "#!/bin/sh\ninput=$(cat)\nprintf '%s\\n--\\n' \"$input\" >> '" << inputs.string() << "'\n"
               << "line=$(printf '%s\\n' \"$input\" | grep -n -e --bytecode | head -n 1 | cut -d: -f1)\n"
               << "[ -z \"$line\" ] && exit 0\n"
               << "echo \"iptables-restore v1.8.9 (nf_tables): Couldn't load match \\`bpf':No such file\" >&2\n"
               << "echo >&2\necho \"Error occurred at line: $line\" >&2\nexit 2\n";
    }
    for (const auto& tool : {lister, restorer}) std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    NfqueueFlowSource::Options options;
    options.lockFolder = dir.path();
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource source(ProcessRunner::shared(), options,
                             {lister.string(), lister.string(), restorer.string(), restorer.string()}, clock);
    std::optional<std::string> outcome = "not called";
    inside(ns, [&] {
        source.applySettings(FilterSettings{}, [&](std::optional<std::string> error) { outcome = std::move(error); });
    });
    EXPECT_EQ(outcome, std::nullopt) << "the filter runs, queueing them";
    // Each restore's input.
    std::vector<std::string> restores(1);
    for (const auto& line : linesOf(inputs)) {
        if (line == "--") {
            restores.emplace_back();
        } else {
            restores.back() += line + "\n";
        }
    }
    restores.pop_back();
    ASSERT_EQ(restores.size(), 6u)
        << "per family, a restore refused for each rule with the BPF match (the first packets' acknowledgements, "
           "the answers'), then one without them";
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (std::size_t i : {2u, 5u}) {
        const auto& accepted = restores[i];
        EXPECT_EQ(count(restores[i - 2], "--bytecode"), 2u);
        EXPECT_EQ(count(restores[i - 1], "--bytecode"), 1u);
        EXPECT_EQ(count(accepted, "--bytecode"), 0u);
        EXPECT_TRUE(accepted.starts_with("*filter\n:MIRELANE-SIFTWALL - [0:0]\n:MIRELANE-SIFTWALL-Q - [0:0]\n"))
            << accepted;
        EXPECT_TRUE(accepted.ends_with("-I OUTPUT 1 -j MIRELANE-SIFTWALL\nCOMMIT\n")) << accepted;
        EXPECT_EQ(count(accepted, "-j MARK"), 3u) << "the last shown packet's, and the answers' (TCP, UDP)";
        EXPECT_EQ(count(accepted, "-j NFQUEUE"), 2 + 2 * (NfqueueFlowSource::queueCount() - 1)) << "the users' queues";
    }
    source.stopDelivering();
}

namespace {

// Runs every program inside a test's network namespace, and records which.
class RunnerInNamespace final : public ProcessRunner {
public:
    explicit RunnerInNamespace(const mirelane::testing::NetNamespace& ns) : ns_(ns) {}
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        programs.push_back(std::filesystem::path(request.argv.at(0)).filename().string());
        ProcessRequest inside = request;
        inside.argv = ns_.wrap(request.argv);
        return ProcessRunner::run(inside);
    }
    std::vector<std::string> programs;

private:
    const mirelane::testing::NetNamespace& ns_;
};

}  // namespace

TEST(NfqueueRules, ANewFilterTakesTheRulesOverInOneTransactionPerFamily) {
    mirelane::testing::NetNamespace ns("rules");
    if (ns.unavailable()) GTEST_SKIP() << *ns.unavailable();
    RunnerInNamespace runner(ns);
    mirelane::testing::TempDir dir;
    NfqueueFlowSource::Options options;
    options.lockFolder = dir.path();
    options.keepRulesOnStop = true;
    mirelane::testing::FakeClock clock;
    const auto apply = [&](NfqueueFlowSource& source, const FilterSettings& settings) {
        std::optional<std::string> outcome = "not called";
        inside(ns, [&] {
            source.applySettings(settings, [&](std::optional<std::string> error) { outcome = std::move(error); });
        });
        return outcome;
    };
    const auto jumps = [&](const std::string& tool) {
        std::vector<std::string> targets;
        std::istringstream listed(ns.run({tool, "-w", "-S", "OUTPUT"}).standardOutput);
        for (std::string line; std::getline(listed, line);)
            if (line.starts_with("-A OUTPUT -j ")) targets.push_back(line.substr(13));
        return targets;
    };

    // A filter that leaves its rules as it stops: per family, one listing
    // and one restore.
    {
        NfqueueFlowSource first(runner, options, {}, clock);
        ASSERT_EQ(apply(first, {}), std::nullopt);
        EXPECT_EQ(runner.programs,
                  (std::vector<std::string>{"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}));
        first.stopDelivering();
    }
    for (const std::string tool : {"iptables", "ip6tables"})
        ASSERT_EQ(jumps(tool), std::vector<std::string>{"MIRELANE-SIFTWALL"}) << tool << ": the rules outlive the filter";

    // A set the kernel refuses (a mask IPv4 has not) changes nothing: the
    // rules there stay whole, and the error names the rule.
    const std::string before = ns.rules();
    {
        FilterSettings wrong;
        wrong.rules = {{"10.0.0.0", "0", 99, FilterRule::Protocol::tcp}};
        NfqueueFlowSource failing(runner, options, {}, clock);
        const auto refused = apply(failing, wrong);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("(-A MIRELANE-SIFTWALL-B -d 10.0.0.0/99 -p tcp -j ACCEPT)"), std::string::npos)
            << *refused;
        failing.stopDelivering();
    }
    EXPECT_EQ(ns.rules(), before);

    // The next one takes them over (into the other chain, the old one gone
    // in the same transaction), here one that does not keep its own.
    options.keepRulesOnStop = false;
    NfqueueFlowSource last(runner, options, {}, clock);
    ASSERT_EQ(apply(last, {}), std::nullopt);
    for (const std::string tool : {"iptables", "ip6tables"}) {
        EXPECT_EQ(jumps(tool), std::vector<std::string>{"MIRELANE-SIFTWALL-B"}) << tool;
        const auto listed = ns.run({tool, "-w", "-S"}).standardOutput;
        EXPECT_EQ(listed.find("-N MIRELANE-SIFTWALL\n"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("-N MIRELANE-SIFTWALL-Q\n"), std::string::npos) << listed;
    }
    // It takes both chains out as it stops.
    last.stopDelivering();
    EXPECT_EQ(ns.rules().find("MIRELANE"), std::string::npos) << ns.rules();
}

TEST(NfqueueLock, OnlyOneFilterAtATimeMayTouchTheChain) {
    // Tools that change nothing: only the lock is at stake here (and the
    // queues, bound in a namespace of the test's own).
    mirelane::testing::NetNamespace ns("lock");
    if (ns.unavailable()) GTEST_SKIP() << *ns.unavailable();
    mirelane::testing::TempDir dir;
    NfqueueFlowSource::Options options;
    options.lockFolder = dir.path();
    const NfqueueFlowSource::Tools harmless{"/bin/true", "/bin/true", "/bin/true", "/bin/true"};
    mirelane::testing::FakeClock clock;
    auto apply = [&ns](NfqueueFlowSource& source) {
        std::optional<std::string> outcome = "not called";
        inside(ns, [&] {
            source.applySettings(FilterSettings{}, [&](std::optional<std::string> error) { outcome = std::move(error); });
        });
        return outcome;
    };
    auto first = std::make_unique<NfqueueFlowSource>(ProcessRunner::shared(), options, harmless, clock);
    EXPECT_EQ(apply(*first), std::nullopt);
    NfqueueFlowSource second(ProcessRunner::shared(), options, harmless, clock);
    const auto refused = apply(second);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("another Siftwall (pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << *refused;
    EXPECT_EQ(apply(*first), std::nullopt) << "the holder may apply again";

    // Another chain is another lock; a filter that stops lets its go.
    NfqueueFlowSource::Options other = options;
    other.chain = "OTHER-CHAIN";
    other.queueNumber = 100;
    NfqueueFlowSource third(ProcessRunner::shared(), other, harmless, clock);
    EXPECT_EQ(apply(third), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(NfqueueFlowSource::lockPath(options)));
    first->stopDelivering();
    EXPECT_FALSE(std::filesystem::exists(NfqueueFlowSource::lockPath(options))) << "no lock file is left behind";
    EXPECT_EQ(apply(second), std::nullopt);
    first.reset();
}

TEST(NfqueueLock, ALockFileOpenToOtherUsersIsReplacedAndNoneOfTheirsCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user holds the lock";
    mirelane::testing::NetNamespace ns("lockfile");
    if (ns.unavailable()) GTEST_SKIP() << *ns.unavailable();
    struct Case {
        const char* what;
        std::filesystem::perms mode;
        bool openedBeforeDroppingRoot;
    };
    const std::vector<Case> cases{
        {"left open to everyone (as an older filter left it)", std::filesystem::perms(0644), false},
        {"root's own, held by a process that became another user", std::filesystem::perms(0600), true},
    };
    for (const auto& c : cases) {
        mirelane::testing::TempDir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        NfqueueFlowSource::Options options;
        options.lockFolder = dir.path();
        const auto path = NfqueueFlowSource::lockPath(options);
        { std::ofstream(path) << "1\n"; }
        std::filesystem::permissions(path, c.mode);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            int fd = c.openedBeforeDroppingRoot ? ::open(path.c_str(), O_RDONLY) : -1;
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            if (fd < 0) fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << c.what << ": the other user's process could not lock the file";
        ::close(ready[0]);

        const NfqueueFlowSource::Tools harmless{"/bin/true", "/bin/true", "/bin/true", "/bin/true"};
        mirelane::testing::FakeClock clock;
        NfqueueFlowSource source(ProcessRunner::shared(), options, harmless, clock);
        std::optional<std::string> outcome = "not called";
        inside(ns, [&] {
            source.applySettings(FilterSettings{}, [&](std::optional<std::string> error) { outcome = std::move(error); });
        });
        EXPECT_EQ(outcome, std::nullopt) << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what << ": only its owner may open it";
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
}

namespace {

// Answers from a script and counts its calls.
class ScriptedProvider final : public FlowProvider {
public:
    NewFlowVerdict newVerdict = NewFlowVerdict::allow();
    std::vector<DataVerdict> dataVerdicts;  // taken in order; allow when none are left
    std::vector<Flow> newFlows;
    std::vector<std::pair<std::uint64_t, std::string>> data;
    std::vector<std::optional<std::array<std::uint8_t, 32>>> dataTokens;  // the flow's token at each call
    int completes = 0;
    DataVerdict completeVerdict = DataVerdict::allow();

    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(FilterStopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const Flow& flow) override {
        newFlows.push_back(flow);
        return newVerdict;
    }
    DataVerdict handleOutboundData(const Flow& flow, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes) override {
        data.emplace_back(offset, std::string(bytes.begin(), bytes.end()));
        dataTokens.push_back(flow.sourceAppAuditToken);
        if (dataVerdicts.empty()) return DataVerdict::allow();
        const auto verdict = dataVerdicts.front();
        dataVerdicts.erase(dataVerdicts.begin());
        return verdict;
    }
    DataVerdict handleOutboundDataComplete(const Flow&) override {
        ++completes;
        return completeVerdict;
    }
};

Packet parsed(const std::vector<std::uint8_t>& bytes) {
    auto packet = NfqueueFlowSource::parsePacket(bytes);
    EXPECT_TRUE(packet);
    return *packet;
}

using V = NfqueueFlowSource::Verdict;
using Verdicts = std::vector<NfqueueFlowSource::PacketVerdict>;

// Feeds packets with ids 1, 2, … and keeps the verdicts they bring.
struct Feeder {
    NfqueueFlowSource::Connections& connections;
    std::uint32_t next = 1;
    Verdicts decide(const std::vector<std::uint8_t>& bytes) { return decide(parsed(bytes)); }
    Verdicts decide(const Packet& packet) {
        Verdicts out;
        connections.decide(packet, next++, out);
        return out;
    }
};

constexpr std::uint8_t kUrgent = 0x38;  // URG, ACK, PSH

// The owners of packets: those from ports below `port` are `user`'s, the
// others root's.
NfqueueFlowSource::Connections::TokenLookup ownedBelow(std::uint16_t port, uid_t user) {
    return [port, user](const Packet& packet) {
        return NfqueueFlowSource::Connections::Owner{std::nullopt, packet.source.port < port ? user : uid_t{0}};
    };
}

}  // namespace

TEST(NfqueueConnections, EachConnectionKeepsItsVerdict) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    std::array<std::uint8_t, 32> token{};
    token[0] = 42;
    int lookups = 0;
    NfqueueFlowSource::Connections connections(
        provider, [&](const Packet&) { ++lookups; return std::optional(token); }, clock, {});
    Feeder feed{connections};

    // Refused: rejected, retransmissions included, with no second question.
    provider.newVerdict = NewFlowVerdict::drop();
    const auto syn = ipv4(6, 40000, 9000, "");
    EXPECT_EQ(feed.decide(syn), (Verdicts{{1, V::refuse}}));
    EXPECT_EQ(feed.decide(syn), (Verdicts{{2, V::refuse}}));
    ASSERT_EQ(provider.newFlows.size(), 1u);
    const Flow& flow = provider.newFlows[0];
    EXPECT_TRUE(flow.isSocketFlow);
    EXPECT_EQ(flow.socketProtocol, SocketProtocol::tcp);
    EXPECT_FALSE(flow.urlHost);
    EXPECT_EQ(flow.remoteEndpoint->hostname, "127.0.0.2");
    EXPECT_EQ(flow.remoteEndpoint->port, "9000");
    EXPECT_EQ(flow.sourceAppAuditToken, token);
    EXPECT_EQ(lookups, 1);

    // Allowed: decided for good (its connection leaves the queue), not inspected.
    provider.newVerdict = NewFlowVerdict::allow();
    EXPECT_EQ(feed.decide(ipv4(6, 40001, 9000, "")), (Verdicts{{3, V::acceptDecided}}));
    EXPECT_EQ(feed.decide(ipv4(6, 40001, 9000, "data", 0x18, 1001)), (Verdicts{{4, V::accept}}));
    EXPECT_NE(provider.newFlows[1].identifier, provider.newFlows[0].identifier);
    EXPECT_TRUE(provider.data.empty());

    // Watched: each payload is shown from where the last one ended; a drop
    // refuses the connection, its retransmission too.
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(5, 1), DataVerdict::drop()};
    EXPECT_EQ(feed.decide(ipv4(6, 40002, 443, "", 0x02, 999)), (Verdicts{{5, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 40002, 443, "", 0x10, 1000)), (Verdicts{{6, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 40002, 443, "first", 0x18, 1000)), (Verdicts{{7, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 40002, 443, "first", 0x18, 1000)), (Verdicts{{8, V::accept}}))
        << "a retransmission of bytes passed";
    EXPECT_EQ(feed.decide(ipv4(6, 40002, 443, "second", 0x18, 1005)), (Verdicts{{9, V::refuse}}));
    EXPECT_EQ(feed.decide(ipv4(6, 40002, 443, "second", 0x18, 1005)), (Verdicts{{10, V::refuse}}));
    EXPECT_EQ(provider.data, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "first"}, {5, "second"}}));

    // A UDP flow's first datagram is its first payload too.
    provider.dataVerdicts = {DataVerdict::allow()};
    EXPECT_EQ(feed.decide(ipv4(17, 5000, 443, "quic")), (Verdicts{{11, V::acceptDecided}}));
    EXPECT_EQ(provider.newFlows.back().socketProtocol, SocketProtocol::udp);
    EXPECT_EQ(feed.decide(ipv4(17, 5000, 443, "more")), (Verdicts{{12, V::accept}}));

    // Outbound data that ends before any payload ends the inspection.
    provider.dataVerdicts = {};
    const std::size_t shown = provider.data.size();
    EXPECT_EQ(feed.decide(ipv4(6, 40003, 443, "", 0x02, 1)), (Verdicts{{13, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 40003, 443, "", 0x11, 2)), (Verdicts{{14, V::accept}}));
    EXPECT_EQ(provider.completes, 1);
    EXPECT_EQ(feed.decide(ipv4(6, 40003, 443, "late", 0x18, 2)), (Verdicts{{15, V::accept}}));
    EXPECT_EQ(provider.data.size(), shown);
}

TEST(NfqueueConnections, BytesHeldBackWaitForTheRestAndAreShownAgain) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    // Nothing passed until 9 bytes are there; then 4 pass and the rest wait
    // for one more byte.
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 9), DataVerdict::passAndPeek(4, 7),
                             DataVerdict::allow()};
    EXPECT_EQ(feed.decide(ipv4(6, 41000, 443, "", 0x02, 99)), (Verdicts{{1, V::accept}}));
    EXPECT_TRUE(feed.decide(ipv4(6, 41000, 443, "abc", 0x18, 100)).empty()) << "held";
    // The next segment comes before a retransmission of the first.
    EXPECT_TRUE(feed.decide(ipv4(6, 41000, 443, "gh", 0x18, 106)).empty()) << "out of order: held";
    EXPECT_TRUE(feed.decide(ipv4(6, 41000, 443, "def", 0x18, 103)).empty()) << "8 bytes: fewer than asked";
    EXPECT_EQ(connections.heldPackets(), 3u);
    EXPECT_EQ(feed.decide(ipv4(6, 41000, 443, "ij", 0x18, 108)), (Verdicts{{2, V::accept}}))
        << "the first 4 bytes passed: the packet holding bytes 0-2 goes";
    EXPECT_EQ(feed.decide(ipv4(6, 41000, 443, "k", 0x18, 110)),
              (Verdicts{{3, V::acceptDecided}, {4, V::acceptDecided}, {5, V::acceptDecided}, {6, V::acceptDecided}}));
    // Shown at once at first, then only once the asked-for bytes were there.
    EXPECT_EQ(provider.data, (std::vector<std::pair<std::uint64_t, std::string>>{
                                 {0, "abc"}, {0, "abcdefghij"}, {4, "efghijk"}}));
    EXPECT_EQ(connections.heldPackets(), 0u);

    // Refused while held: every held packet is rejected.
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 100), DataVerdict::drop()};
    EXPECT_EQ(feed.decide(ipv4(6, 41001, 443, "", 0x02, 0)), (Verdicts{{7, V::accept}}));
    EXPECT_TRUE(feed.decide(ipv4(6, 41001, 443, "x", 0x18, 1)).empty());
    EXPECT_EQ(feed.decide(ipv4(6, 41001, 443, std::string(99, 'y'), 0x18, 2)),
              (Verdicts{{8, V::refuse}, {9, V::refuse}}));
}

TEST(NfqueueConnections, DatagramsAreHeldWholeUntilTheFlowIsDecided) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 1), DataVerdict::passAndPeek(0, 1), DataVerdict::allow()};
    EXPECT_TRUE(feed.decide(ipv4(17, 6000, 443, "one")).empty());
    EXPECT_TRUE(feed.decide(ipv4(17, 6000, 443, "two")).empty());
    EXPECT_EQ(feed.decide(ipv4(17, 6000, 443, "three")),
              (Verdicts{{1, V::acceptDecided}, {2, V::acceptDecided}, {3, V::acceptDecided}}));
    EXPECT_EQ(provider.data, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "one"}, {3, "two"}, {6, "three"}}))
        << "each datagram once, at its place in the flow";

    // Passing a datagram whole passes those held before it.
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 1), DataVerdict::passAndPeek(1, 1)};
    EXPECT_TRUE(feed.decide(ipv4(17, 6001, 443, "a")).empty());
    EXPECT_EQ(feed.decide(ipv4(17, 6001, 443, "b")), (Verdicts{{4, V::accept}, {5, V::accept}}));

    // No more than the limit is held for a flow: past it, it is refused.
    NfqueueFlowSource::Connections small(provider, nullptr, clock, {.maxHeldBytes = 5});
    Feeder smallFeed{small};
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 1), DataVerdict::passAndPeek(0, 1)};
    EXPECT_TRUE(smallFeed.decide(ipv4(17, 6002, 443, "abc")).empty());
    EXPECT_EQ(smallFeed.decide(ipv4(17, 6002, 443, "def")), (Verdicts{{1, V::refuse}, {2, V::refuse}}));
}

// While the holder of a connection's socket is looked for, its packets wait
// (no verdict) and the queue goes on: other connections are decided at
// once. The answer brings the waiting packets back in order, decided with
// the process found; without one, they are refused at the hold limit, and
// neither a connection nor a user may keep more of them than their share.
TEST(NfqueueConnections, PacketsWaitForTheirSocketsHolderWhileOthersAreDecided) {
    using Owner = NfqueueFlowSource::Connections::Owner;
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    std::array<std::uint8_t, 32> token{};
    token[0] = 7;
    std::map<std::uint16_t, Owner> answers;  // by source port; none: still looked for
    NfqueueFlowSource::Connections connections(
        provider,
        [&](const Packet& packet) {
            const auto it = answers.find(packet.source.port);
            return it == answers.end() ? Owner::lookingFor(1000) : it->second;
        },
        clock, {.holdLimit = std::chrono::milliseconds(500), .maxHeldDatagrams = 3, .maxHeldPerUser = 5});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(4, 1)};
    auto ends = [](std::uint16_t port, procfs::Transport transport = procfs::Transport::tcp) {
        const auto packet = parsed(ipv4(transport == procfs::Transport::tcp ? 6 : 17, port, 443, "x"));
        return NfqueueFlowSource::Connections::Ends{transport, packet.source, packet.destination};
    };

    EXPECT_TRUE(feed.decide(ipv4(6, 41000, 443, "", 0x02, 0)).empty()) << "its holder is looked for";
    EXPECT_TRUE(feed.decide(ipv4(6, 41000, 443, "", 0x02, 0)).empty()) << "a retransmission waits behind it";
    EXPECT_TRUE(provider.newFlows.empty());
    EXPECT_EQ(connections.waitingForOwner(), 2u);
    answers[41001] = Owner(token, 0);
    EXPECT_EQ(feed.decide(ipv4(6, 41001, 443, "", 0x02, 0)), (Verdicts{{3, V::accept}})) << "another goes on";

    answers[41000] = Owner(token, 1000);
    Verdicts out;
    connections.resume(ends(41000), out);
    EXPECT_EQ(out, (Verdicts{{1, V::accept}, {2, V::accept}}));
    ASSERT_EQ(provider.newFlows.size(), 2u);
    EXPECT_EQ(provider.newFlows[1].sourceAppAuditToken, token) << "decided with the process found";
    EXPECT_EQ(feed.decide(ipv4(6, 41000, 443, "data", 0x18, 1)), (Verdicts{{4, V::accept}}));
    EXPECT_EQ(connections.waitingForOwner(), 0u);

    // Not found: shown with its user's programs, for the filter to judge.
    Owner notFound(std::nullopt, 1000);
    notFound.programs = std::vector{token};
    EXPECT_TRUE(feed.decide(ipv4(6, 41002, 443, "", 0x02, 0)).empty());
    answers[41002] = notFound;
    out.clear();
    connections.resume(ends(41002), out);
    EXPECT_EQ(out, (Verdicts{{5, V::accept}}));
    EXPECT_FALSE(provider.newFlows.back().sourceAppAuditToken);
    EXPECT_EQ(provider.newFlows.back().possibleSourceAppAuditTokens, std::vector{token});

    // No answer in time: refused, never let go.
    EXPECT_TRUE(feed.decide(ipv4(6, 41003, 443, "", 0x02, 0)).empty());
    EXPECT_TRUE(connections.nextDeadline());
    out.clear();
    clock.advance(std::chrono::milliseconds(499));
    connections.expire(out);
    EXPECT_TRUE(out.empty());
    clock.advance(std::chrono::milliseconds(1));
    connections.expire(out);
    EXPECT_EQ(out, (Verdicts{{6, V::refuse}}));
    EXPECT_EQ(connections.takeRefused().size(), 1u) << "its kernel entry goes: what next comes is seen afresh";
    EXPECT_FALSE(connections.nextDeadline());
    out.clear();
    connections.resume(ends(41003), out);
    EXPECT_TRUE(out.empty()) << "a late answer finds nothing waiting";

    // A flood of datagrams on one connection, then connections of one user:
    // each refused past its share.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed.decide(ipv4(17, 41004, 443, "d")).empty());
    EXPECT_EQ(feed.decide(ipv4(17, 41004, 443, "d")),
              (Verdicts{{7, V::refuse}, {8, V::refuse}, {9, V::refuse}, {10, V::refuse}}));
    for (std::uint16_t port = 41010; port < 41015; ++port)
        EXPECT_TRUE(feed.decide(ipv4(6, port, 443, "", 0x02, 0)).empty());
    EXPECT_EQ(feed.decide(ipv4(6, 41015, 443, "", 0x02, 0)), (Verdicts{{16, V::refuse}}));
    EXPECT_EQ(connections.waitingForOwner(), 5u);
}

TEST(NfqueueConnections, WhatWouldDecideAFlowMustComeInTime) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock,
                                               {.shownPackets = 4, .holdLimit = std::chrono::milliseconds(500)});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);

    // Held bytes whose rest does not come within the limit: refused.
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 50)};
    EXPECT_EQ(feed.decide(ipv4(6, 42000, 443, "", 0x02, 0)), (Verdicts{{1, V::accept}}));
    EXPECT_TRUE(feed.decide(ipv4(6, 42000, 443, "partial", 0x18, 1)).empty());
    EXPECT_TRUE(connections.nextDeadline());
    Verdicts out;
    clock.advance(std::chrono::milliseconds(499));
    connections.expire(out);
    EXPECT_TRUE(out.empty());
    clock.advance(std::chrono::milliseconds(1));
    connections.expire(out);
    EXPECT_EQ(out, (Verdicts{{2, V::refuse}}));
    EXPECT_EQ(provider.completes, 1) << "the provider stops watching it";
    EXPECT_FALSE(connections.nextDeadline());

    // Bytes passed while the provider still asks for many more, at the last
    // packet the queue shows: the rest would pass unseen, so it is refused.
    provider.dataVerdicts = {DataVerdict::passAndPeek(2, 500), DataVerdict::passAndPeek(2, 500)};
    EXPECT_EQ(feed.decide(ipv4(6, 42001, 443, "", 0x02, 0)), (Verdicts{{3, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 42001, 443, "ab", 0x18, 1)), (Verdicts{{4, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 42001, 443, "", 0x10, 3)), (Verdicts{{5, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 42001, 443, "cd", 0x18, 3)), (Verdicts{{6, V::refuse}}));
    // One merely watched (the next byte) is not.
    provider.dataVerdicts = {DataVerdict::passAndPeek(2, 1), DataVerdict::passAndPeek(2, 1)};
    feed.decide(ipv4(6, 42002, 443, "", 0x02, 0));
    feed.decide(ipv4(6, 42002, 443, "ab", 0x18, 1));
    feed.decide(ipv4(6, 42002, 443, "", 0x10, 3));
    EXPECT_EQ(feed.decide(ipv4(6, 42002, 443, "cd", 0x18, 3)), (Verdicts{{10, V::accept}}));

    // The kernel counts the acknowledgements it keeps out of the queue: the
    // packet it marks as the last one shown is the last, whatever the count
    // here, be it data or a pure acknowledgement.
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string payload;
        std::uint8_t flags;
        std::uint64_t peek;  // what the provider asks to see next
        V expected;
    };
    const std::vector<Case> cases{
        {"data, still undecided", 42003, "cd", 0x18, 500, V::refuse},
        {"an acknowledgement, still undecided", 42004, "", 0x10, 500, V::refuse},
        {"data, merely watched", 42005, "cd", 0x18, 1, V::accept},
    };
    for (const auto& c : cases) {
        provider.dataVerdicts = {DataVerdict::passAndPeek(2, c.peek), DataVerdict::passAndPeek(2, c.peek)};
        feed.decide(ipv4(6, c.port, 443, "", 0x02, 0));
        EXPECT_EQ(feed.decide(ipv4(6, c.port, 443, "ab", 0x18, 1)).front().verdict, V::accept) << c.what;
        const auto bytes = ipv4(6, c.port, 443, c.payload, c.flags, 3);
        Packet last = parsed(bytes);
        last.lastShown = true;
        const auto verdicts = feed.decide(last);
        ASSERT_EQ(verdicts.size(), 1u) << c.what;
        EXPECT_EQ(verdicts[0].verdict, c.expected) << c.what;
    }
}

TEST(NfqueueConnections, AnEndedFlowIsRefusedFromThenOn) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(1);
    provider.dataVerdicts = {DataVerdict::passAndPeek(4, 1)};
    feed.decide(ipv4(6, 43000, 443, "", 0x02, 0));
    feed.decide(ipv4(6, 43000, 443, "data", 0x18, 1));
    const std::string id = provider.newFlows.back().identifierText();
    Verdicts out;
    const auto ends = connections.end(id, out);
    ASSERT_TRUE(ends);
    EXPECT_EQ(ends->transport, procfs::Transport::tcp);
    EXPECT_EQ(NfqueueFlowSource::addressText(ends->destination), "127.0.0.2");
    EXPECT_EQ(ends->source.port, 43000);
    EXPECT_EQ(feed.decide(ipv4(6, 43000, 443, "more", 0x18, 5)), (Verdicts{{3, V::refuse}}));
    EXPECT_FALSE(connections.end(id, out)) << "ended once";
    EXPECT_FALSE(connections.end("00000000-0000-0000-0000-000000000000", out));
}

TEST(NfqueueConnections, TheTableIsBoundedAndForgetsIdleConnections) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {.maxConnections = 3});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::drop();
    for (std::uint16_t port = 1; port <= 3; ++port) feed.decide(ipv4(6, port, 80, ""));
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_FALSE(provider.newFlows[0].sourceAppAuditToken) << "no process found: no token";

    // Port 1 seen again is the most recent: the fourth connection pushes out port 2.
    feed.decide(ipv4(6, 1, 80, ""));
    provider.newVerdict = NewFlowVerdict::allow();
    feed.decide(ipv4(6, 4, 80, ""));
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_EQ(feed.decide(ipv4(6, 1, 80, "")).front().verdict, V::refuse) << "still remembered";
    EXPECT_EQ(feed.decide(ipv4(6, 2, 80, "")).front().verdict, V::acceptDecided) << "forgotten, so decided afresh";

    // Idle for the whole window: forgotten when the next connection comes,
    // except one under inspection (a policy change may still end it).
    provider.newVerdict = NewFlowVerdict::filterData(1);
    feed.decide(ipv4(6, 6, 80, ""));
    clock.advance(std::chrono::seconds(120));
    provider.newVerdict = NewFlowVerdict::allow();
    feed.decide(ipv4(6, 5, 80, ""));
    EXPECT_EQ(connections.size(), 2u);
    EXPECT_EQ(provider.completes, 0);
}

TEST(NfqueueConnections, ANewConnectionUnderTheEndsOfAnEarlierOneIsDecidedAfresh) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    // The kernel's entry of the datagram flow: whether it is still there,
    // and with the decision's mark.
    bool entry = true, marked = true;
    std::vector<bool> asked;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {}, nullptr,
                                               [&](const NfqueueFlowSource::Connections::Ends&, bool decided) {
                                                   asked.push_back(decided);
                                                   return entry && (marked || !decided);
                                               });
    Feeder feed{connections};

    // TCP: a SYN other than the first one's retransmission is a new connection.
    EXPECT_EQ(feed.decide(ipv4(6, 45000, 443, "", 0x02, 100)), (Verdicts{{1, V::acceptDecided}}));
    EXPECT_EQ(feed.decide(ipv4(6, 45000, 443, "", 0x02, 100)), (Verdicts{{2, V::accept}})) << "its SYN again";
    provider.newVerdict = NewFlowVerdict::drop();
    EXPECT_EQ(feed.decide(ipv4(6, 45000, 443, "", 0x02, 5000)), (Verdicts{{3, V::refuse}}));
    provider.newVerdict = NewFlowVerdict::allow();
    EXPECT_EQ(feed.decide(ipv4(6, 45000, 443, "", 0x02, 9000)), (Verdicts{{4, V::acceptDecided}}))
        << "the refusal does not carry over either";
    EXPECT_EQ(provider.newFlows.size(), 3u);
    EXPECT_TRUE(asked.empty()) << "a stream's new connections show in its packets";

    // UDP: the datagrams of a decided flow skip the queue while its kernel
    // entry lives; one seen later means a new entry, unless the kernel still
    // has the old one.
    const auto datagram = ipv4(17, 6000, 443, "x");
    EXPECT_EQ(feed.decide(datagram), (Verdicts{{5, V::acceptDecided}}));
    EXPECT_EQ(feed.decide(datagram), (Verdicts{{6, V::accept}})) << "queued before the verdict: not asked";
    EXPECT_TRUE(asked.empty());
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(feed.decide(datagram), (Verdicts{{7, V::accept}})) << "the entry with its mark is still there";
    EXPECT_EQ(asked, std::vector<bool>{true});
    clock.advance(std::chrono::seconds(2));
    marked = false;
    provider.newVerdict = NewFlowVerdict::drop();
    EXPECT_EQ(feed.decide(datagram), (Verdicts{{8, V::refuse}})) << "an entry without the decision is a new one";
    clock.advance(std::chrono::seconds(2));
    entry = false;
    provider.newVerdict = NewFlowVerdict::allow();
    EXPECT_EQ(feed.decide(datagram), (Verdicts{{9, V::acceptDecided}})) << "the refusal does not carry over";
    EXPECT_EQ(provider.newFlows.size(), 6u);

    // A watched flow's entry carries no decision: only whether it is the same is asked.
    provider.newVerdict = NewFlowVerdict::filterData(1);
    provider.dataVerdicts = {DataVerdict::passAndPeek(1, 1), DataVerdict::passAndPeek(1, 1)};
    entry = true;
    asked.clear();
    EXPECT_EQ(feed.decide(ipv4(17, 6001, 443, "a")), (Verdicts{{10, V::accept}}));
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(feed.decide(ipv4(17, 6001, 443, "b")), (Verdicts{{11, V::accept}}));
    EXPECT_EQ(asked, std::vector<bool>{false});
    EXPECT_EQ(provider.newFlows.size(), 7u);
    clock.advance(std::chrono::seconds(2));
    entry = false;
    EXPECT_EQ(feed.decide(ipv4(17, 6001, 443, "c")), (Verdicts{{12, V::acceptDecided}})) << "asked afresh";
    EXPECT_EQ(provider.newFlows.size(), 8u);
}

TEST(NfqueueConnections, AResetEndsNoInspectionItsConnectionMayGoOnAfter) {
    // A socket still opening that is answered by a stray acknowledgement (its
    // server kept a connection on the same ends, which a refusal here reset
    // only on the app's side) sends a reset and then its SYN again: the
    // connection goes on, and its hello must still be read.
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    EXPECT_EQ(feed.decide(ipv4(6, 46000, 443, "", 0x02, 700)), (Verdicts{{1, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 46000, 443, "", 0x04, 9999)), (Verdicts{{2, V::accept}})) << "the reset goes on";
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    EXPECT_EQ(feed.decide(ipv4(6, 46000, 443, "", 0x02, 700)), (Verdicts{{3, V::accept}})) << "its SYN again";
    provider.dataVerdicts = {DataVerdict::drop()};
    EXPECT_EQ(feed.decide(ipv4(6, 46000, 443, "hello", 0x18, 701)), (Verdicts{{4, V::refuse}}))
        << "the hello is read, not let through";
    EXPECT_EQ(provider.data, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "hello"}}));

    // A reset while bytes wait for their verdict: they never go on undecided,
    // and what follows on the same ends is read afresh.
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 10)};
    feed.decide(ipv4(6, 46001, 443, "", 0x02, 100));
    EXPECT_EQ(feed.decide(ipv4(6, 46001, 443, "hel", 0x18, 101)), Verdicts{}) << "held";
    const Verdicts reset = feed.decide(ipv4(6, 46001, 443, "", 0x14, 104));
    EXPECT_EQ(reset, (Verdicts{{7, V::accept}, {6, V::refuse}}));
    provider.dataVerdicts = {DataVerdict::drop()};
    EXPECT_EQ(feed.decide(ipv4(6, 46001, 443, "lo", 0x18, 104)), (Verdicts{{8, V::refuse}}))
        << "joined afresh, its bytes are shown";

    // A reset as the first packet seen (a connection older than the filter) is
    // let through and starts nothing.
    const std::size_t flows = provider.newFlows.size();
    EXPECT_EQ(feed.decide(ipv4(6, 46002, 443, "", 0x04, 5)), (Verdicts{{9, V::accept}}));
    EXPECT_EQ(provider.newFlows.size(), flows);
}

TEST(NfqueueConnections, UrgentDataBeforeTheDecisionRefusesTheFlow) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);

    // The receiver would read past the urgent byte; the filter cannot read
    // the stream as it will, so it refuses it.
    provider.dataVerdicts = {DataVerdict::passAndPeek(1, 100)};
    feed.decide(ipv4(6, 46000, 443, "", 0x02, 0));
    EXPECT_EQ(feed.decide(ipv4(6, 46000, 443, "\x16", 0x18, 1)), (Verdicts{{2, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 46000, 443, std::string(1, '\0'), kUrgent, 2)), (Verdicts{{3, V::refuse}}));
    EXPECT_EQ(feed.decide(ipv4(6, 46000, 443, "rest", 0x18, 3)), (Verdicts{{4, V::refuse}}));
    // Before its first byte.
    feed.decide(ipv4(6, 46001, 443, "", 0x02, 0));
    EXPECT_EQ(feed.decide(ipv4(6, 46001, 443, std::string(1, '\0'), kUrgent, 1)), (Verdicts{{6, V::refuse}}));
    EXPECT_EQ(provider.completes, 2) << "the provider stops watching both";
    EXPECT_EQ(provider.data.size(), 1u) << "the urgent byte is never read as the stream's";

    // A flow already decided, merely watched, may send urgent data.
    provider.dataVerdicts = {DataVerdict::passAndPeek(5, 1)};
    feed.decide(ipv4(6, 46002, 443, "", 0x02, 0));
    EXPECT_EQ(feed.decide(ipv4(6, 46002, 443, "hello", 0x18, 1)), (Verdicts{{8, V::accept}}));
    EXPECT_EQ(feed.decide(ipv4(6, 46002, 443, "!", kUrgent, 6)), (Verdicts{{9, V::acceptDecided}}));
}

// A flow names the user whose socket it is (where the owner was found): a
// line about it (its refusal) is charged to that user in the daemon's log.
TEST(NfqueueConnections, AFlowNamesTheUserWhoseSocketItIs) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, ownedBelow(46001, 1000), clock, {});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    feed.decide(ipv4(6, 46000, 443, "", 0x02, 0));
    feed.decide(ipv4(6, 46001, 443, "", 0x02, 0));
    ASSERT_EQ(provider.newFlows.size(), 2u);
    EXPECT_EQ(provider.newFlows[0].sourceUser, std::optional<uid_t>(1000));
    EXPECT_EQ(provider.newFlows[1].sourceUser, std::optional<uid_t>(0));
}

TEST(NfqueueConnections, AFlowIsNeverLetGoUndecided) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(
        provider, nullptr, clock, {.maxConnections = 3, .undecidedIdle = std::chrono::seconds(10)});
    Feeder feed{connections};
    // 47000 sent the first byte of its hello and waits for the rest.
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(1, 100)};
    feed.decide(ipv4(6, 47000, 443, "", 0x02, 0));
    feed.decide(ipv4(6, 47000, 443, "\x16", 0x18, 1));
    EXPECT_EQ(connections.undecided(), 1u);

    // A full table lets the oldest decided one go, not the older undecided one.
    provider.newVerdict = NewFlowVerdict::allow();
    feed.decide(ipv4(6, 47001, 80, ""));
    feed.decide(ipv4(6, 47002, 80, ""));
    feed.decide(ipv4(6, 47003, 80, ""));
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections.undecided(), 1u);
    EXPECT_EQ(provider.completes, 0);
    EXPECT_TRUE(connections.takeRefusedUnheld().empty());

    // Idle past its bound, it is refused, and its kernel entry is to be
    // marked so (no packet of it is held to carry the refusal).
    clock.advance(std::chrono::seconds(10));
    feed.decide(ipv4(6, 47004, 80, ""));
    EXPECT_EQ(connections.undecided(), 0u);
    EXPECT_EQ(provider.completes, 1);
    const auto refused = connections.takeRefusedUnheld();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].source.port, 47000);
    EXPECT_EQ(refused[0].destination.port, 443);
    EXPECT_TRUE(connections.takeRefusedUnheld().empty()) << "taken once";
    // Its ends stay refused: its next packet (its socket still open where
    // the kernel cannot close it) is no fresh flow read from its middle.
    const auto flowsBefore = provider.newFlows.size();
    EXPECT_EQ(feed.decide(ipv4(6, 47000, 443, "rest of the hello", 0x18, 2)).front().verdict, V::refuse);
    EXPECT_EQ(feed.decide(ipv4(6, 47000, 443, "rest of the hello", 0x18, 2)).front().verdict, V::refuse);
    EXPECT_EQ(provider.newFlows.size(), flowsBefore);
    // A new connection on its ends is read afresh.
    EXPECT_EQ(feed.decide(ipv4(6, 47000, 443, "", 0x02, 7000)).front().verdict, V::acceptDecided);
    EXPECT_EQ(provider.newFlows.size(), flowsBefore + 1);

    // A table of undecided ones only: the oldest is refused to make room.
    NfqueueFlowSource::Connections full(provider, nullptr, clock, {.maxConnections = 2});
    Feeder fullFeed{full};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 100), DataVerdict::passAndPeek(1, 100)};
    fullFeed.decide(ipv4(6, 47100, 443, "", 0x02, 0));
    EXPECT_TRUE(fullFeed.decide(ipv4(6, 47100, 443, "\x16", 0x18, 1)).empty()) << "held";
    fullFeed.decide(ipv4(6, 47101, 443, "", 0x02, 0));
    fullFeed.decide(ipv4(6, 47101, 443, "\x16", 0x18, 1));
    EXPECT_EQ(fullFeed.decide(ipv4(6, 47102, 443, "", 0x02, 0)), (Verdicts{{2, V::refuse}, {5, V::accept}}))
        << "the held packet of the oldest is refused; the new one goes";
    EXPECT_TRUE(full.takeRefusedUnheld().empty()) << "its held packet carried the refusal";
    EXPECT_EQ(fullFeed.decide(ipv4(6, 47100, 443, "more", 0x18, 2)), (Verdicts{{6, V::refuse}}))
        << "evicted, it stays refused";
}

TEST(NfqueueConnections, HeldPacketsAreBoundedPerFlowAndPerUser) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, ownedBelow(49100, 65534), clock,
                                               {.maxHeldDatagrams = 3, .maxHeldPerUser = 5});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts.assign(32, DataVerdict::passAndPeek(0, 1));
    // A flow's fourth held datagram is one too many: all four are refused.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed.decide(ipv4(17, 49000, 443, "x")).empty());
    EXPECT_EQ(feed.decide(ipv4(17, 49000, 443, "x")),
              (Verdicts{{1, V::refuse}, {2, V::refuse}, {3, V::refuse}, {4, V::refuse}}));
    // A user's sixth held packet, over their flows, refuses the flow it came on.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(feed.decide(ipv4(17, 49001, 443, "x")).empty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed.decide(ipv4(17, 49002, 443, "x")).empty());
    EXPECT_EQ(feed.decide(ipv4(17, 49003, 443, "x")), (Verdicts{{10, V::refuse}}));
    EXPECT_EQ(connections.heldPackets(), 5u);
    // Another user's are counted apart.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed.decide(ipv4(17, 49100, 443, "x")).empty());
    EXPECT_EQ(connections.heldPackets(), 8u);
    // Once let go (here refused when their wait ran out), held packets
    // count no more.
    clock.advance(std::chrono::seconds(5));
    Verdicts expired;
    connections.expire(expired);
    EXPECT_EQ(expired.size(), 8u);
    EXPECT_EQ(connections.heldPackets(), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed.decide(ipv4(17, 49004, 443, "x")).empty());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(feed.decide(ipv4(17, 49005, 443, "x")).empty());
}

TEST(NfqueueConnections, AFlowWaitingForItsBytesIsMarkedInTheKernel) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(1, 100), DataVerdict::allow()};
    const auto marks = [&] {
        std::vector<std::pair<std::uint16_t, bool>> out;
        for (const auto& [ends, waiting] : connections.takeInspecting()) out.emplace_back(ends.source.port, waiting);
        return out;
    };
    using Marks = std::vector<std::pair<std::uint16_t, bool>>;
    feed.decide(ipv4(6, 47500, 443, "", 0x02, 0));
    EXPECT_EQ(marks(), Marks{}) << "nothing sent yet: nothing waited for";
    feed.decide(ipv4(6, 47500, 443, "\x16", 0x18, 1));
    EXPECT_EQ(marks(), (Marks{{47500, true}})) << "the rest of its hello is waited for";
    EXPECT_EQ(marks(), Marks{}) << "taken once";
    feed.decide(ipv4(6, 47500, 443, "rest", 0x18, 2));
    EXPECT_EQ(marks(), Marks{}) << "decided: the decision's mark ends the inspection";
    // One still watched once its name is read is cleared.
    provider.dataVerdicts = {DataVerdict::passAndPeek(1, 100), DataVerdict::passAndPeek(4, 1)};
    feed.decide(ipv4(6, 47502, 443, "", 0x02, 0));
    feed.decide(ipv4(6, 47502, 443, "\x16", 0x18, 1));
    feed.decide(ipv4(6, 47502, 443, "rest", 0x18, 2));
    EXPECT_EQ(marks(), (Marks{{47502, true}, {47502, false}}));
    // A datagram flow's entry is not confirmed while its first datagram is
    // held: it is not marked.
    provider.dataVerdicts = {DataVerdict::passAndPeek(0, 1)};
    EXPECT_TRUE(feed.decide(ipv4(17, 47501, 443, "x")).empty());
    EXPECT_EQ(marks(), Marks{});
}

TEST(NfqueueConnections, ADatagramThatOpensAConnectionOfItsOwnIsANewFlow) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    // Here a long-header datagram opens a connection when it ends in "I".
    NfqueueFlowSource::Connections connections(
        provider, nullptr, clock, {}, nullptr, nullptr, [](std::span<const std::uint8_t> datagram) {
            return !datagram.empty() && datagram.back() == 'I' ? NfqueueFlowSource::DatagramKind::opensConnection
                                                               : NfqueueFlowSource::DatagramKind::ofItsEnds;
        });
    Feeder feed{connections};
    const auto longHeader = [](std::string id, char last) {
        return std::string("\xc0\x00\x00\x00\x01", 5) + static_cast<char>(id.size()) + id + "payload" + last;
    };
    EXPECT_EQ(feed.decide(ipv4(17, 49500, 443, longHeader("AAAA", 'I'))), (Verdicts{{1, V::acceptDecided}}));
    EXPECT_EQ(feed.decide(ipv4(17, 49500, 443, longHeader("AAAA", 'I'))), (Verdicts{{2, V::accept}}))
        << "its own Initial again";
    EXPECT_EQ(feed.decide(ipv4(17, 49500, 443, longHeader("BBBB", 'x'))), (Verdicts{{3, V::accept}}))
        << "another ID that opens nothing: the same connection (as its server reads it)";
    EXPECT_EQ(feed.decide(ipv4(17, 49500, 443, "short header")), (Verdicts{{4, V::accept}}));
    provider.newVerdict = NewFlowVerdict::drop();
    EXPECT_EQ(feed.decide(ipv4(17, 49500, 443, longHeader("CCCC", 'I'))), (Verdicts{{5, V::refuse}}))
        << "a new connection's Initial is judged afresh";
    EXPECT_EQ(provider.newFlows.size(), 2u);
}

// Here a long-header datagram of version 1 or 2 opens a connection when it
// ends in "I"; one of any other version is of a version not read.
NfqueueFlowSource::DatagramKind versionedKind(std::span<const std::uint8_t> datagram) {
    if (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0 || (datagram[4] != 1 && datagram[4] != 2))
        return NfqueueFlowSource::DatagramKind::unreadVersion;
    return datagram.back() == 'I' ? NfqueueFlowSource::DatagramKind::opensConnection
                                  : NfqueueFlowSource::DatagramKind::ofItsEnds;
}

std::string versionedHeader(std::uint8_t version, const std::string& id, char last) {
    return std::string("\xc0\x00\x00\x00", 4) + static_cast<char>(version) + static_cast<char>(id.size()) + id +
           "payload" + last;
}

TEST(NfqueueConnections, AnInitialOfAnotherVersionOpensAConnectionOfItsOwn) {
    // One connection's Initial, then another version's on the same ends,
    // under another ID or the same: each is a connection its server opens,
    // judged afresh, either way round, over IPv4 and IPv6.
    for (const auto& [first, then] : {std::pair<std::uint8_t, std::uint8_t>{1, 2}, {2, 1}}) {
        for (const bool sameId : {false, true}) {
            for (const bool v6 : {false, true}) {
                SCOPED_TRACE("version " + std::to_string(first) + " then " + std::to_string(then) +
                             (sameId ? ", the same ID" : ", another ID") + (v6 ? ", IPv6" : ", IPv4"));
                ScriptedProvider provider;
                mirelane::testing::FakeClock clock;
                NfqueueFlowSource::Connections connections(provider, nullptr, clock, {}, nullptr, nullptr,
                                                           versionedKind);
                Feeder feed{connections};
                auto datagram = [&](std::uint8_t version, const std::string& id, char last) {
                    const auto payload = versionedHeader(version, id, last);
                    return v6 ? ipv6Udp(49700, 443, payload) : ipv4(17, 49700, 443, payload);
                };
                provider.newVerdict = NewFlowVerdict::filterData(4096);
                provider.dataVerdicts = {DataVerdict::allow()};
                EXPECT_EQ(feed.decide(datagram(first, "AAAA", 'I')), (Verdicts{{1, V::acceptDecided}}));
                EXPECT_EQ(feed.decide(datagram(first, "AAAA", 'x')), (Verdicts{{2, V::accept}}))
                    << "more of the allowed connection";
                EXPECT_EQ(feed.decide(datagram(then, "BBBB", 'x')), (Verdicts{{3, V::accept}}))
                    << "another version that opens nothing: the same connection (a version its server switched to)";
                provider.dataVerdicts = {DataVerdict::drop()};
                EXPECT_EQ(feed.decide(datagram(then, sameId ? "AAAA" : "CCCC", 'I')), (Verdicts{{4, V::refuse}}))
                    << "the other version's Initial is judged afresh";
                EXPECT_EQ(provider.newFlows.size(), 2u);
                EXPECT_EQ(feed.decide(datagram(then, sameId ? "AAAA" : "CCCC", 'I')), (Verdicts{{5, V::refuse}}))
                    << "and stays refused";
            }
        }
    }
}

TEST(NfqueueConnections, ALongHeaderOfAVersionNotReadGoesNowhereOnAConnectionReadAsQuic) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, nullptr, clock, {}, nullptr, nullptr, versionedKind);
    Feeder feed{connections};
    const auto draft = [](std::uint16_t port) { return ipv4(17, port, 443, versionedHeader(0x1d, "DDDD", 'I')); };
    // Allowed once its name was read; then watched (its provider reads on):
    // a draft version's Initial is dropped on both, and they go on.
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::allow()};
    EXPECT_EQ(feed.decide(ipv4(17, 49800, 443, versionedHeader(1, "AAAA", 'I'))), (Verdicts{{1, V::acceptDecided}}));
    EXPECT_EQ(feed.decide(draft(49800)), (Verdicts{{2, V::drop}})) << "allowed";
    EXPECT_EQ(feed.decide(ipv4(17, 49800, 443, "short header")), (Verdicts{{3, V::accept}})) << "the connection goes on";
    provider.dataVerdicts = {DataVerdict::passAndPeek(100, 1), DataVerdict::passAndPeek(100, 1)};
    EXPECT_EQ(feed.decide(ipv6Udp(49801, 443, versionedHeader(2, "AAAA", 'I'))), (Verdicts{{4, V::accept}}));
    EXPECT_EQ(feed.decide(ipv6Udp(49801, 443, versionedHeader(0x1d, "DDDD", 'I'))), (Verdicts{{5, V::drop}}))
        << "watched";
    EXPECT_EQ(feed.decide(ipv6Udp(49801, 443, "short header")), (Verdicts{{6, V::accept}}));
    EXPECT_EQ(provider.data.size(), 3u) << "the dropped ones are not shown";
    EXPECT_EQ(provider.newFlows.size(), 2u);
    // Not read as QUIC (its provider let it go unread, as when the filter
    // is dormant), or another protocol altogether: left alone.
    provider.newVerdict = NewFlowVerdict::allow();
    EXPECT_EQ(feed.decide(ipv4(17, 49802, 443, versionedHeader(1, "AAAA", 'I'))), (Verdicts{{7, V::acceptDecided}}));
    EXPECT_EQ(feed.decide(draft(49802)), (Verdicts{{8, V::accept}}));
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::allow()};
    EXPECT_EQ(feed.decide(ipv4(17, 49803, 5004, "\x80rtp")), (Verdicts{{9, V::acceptDecided}}));
    EXPECT_EQ(feed.decide(ipv4(17, 49803, 5004, versionedHeader(0x1d, "DDDD", 'x'))), (Verdicts{{10, V::accept}}));
}

TEST(NfqueueConnections, BytesHeldAtTheStreamsEndGoOnlyIfTheProviderLetsThem) {
    // A head without its end, then the app's FIN (alone, or on the last
    // bytes): a server reads what came as whole; the provider says whether
    // it may have it.
    for (const bool finCarriesBytes : {false, true}) {
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(std::string(finCarriesBytes ? "FIN on the last bytes" : "FIN alone") +
                         (refused ? ", refused" : ", let go"));
            ScriptedProvider provider;
            provider.completeVerdict = refused ? DataVerdict::drop() : DataVerdict::allow();
            mirelane::testing::FakeClock clock;
            NfqueueFlowSource::Connections connections(provider, nullptr, clock, {});
            Feeder feed{connections};
            provider.newVerdict = NewFlowVerdict::filterData(4096);
            provider.dataVerdicts = {DataVerdict::passAndPeek(0, 100), DataVerdict::passAndPeek(0, 100)};
            feed.decide(ipv4(6, 47200, 80, "", 0x02, 0));
            EXPECT_TRUE(feed.decide(ipv4(6, 47200, 80, "GET / HTTP/1.1\r\n", 0x18, 1)).empty()) << "held";
            const V held = refused ? V::refuse : V::accept;
            if (finCarriesBytes) {
                EXPECT_EQ(feed.decide(ipv4(6, 47200, 80, "Host: x\r\n", 0x19, 17)), (Verdicts{{2, held}, {3, held}}));
            } else {
                EXPECT_EQ(feed.decide(ipv4(6, 47200, 80, "", 0x11, 17)), (Verdicts{{3, V::accept}, {2, held}}));
            }
            EXPECT_EQ(provider.completes, 1);
            EXPECT_EQ(connections.takeRefused().size(), refused ? 1u : 0u);
        }
    }
}

TEST(NfqueueConnections, EachUserMayHaveOnlySoManyFlowsWaiting) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource::Connections connections(provider, ownedBelow(48100, 1000), clock, {.maxUndecidedPerUser = 2});
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    const auto waiting = DataVerdict::passAndPeek(1, 100);
    provider.dataVerdicts = {waiting, waiting, waiting, waiting, DataVerdict::allow(), waiting};
    auto start = [&](std::uint16_t port) {
        feed.decide(ipv4(6, port, 443, "", 0x02, 0));
        return feed.decide(ipv4(6, port, 443, "\x16", 0x18, 1)).front().verdict;
    };
    EXPECT_EQ(start(48000), V::accept);
    EXPECT_EQ(start(48001), V::accept);
    EXPECT_EQ(start(48002), V::refuse) << "one too many for user 1000";
    EXPECT_EQ(start(48100), V::accept) << "root's own are not held up";
    EXPECT_EQ(connections.undecided(), 3u);
    // One decided makes room again.
    EXPECT_EQ(feed.decide(ipv4(6, 48000, 443, "rest", 0x18, 2)).front().verdict, V::acceptDecided);
    EXPECT_EQ(start(48003), V::accept);
}

TEST(NfqueueConnections, AFlowIsShownWithWhoeverHoldsItsSocketNow) {
    ScriptedProvider provider;
    mirelane::testing::FakeClock clock;
    std::array<std::uint8_t, 32> before{}, after{};
    before[0] = 1;
    after[0] = 2;
    std::array<std::uint8_t, 32> current = before;
    int lookups = 0;
    NfqueueFlowSource::Connections connections(
        provider,
        [&](const Packet&) {
            ++lookups;
            return NfqueueFlowSource::Connections::Owner{current};
        },
        clock, {}, [&](const std::array<std::uint8_t, 32>& token) { return token == current; });
    Feeder feed{connections};
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    provider.dataVerdicts = {DataVerdict::passAndPeek(1, 100), DataVerdict::passAndPeek(1, 100)};
    feed.decide(ipv4(6, 49000, 443, "", 0x02, 0));
    feed.decide(ipv4(6, 49000, 443, "a", 0x18, 1));
    feed.decide(ipv4(6, 49000, 443, "b", 0x18, 2));
    EXPECT_EQ(lookups, 1) << "the same program: not looked up again";
    // The process executed another program since.
    current = after;
    feed.decide(ipv4(6, 49000, 443, "c", 0x18, 3));
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(provider.dataTokens, (std::vector<std::optional<std::array<std::uint8_t, 32>>>{before, before, after}));
}

// --- The kernel's side -----------------------------------------------------------------

namespace {

struct Ends {
    procfs::SocketEnd local, remote;
};

Ends endsOf(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof(remote);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
    auto convert = [](const sockaddr_storage& a) {
        procfs::SocketEnd end;
        if (a.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
            std::memcpy(end.address.data(), &v4.sin_addr, 4);
            end.port = ntohs(v4.sin_port);
        } else {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
            end.addressLength = 16;
            std::memcpy(end.address.data(), &v6.sin6_addr, 16);
            end.port = ntohs(v6.sin6_port);
        }
        return end;
    };
    return {convert(local), convert(remote)};
}

std::uint64_t inodeOf(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
}

// Sends a copy of the descriptor `fd` over the Unix socket `over`, with one
// byte: whether it was sent.
bool sendDescriptor(int over, int fd) {
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return ::sendmsg(over, &message, 0) == 1;
}

// A loopback listener of the given kind and the address it got.
struct Listener {
    explicit Listener(int type, int family = AF_INET) {
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(a);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(v4);
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            length = sizeof(v6);
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(fd, 64), 0);
        }
        addressLength = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength);
    }
    ~Listener() { ::close(fd); }
    int connectFrom(int family, int type) const {
        const int c = ::socket(family, type | SOCK_CLOEXEC, 0);
        if (family == AF_INET6 && address.ss_family == AF_INET) {
            // A dual-stack socket to the IPv4 listener, as ::ffff:127.0.0.1.
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = v4.sin_port;
            mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
            EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped)), 0);
        } else {
            EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&address), addressLength), 0);
        }
        return c;
    }
    int fd;
    sockaddr_storage address{};
    socklen_t addressLength = 0;
};

// An IPv4 end in its mapped IPv6 form (::ffff:a.b.c.d), as the packet of a
// dual-stack socket shows it: plain IPv4.
procfs::SocketEnd unmapped(const procfs::SocketEnd& end) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (end.addressLength == 4 || std::memcmp(end.address.data(), kPrefix, 12) != 0) return end;
    procfs::SocketEnd v4;
    std::memcpy(v4.address.data(), end.address.data() + 12, 4);
    v4.port = end.port;
    return v4;
}

}  // namespace

TEST(SocketLookup, TheKernelFindsASocketByItsTwoEnds) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    const Listener tcp(SOCK_STREAM), udp(SOCK_DGRAM), tcp6(SOCK_STREAM, AF_INET6);
    struct Case {
        const char* what;
        procfs::Transport transport;
        int fd;
    };
    const std::vector<Case> cases{
        {"TCP", procfs::Transport::tcp, tcp.connectFrom(AF_INET, SOCK_STREAM)},
        {"TCP over IPv6", procfs::Transport::tcp, tcp6.connectFrom(AF_INET6, SOCK_STREAM)},
        {"a dual-stack socket's IPv4", procfs::Transport::tcp, tcp.connectFrom(AF_INET6, SOCK_STREAM)},
        {"connected UDP", procfs::Transport::udp, udp.connectFrom(AF_INET, SOCK_DGRAM)},
    };
    for (const auto& c : cases) {
        const auto [local, remote] = endsOf(c.fd);
        const auto found = diag.find(c.transport, unmapped(local), unmapped(remote));
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->inode, inodeOf(c.fd)) << c.what << ": the client's socket, not the server's";
        EXPECT_EQ(found->uid, ::geteuid()) << c.what;
    }
    // An unconnected UDP socket sending to the listener.
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&udp.address), udp.addressLength), 1);
    auto [local, remote] = endsOf(sender);
    local.address = {127, 0, 0, 1};
    remote = endsOf(udp.fd).local;
    const auto found = diag.find(procfs::Transport::udp, local, remote);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, inodeOf(sender));

    auto [l, r] = endsOf(cases[0].fd);
    r.port = static_cast<std::uint16_t>(r.port + 1);
    EXPECT_FALSE(diag.find(procfs::Transport::tcp, l, r)) << "no socket has those ends";
    for (const auto& c : cases) ::close(c.fd);
    ::close(sender);
}

// The kernel's own record of which process connected a socket (the
// cgroup connect hooks), on a cgroup the test makes: a connect or an
// addressed send of a child in it is that child's, found by the cookie
// the socket diagnostics give; one outside it, or a process that is gone,
// is nobody's. The hooks go with the recorder.
TEST(SocketLookup, TheKernelTellsWhichProcessConnectedASocket) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    std::optional<SocketConnects> connects;
    {
        mirelane::testing::TestCgroup cgroup("mirelane-connects-test");
        if (cgroup.path().empty()) GTEST_SKIP() << "no cgroup v2 of the test's own (needs root)";
        connects.emplace(cgroup.path());
        if (connects->unavailable()) GTEST_SKIP() << "cgroup connect hooks: " << *connects->unavailable();
        const Listener tcp(SOCK_STREAM), udp(SOCK_DGRAM), tcp6(SOCK_STREAM, AF_INET6);
        struct Case {
            const char* what;
            procfs::Transport transport;
            const Listener& listener;
            int family, type;
            bool connect;
        };
        const std::vector<Case> cases{
            {"TCP", procfs::Transport::tcp, tcp, AF_INET, SOCK_STREAM, true},
            {"TCP over IPv6", procfs::Transport::tcp, tcp6, AF_INET6, SOCK_STREAM, true},
            {"connected UDP", procfs::Transport::udp, udp, AF_INET, SOCK_DGRAM, true},
            {"a datagram sent to an address", procfs::Transport::udp, udp, AF_INET, SOCK_DGRAM, false},
        };
        for (const auto& c : cases) {
            // A child (in the cgroup, as the test's process is now) makes
            // the socket and hands it back, then ends.
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            const pid_t child = ::fork();
            if (child == 0) {
                const int own = ::socket(c.family, c.type | SOCK_CLOEXEC, 0);
                const auto* to = reinterpret_cast<const sockaddr*>(&c.listener.address);
                const bool done = c.connect ? ::connect(own, to, c.listener.addressLength) == 0
                                            : ::sendto(own, "x", 1, 0, to, c.listener.addressLength) == 1;
                if (!done) ::_exit(1);
                ::_exit(sendDescriptor(pair[1], own) ? 0 : 1);
            }
            ASSERT_GT(child, 0);
            char byte;
            iovec data{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            ASSERT_EQ(::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC), 1) << c.what;
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
            auto [local, remote] = endsOf(fd);
            if (!c.connect) {
                local.address = {127, 0, 0, 1};
                remote = endsOf(c.listener.fd).local;
            }
            const auto found = diag.find(c.transport, unmapped(local), unmapped(remote));
            ASSERT_TRUE(found) << c.what;
            EXPECT_NE(found->cookie, 0u) << c.what;
            const auto connector = connects->connectorOf(found->cookie);
            ASSERT_TRUE(connector) << c.what;
            EXPECT_EQ(connector->pid, child) << c.what << ": the process that connected, not the one holding it now";
            EXPECT_EQ(connector->uid, ::getuid()) << c.what;
            EXPECT_GT(connector->bootNanoseconds, 0u) << c.what;
            ::waitpid(child, nullptr, 0);
            ::close(fd);
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }
    // The test's process has left the cgroup: its connects are not seen.
    const Listener tcp(SOCK_STREAM);
    const int fd = tcp.connectFrom(AF_INET, SOCK_STREAM);
    const auto [local, remote] = endsOf(fd);
    const auto found = diag.find(procfs::Transport::tcp, local, remote);
    ASSERT_TRUE(found);
    EXPECT_FALSE(connects->connectorOf(found->cookie)) << "a connect outside the cgroup";
    ::close(fd);
}

// A child process holding a connection to `listener`. Let go, it ends, or
// (given `thenExec`) runs that program for 30 s with the connection still
// open. Ended, at the latest, when the object goes.
class SocketChild {
public:
    explicit SocketChild(const Listener& listener, const char* thenExec = nullptr) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            // Close-on-exec only when there is no exec to outlive.
            const int own = ::socket(AF_INET, SOCK_STREAM | (thenExec ? 0 : SOCK_CLOEXEC), 0);
            if (::connect(own, reinterpret_cast<const sockaddr*>(&listener.address), listener.addressLength) != 0)
                ::_exit(1);
            const auto [local, remote] = endsOf(own);
            (void)!::write(ready[1], &local.port, sizeof(local.port));
            char byte;
            (void)!::read(go_[0], &byte, 1);
            if (thenExec) ::execl(thenExec, thenExec, "30", static_cast<char*>(nullptr));
            ::_exit(thenExec ? 127 : 0);
        }
        if (::read(ready[0], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) port = 0;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~SocketChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : go_)
            if (fd >= 0) ::close(fd);
    }
    SocketChild(const SocketChild&) = delete;
    SocketChild& operator=(const SocketChild&) = delete;

    // Its connection, as the kernel finds it by its two ends.
    std::optional<SocketDiag::Found> socket(SocketDiag& diag, const Listener& listener) const {
        if (port == 0) return std::nullopt;
        procfs::SocketEnd local, remote = endsOf(listener.fd).local;
        local.address = {127, 0, 0, 1};
        local.port = port;
        return diag.find(procfs::Transport::tcp, local, remote);
    }
    void letGo() { (void)!::write(go_[1], "x", 1); }
    // Let go and waited for (it ends by itself).
    void end() {
        letGo();
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
    std::uint16_t port = 0;

private:
    int go_[2] = {-1, -1};
};

// What these tests allow a lookup that must find its socket, as the filter's
// searcher allows its own: what they check is what is found, and a busy
// machine can stretch one lookup past the single question's 50 ms.
constexpr std::chrono::seconds kFindTime{5};

namespace {
// A child process of a test, killed and reaped however the test ends.
struct Reaped {
    pid_t pid;
    ~Reaped() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// What a child set up and wrote on the pipe `ready` (a socket's inode):
// none when it wrote nothing. Both ends closed.
std::optional<std::uint64_t> inodeFromChild(int ready[2]) {
    ::close(ready[1]);
    std::uint64_t inode = 0;
    const bool read = ::read(ready[0], &inode, sizeof(inode)) == static_cast<ssize_t>(sizeof(inode));
    ::close(ready[0]);
    return read ? std::optional(inode) : std::nullopt;
}

// In a child that makes a heap of descriptors: its limit raised to the
// hard one, and how many of the `wanted` fit under it with room to spare.
rlim_t heapUnderTheLimit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return std::min<rlim_t>(wanted, limit.rlim_max - 100);
}

// Sweeps of the processes `which` picks for `inode`, each given 3 s of
// 200 ms calls: how many ended, how many of those saw it, and the calls
// made (each walks a table once at most).
struct SweepRounds {
    int ended = 0, seen = 0, calls = 0;
};
SweepRounds sweepRounds(SocketOwners& owners, const std::function<bool(const procfs::ProcessToken&)>& which,
                        std::uint64_t inode, int rounds) {
    SweepRounds out;
    for (int round = 0; round < rounds; ++round) {
        SocketOwners::Sweep sweep;
        sweep.wanted = {inode};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!sweep.complete && std::chrono::steady_clock::now() < until) {
            ++out.calls;
            owners.sweep(::geteuid(), which, sweep, std::chrono::milliseconds(200));
        }
        if (!sweep.complete) continue;
        ++out.ended;
        if (sweep.found.contains(inode)) ++out.seen;
    }
    return out;
}
}  // namespace

// The hooks are put in place on a thread that signals keep interrupting
// (a busy machine's filter at its start): the kernel's checker gives up a
// program's load when a signal is pending, and a hook left out then left
// the filter's whole run without its records (33 of 40 starts here).
TEST(SocketLookup, SignalsAtTheStartDoNotLeaveTheHooksOut) {
    mirelane::testing::TestCgroup cgroup("mirelane-signalled-test");
    if (cgroup.path().empty()) GTEST_SKIP() << "no cgroup v2 of the test's own (needs root)";
    // The hooks this kernel takes at a quiet start: the same are wanted at
    // every signalled one. (Debian 12's kernel refuses the socket
    // operations program whatever the signals: it offers that program no
    // current task.)
    bool closers = false, pingMakers = false;
    {
        SocketConnects quiet(cgroup.path());
        if (quiet.unavailable()) GTEST_SKIP() << "cgroup hooks: " << *quiet.unavailable();
        closers = !quiet.closersUnavailable();
        pingMakers = !quiet.pingMakersUnavailable();
        if (!closers) std::cerr << "not asked for: " << *quiet.closersUnavailable() << "\n";
        if (!pingMakers) std::cerr << "not asked for: " << *quiet.pingMakersUnavailable() << "\n";
    }
    struct sigaction handled {}, before {};
    handled.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR2, &handled, &before), 0);
    const pid_t loader = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            ::syscall(SYS_tgkill, ::getpid(), loader, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::string> failures;
    for (int i = 0; i < 40; ++i) {
        SocketConnects connects(cgroup.path());
        if (connects.unavailable()) failures.push_back(*connects.unavailable());
        if (closers && connects.closersUnavailable()) failures.push_back(*connects.closersUnavailable());
        if (pingMakers && connects.pingMakersUnavailable()) failures.push_back(*connects.pingMakersUnavailable());
    }
    done = true;
    signaller.join();
    ::sigaction(SIGUSR2, &before, nullptr);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 40 starts left hooks out, as: " << failures.front();
}

// The kernel's record of which processes made ping sockets (ICMP datagram
// sockets, IPv4 and IPv6), from the socket creation hook on a cgroup the
// test makes: a child in it, in a network namespace of its own where its
// group may make them, is named for each, and for no other socket it
// makes; each record is taken once.
TEST(SocketLookup, TheKernelTellsWhichProcessMadeAPingSocket) {
    mirelane::testing::TestCgroup cgroup("mirelane-pingmakers-test");
    if (cgroup.path().empty()) GTEST_SKIP() << "no cgroup v2 of the test's own (needs root)";
    SocketConnects connects(cgroup.path());
    if (connects.unavailable()) GTEST_SKIP() << "cgroup hooks: " << *connects.unavailable();
    ASSERT_FALSE(connects.pingMakersUnavailable()) << *connects.pingMakersUnavailable();
    (void)connects.takePingSocketMakers();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
        const int ping4 = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        const int ping6 = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0), udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
        ::_exit(ping4 >= 0 && ping6 >= 0 && tcp >= 0 && udp >= 0 ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no network namespace of the test's own";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto makers = connects.takePingSocketMakers();
    const auto byChild = std::ranges::count_if(makers, [&](const SocketConnects::Connector& m) { return m.pid == child; });
    EXPECT_EQ(byChild, 2) << "one record for each ping socket, none for its TCP and UDP sockets";
    for (const auto& maker : makers) {
        if (maker.pid != child) continue;
        EXPECT_EQ(maker.uid, ::getuid());
        EXPECT_GT(maker.bootNanoseconds, 0u);
    }
    EXPECT_TRUE(connects.takePingSocketMakers().empty()) << "taken once";
}

// An acceptor hands an accepted connection to another process, which
// sends its first bytes and ends; the acceptor closes it last. The kernel
// tells who sent the first bytes (the other process, however often the
// acceptor writes after it) and who closed the socket (the acceptor); a
// connection this side opened records no sender, and a socket still open
// no closer. The same for one the sender closes itself at once, the
// acceptor having let go first.
TEST(SocketLookup, TheKernelTellsWhoSentAnAcceptedConnectionsFirstBytesAndWhoClosedIt) {
    mirelane::testing::TestCgroup cgroup("mirelane-writers-test");
    if (cgroup.path().empty()) GTEST_SKIP() << "no cgroup v2 of the test's own (needs root)";
    SocketConnects connects(cgroup.path());
    if (connects.unavailable()) GTEST_SKIP() << "cgroup hooks: " << *connects.unavailable();
    if (const auto why = connects.closersUnavailable();
        why && why->starts_with("BPF socket operations program") && why->ends_with(std::strerror(EINVAL)))
        GTEST_SKIP() << "this kernel refuses the socket operations program (Debian 12's offers it no current task): "
                     << *why;
    ASSERT_FALSE(connects.closersUnavailable()) << *connects.closersUnavailable();
    const auto cookieOf = [](int fd) {
        std::uint64_t cookie = 0;
        socklen_t length = sizeof(cookie);
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length), 0);
        return cookie;
    };
    for (const bool senderCloses : {false, true}) {
        const Listener listener(SOCK_STREAM);
        const int opened = listener.connectFrom(AF_INET, SOCK_STREAM);
        const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        const std::uint64_t cookie = cookieOf(accepted), openedCookie = cookieOf(opened);
        char byte = 'x';
        // The peer's bytes first: a pure acknowledgement of them is sent
        // before any byte of the accepted side's.
        ASSERT_EQ(::write(opened, &byte, 1), 1);
        ASSERT_EQ(::read(accepted, &byte, 1), 1);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t sender = ::fork();
        if (sender == 0) {
            char go;
            if (::read(ready[0], &go, 1) != 1) ::_exit(3);
            ::_exit(::write(accepted, "sent", 4) == 4 ? 0 : 4);
        }
        ASSERT_GT(sender, 0);
        ::close(ready[0]);
        if (senderCloses) ::close(accepted);  // the sender holds it alone, and closes it as it ends
        ASSERT_EQ(::write(ready[1], "g", 1), 1);
        ::close(ready[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(sender, &status, 0), sender);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(connects.closerOf(cookie).has_value(), senderCloses) << "closed once its last holder let go";
        if (!senderCloses) {
            ASSERT_EQ(::write(accepted, "more", 4), 4);
            ::close(accepted);
        }
        const auto writer = connects.firstWriterOf(cookie);
        ASSERT_TRUE(writer) << senderCloses;
        EXPECT_EQ(writer->pid, sender) << "the first bytes' sender, not the acceptor that wrote after it";
        EXPECT_EQ(writer->uid, ::getuid());
        const auto closer = connects.closerOf(cookie);
        ASSERT_TRUE(closer) << senderCloses;
        EXPECT_EQ(closer->pid, senderCloses ? sender : ::getpid()) << "the last holder to let go";
        ASSERT_EQ(::write(opened, "back", 4), 4);
        EXPECT_FALSE(connects.firstWriterOf(openedCookie)) << "only a connection a peer opened";
        EXPECT_FALSE(connects.closerOf(openedCookie)) << "still open";
        ::close(opened);
    }
}

// Where the socket release hook is in place the kernel tells a socket let
// go for good: its last descriptor closed, wherever the others were (a
// duplicate, a forked child's copy), never one still in flight inside a
// message. Also without the first bytes' senders (Debian 12's kernel refuses
// that program alone), where closerOf() tells nothing, as before.
TEST(SocketLookup, TheKernelTellsWhichSocketsWereLetGoWithOrWithoutTheFirstWriters) {
    mirelane::testing::TestCgroup cgroup("mirelane-releases-test");
    if (cgroup.path().empty()) GTEST_SKIP() << "no cgroup v2 of the test's own (needs root)";
    const auto cookieOf = [](int fd) {
        std::uint64_t cookie = 0;
        socklen_t length = sizeof(cookie);
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length), 0);
        return cookie;
    };
    const auto datagramSocket = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(9);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
        return fd;
    };
    using Writers = SocketConnects::FirstWriters;
    for (const auto writers : {Writers::recorded, Writers::leftOut}) {
        SCOPED_TRACE(writers == Writers::recorded ? "first writers recorded" : "first writers left out");
        SocketConnects connects(cgroup.path(), writers);
        if (connects.unavailable()) GTEST_SKIP() << "cgroup hooks: " << *connects.unavailable();
        ASSERT_FALSE(connects.releasesUnavailable()) << *connects.releasesUnavailable();
        const bool closers = !connects.closersUnavailable();
        if (writers == Writers::leftOut) EXPECT_FALSE(closers);

        // Closed at once.
        int fd = datagramSocket();
        std::uint64_t cookie = cookieOf(fd);
        EXPECT_FALSE(connects.releasedSeen(cookie));
        ::close(fd);
        EXPECT_TRUE(connects.releasedSeen(cookie));
        EXPECT_EQ(connects.closerOf(cookie).has_value(), closers);

        // A duplicate outlives the first descriptor.
        fd = datagramSocket();
        cookie = cookieOf(fd);
        const int copy = ::dup(fd);
        ::close(fd);
        EXPECT_FALSE(connects.releasedSeen(cookie)) << "a duplicate still holds it";
        ::close(copy);
        EXPECT_TRUE(connects.releasedSeen(cookie));

        // A forked child's copy, until the child ends.
        fd = datagramSocket();
        cookie = cookieOf(fd);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            char byte;
            ::_exit(::read(go[0], &byte, 1) == 1 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        ::close(go[0]);
        ::close(fd);
        EXPECT_FALSE(connects.releasedSeen(cookie)) << "the child still holds it";
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(connects.releasedSeen(cookie)) << "let go as its last holder ended";

        // In flight inside a message, its sender's descriptor closed: held by
        // the message until it is taken or dropped.
        fd = datagramSocket();
        cookie = cookieOf(fd);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_TRUE(sendDescriptor(pair[0], fd));
        ::close(fd);
        EXPECT_FALSE(connects.releasedSeen(cookie)) << "in flight";
        ::close(pair[0]);
        ::close(pair[1]);
        // The message goes with the receiving socket, as the kernel's
        // collector of such messages gets to it.
        EXPECT_TRUE(mirelane::testing::waitUntil([&] { return connects.releasedSeen(cookie); }, 5s))
            << "let go once its message was dropped";
    }
}

// The path given for the hooks is a cgroup v2 folder, or it is said why not.
TEST(SocketLookup, OnlyACgroupV2FolderTakesTheHooks) {
    const auto root = SocketConnects::cgroupRoot();
    if (root) EXPECT_EQ(SocketConnects::notACgroup(*root), std::nullopt) << *root;
    mirelane::testing::TempDir folder;
    std::ofstream(folder.path() / "file") << "x";
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {folder.path(), "not a folder of a cgroup v2 hierarchy"},
        {folder.path() / "file", "not a folder"},
        {folder.path() / "missing", std::strerror(ENOENT)},
    };
    for (const auto& [path, why] : cases) EXPECT_EQ(SocketConnects::notACgroup(path), why) << path;
}

// Where the filter's own mount namespace has no cgroup hierarchy (`ip netns
// exec` mounts a sysfs of its own, without it), the machine's is found all
// the same: the hooks are not left off without a word.
TEST(SocketLookup, TheMachinesCgroupHierarchyIsFoundFromAMountNamespaceWithoutIt) {
    const auto root = SocketConnects::cgroupRoot();
    if (!root) GTEST_SKIP() << "no cgroup v2 hierarchy on this machine";
    struct stat machines {};
    ASSERT_EQ(::stat(root->c_str(), &machines), 0);
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(told[0]);
        // 1: this machine cannot make the namespace; 2: the hierarchy is
        // still seen in it (nothing tried); 3: none found; 4: another
        // folder found; 0: the machine's.
        char result = 1;
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
            ::umount2("/sys", MNT_DETACH) == 0 && ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0) {
            struct stat st {};
            if (::stat(root->c_str(), &st) == 0 && st.st_dev == machines.st_dev && st.st_ino == machines.st_ino) {
                result = 2;
            } else if (const auto found = SocketConnects::cgroupRoot(); !found) {
                result = 3;
            } else {
                result = ::stat(found->c_str(), &st) == 0 && st.st_dev == machines.st_dev &&
                                 st.st_ino == machines.st_ino && !SocketConnects::notACgroup(*found)
                             ? 0
                             : 4;
            }
        }
        (void)!::write(told[1], &result, 1);
        ::_exit(0);
    }
    ::close(told[1]);
    char result = 1;
    const bool read = ::read(told[0], &result, 1) == 1;
    ::close(told[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(read);
    if (result == 1) GTEST_SKIP() << "no mount namespace of a sysfs of its own here";
    ASSERT_NE(result, 2) << "the hierarchy was still mounted in the namespace";
    EXPECT_EQ(result, 0) << (result == 3 ? "none found" : "another folder found");
}

TEST(SocketLookup, TheOwnerOfASocketIsFoundOnceAndKeptInStep) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    SocketOwners owners;
    const Listener tcp(SOCK_STREAM);
    auto ownerOf = [&](int fd) {
        const auto [local, remote] = endsOf(fd);
        const auto found = diag.find(procfs::Transport::tcp, local, remote);
        EXPECT_TRUE(found);
        return found ? owners.ownerOf(found->inode, found->uid, kFindTime) : std::nullopt;
    };
    const procfs::ProcessToken self{::getpid(), *procfs::processStartTime(::getpid()),
                                    *procfs::executableOf(::getpid())};
    int c = tcp.connectFrom(AF_INET, SOCK_STREAM);
    EXPECT_EQ(ownerOf(c), self);
    // Connections opened and closed one after another: each new socket is
    // found where the last one was, at the cost of a descriptor or two.
    for (int i = 0; i < 20; ++i) {
        ::close(c);
        c = tcp.connectFrom(AF_INET, SOCK_STREAM);
        const auto before = owners.descriptorsRead();
        EXPECT_EQ(ownerOf(c), self);
        EXPECT_LE(owners.descriptorsRead() - before, 2u);
    }
    ::close(c);

    // Another process's socket is its; when it ends, it is forgotten.
    SocketChild other(tcp);
    const auto found = other.socket(diag, tcp);
    ASSERT_TRUE(found);
    const auto owner = owners.ownerOf(found->inode, found->uid, kFindTime);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, other.pid);
    // Known, it is vouched for without its start time being read again; a
    // start time not its own is never vouched for.
    EXPECT_TRUE(owners.stillRuns(other.pid, owner->startTime));
    EXPECT_FALSE(owners.stillRuns(other.pid, owner->startTime + 1));
    // A process started after every lookup was never read (the test's own
    // parent may have been: with pids wrapped round, it can be newer).
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto strangerStart = procfs::processStartTime(stranger);
    EXPECT_TRUE(strangerStart);
    EXPECT_FALSE(strangerStart && owners.stillRuns(stranger, *strangerStart)) << "never looked up";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    const pid_t ended = other.pid;
    other.end();
    EXPECT_FALSE(owners.stillRuns(ended, owner->startTime)) << "its process is gone";
    EXPECT_FALSE(owners.ownerOf(found->inode, found->uid)) << "its process is gone";
}

// One user (nobody) holds a heap of descriptors (here 10 processes of
// 10,000 each) and makes connections whose sockets it at once sends away
// inside an SCM_RIGHTS message, so that no process can be seen holding them.
// Looking for their owners costs the one thread that asks a bounded time,
// whatever that user holds: another user's connection made after a burst of
// them is found at once, and the search keeps no more than a bounded memory.
TEST(SocketLookup, AnOtherUsersHeapOfDescriptorsNeitherStallsNorFillsTheLookup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the descriptors are another user's";
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    const Listener tcp(SOCK_STREAM);
    constexpr uid_t kNobody = 65534;
    constexpr int kHolders = 10, kEach = 10'000, kInFlight = 30;
    // The holders: each its descriptors, then waits.
    std::vector<pid_t> holders;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    for (int i = 0; i < kHolders; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const rlimit wide{kEach + 64, kEach + 64};
            if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) ::_exit(90);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(91);
            const int first = ::socket(AF_UNIX, SOCK_STREAM, 0);
            for (int n = 1; n < kEach; ++n)
                if (::dup(first) < 0) ::_exit(92);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        holders.push_back(pid);
    }
    // Ended however the test ends.
    struct Reaper {
        std::vector<pid_t>& pids;
        ~Reaper() {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{holders};
    // A holder that failed closes its end: the read below ends then.
    ::close(ready[1]);
    ready[1] = -1;
    for (int i = 0; i < kHolders; ++i) {
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    // The user's connections, each sent away inside a message of a socket
    // pair it keeps (and its own descriptor closed).
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t sender = ::fork();
    if (sender == 0) {
        // Descriptors in flight count against the sender's user up to its
        // limit (other tests may have some in flight as nobody too).
        const rlimit wide{1 << 19, 1 << 19};
        (void)::setrlimit(RLIMIT_NOFILE, &wide);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(91);
        for (int i = 0; i < kInFlight; ++i) {
            const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(own, reinterpret_cast<const sockaddr*>(&tcp.address), tcp.addressLength) != 0) ::_exit(92);
            const auto [local, remote] = endsOf(own);
            if (!sendDescriptor(pair[0], own)) ::_exit(93);
            ::close(own);
            (void)!::write(ends[1], &local.port, sizeof(local.port));
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    ends[1] = -1;
    std::vector<SocketDiag::Found> inFlight;
    const procfs::SocketEnd server = endsOf(tcp.fd).local;
    for (int i = 0; i < kInFlight; ++i) {
        std::uint16_t port = 0;
        ASSERT_EQ(::read(ends[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
        procfs::SocketEnd local;
        local.address = {127, 0, 0, 1};
        local.port = port;
        const auto found = diag.find(procfs::Transport::tcp, local, server);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->uid, kNobody);
        inFlight.push_back(*found);
    }
    ASSERT_EQ(::waitpid(sender, nullptr, 0), sender);

    SocketOwners owners;
    const auto heapBefore = ::mallinfo2().uordblks;
    const auto begun = std::chrono::steady_clock::now();
    for (const auto& found : inFlight) EXPECT_FALSE(owners.ownerOf(found.inode, found.uid)) << "nobody holds it";
    // Another user's connection, made now.
    SocketChild other(tcp);
    const auto theirs = other.socket(diag, tcp);
    ASSERT_TRUE(theirs);
    const auto owner = owners.ownerOf(theirs->inode, theirs->uid, kFindTime);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, other.pid);
    // Wide: the machine may be small and busy (1.2 s beside a CI run at a
    // load of 60); reading every descriptor again for each of those sockets
    // takes many seconds.
    EXPECT_LT(took, std::chrono::seconds(3) * mirelane::testing::kSanitizerSlowdown);
    const auto heapAfter = ::mallinfo2().uordblks;
    EXPECT_LT(heapAfter > heapBefore ? heapAfter - heapBefore : 0, std::size_t{64} << 20);

    for (int fd : {pair[0], pair[1], ends[0], ready[0]}) ::close(fd);
}

// A look given some time gets that much of the processor, however loaded
// the machine: the time it spends waiting for a core is not its. Here the
// look's thread shares one core with two busy threads at a lower priority
// (about a twentieth of the core), and a user's socket lies in the middle
// of a large table: given eight times what the look takes on a quiet core, it
// is found all the same, where by the wall clock the look ended a fraction
// of the way through (on a loaded machine, a child's connection beside a
// game was then judged by the game, and refused).
TEST(SocketLookup, ALooksTimeIsTheProcessorTimeItGetsNotTheWallClocks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the table is another user's, the priority lowered and raised";
    constexpr uid_t kUser = 65523;  // no other test runs as this user
    // Half the table below the socket, half above it (as far as the
    // open-files limit lets the test go).
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int kEach = static_cast<int>(std::min<rlim_t>(20'000, (limit.rlim_max - 100) / 2));
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const rlimit wide{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) ::_exit(90);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(91);
        const int null = ::open("/dev/null", O_RDONLY);
        for (int n = 1; n < kEach; ++n)
            if (::dup(null) < 0) ::_exit(92);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        for (int n = 0; n < kEach; ++n)
            if (::dup(null) < 0) ::_exit(92);
        struct stat st {};
        if (s < 0 || ::fstat(s, &st) != 0) ::_exit(93);
        const std::uint64_t inode = st.st_ino;
        (void)!::write(ready[1], &inode, sizeof(inode));
        ::pause();
        ::_exit(0);
    }
    const Reaped reaped{holder};
    const auto written = inodeFromChild(ready);
    ASSERT_TRUE(written) << "the child wrote no inode";
    const std::uint64_t inode = *written;

    const auto processorTime = [] {
        timespec spent{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    };
    // What a first look takes on a quiet core.
    std::chrono::nanoseconds need{};
    {
        SocketOwners owners;
        const auto from = processorTime();
        const auto found = owners.ownerOf(inode, kUser, kFindTime);
        need = processorTime() - from;
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pid, holder);
    }
    // The same look on a shared core, given eight times that, from a
    // thread two busy ones on its core leave about a twentieth of it.
    const int core = ::sched_getcpu();
    ASSERT_GE(core, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    std::atomic<bool> busy{true};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; ++i)
        spinners.emplace_back([&] {
            ::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one);
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    std::optional<procfs::ProcessToken> found;
    bool cutShort = true;
    std::chrono::nanoseconds took{};
    std::thread look([&] {
        ::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one);
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        // The busy threads running first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SocketOwners owners;
        const auto from = std::chrono::steady_clock::now();
        found = owners.ownerOf(inode, kUser, std::max<std::chrono::nanoseconds>(8 * need, std::chrono::milliseconds(2)));
        took = std::chrono::steady_clock::now() - from;
        cutShort = owners.lastLookCutShort();
    });
    look.join();
    busy = false;
    for (auto& spinner : spinners) spinner.join();
    EXPECT_TRUE(found) << "a look given " << 8 * need.count() / 1000 << " us of the processor, on a shared core, took "
                       << took.count() / 1000 << " us and " << (cutShort ? "was cut short" : "searched everywhere");
    EXPECT_TRUE(found && found->pid == holder);
}

// A program's new socket often takes the number of one it closed, a number
// read before; looking for it there comes after the descriptors never
// read, and it is looked for in the small tables before the large ones, as
// those are: a game's heaps, known and lately useful, are not read again
// before a browser's few descriptors (on a busy machine, that took a
// look's whole time, and the browser's connection was judged by the game).
TEST(SocketLookup, ASocketAtANumberReadBeforeIsLookedForInSmallTablesFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the tables are another user's";
    constexpr uid_t kUser = 65524;  // no other test runs as this user
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int heap = static_cast<int>(std::min<rlim_t>(9'000, limit.rlim_max - 100));
    // Each child says the inode of the socket it holds (the small one's
    // below its eight highest descriptors, which are read first); the
    // small one, each time it is told, closes its fifth descriptor and
    // makes a socket there.
    struct Child {
        pid_t pid = -1;
        int said = -1, told = -1;
        std::uint64_t socket = 0;
    };
    const auto start = [&](bool large) {
        Child child;
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return child;
        child.pid = ::fork();
        if (child.pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const rlimit wide{limit.rlim_max, limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) ::_exit(90);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(91);
            const int null = ::open("/dev/null", O_RDONLY);
            for (int n = 1; n < (large ? heap : 12); ++n)
                if (::dup(null) < 0) ::_exit(92);
            const auto say = [&](int fd) {
                struct stat st {};
                if (fd < 0 || ::fstat(fd, &st) != 0) ::_exit(93);
                const std::uint64_t inode = st.st_ino;
                (void)!::write(up[1], &inode, sizeof(inode));
            };
            say(::socket(AF_INET, SOCK_STREAM, 0));
            for (int n = 0; n < (large ? 0 : 8); ++n)
                if (::dup(null) < 0) ::_exit(92);
            char byte;
            while (!large && ::read(down[0], &byte, 1) == 1) {
                ::close(null + 4);
                const int again = ::socket(AF_INET, SOCK_STREAM, 0);
                if (again != null + 4) ::_exit(94);
                say(again);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        child.said = up[0];
        child.told = down[1];
        if (::read(child.said, &child.socket, sizeof(child.socket)) != sizeof(child.socket)) child.socket = 0;
        return child;
    };
    std::vector<Child> children{start(true), start(true), start(false)};
    struct Ended {
        std::vector<Child>& children;
        ~Ended() {
            for (const auto& child : children) {
                if (child.pid > 0) {
                    ::kill(child.pid, SIGKILL);
                    ::waitpid(child.pid, nullptr, 0);
                }
                for (const int fd : {child.said, child.told})
                    if (fd >= 0) ::close(fd);
            }
        }
    } ended{children};
    for (const auto& child : children) ASSERT_NE(child.socket, 0u) << "a child did not start";
    const Child& small = children[2];
    const int unheld = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (const bool walks : {true, false}) {
        SCOPED_TRACE(walks ? "walked by the kernel" : "read from /proc");
        SocketOwners owners("/proc", true, walks);
        const auto freshSocketIsFoundInTheSmallTable = [&] {
            ASSERT_EQ(::write(small.told, "x", 1), 1);
            std::uint64_t fresh = 0;
            ASSERT_EQ(::read(small.said, &fresh, sizeof(fresh)), static_cast<ssize_t>(sizeof(fresh)));
            const auto read = owners.descriptorsRead();
            const auto walked = owners.tablesWalked();
            const auto found = owners.ownerOf(fresh, kUser, kFindTime);
            EXPECT_TRUE(found && found->pid == small.pid);
            EXPECT_LT(owners.descriptorsRead() - read, 100u) << "descriptors read to find it";
            EXPECT_EQ(owners.tablesWalked() - walked, 0u) << "tables the kernel walked to find it";
        };
        {
            SCOPED_TRACE("the large tables never read");
            const auto found = owners.ownerOf(small.socket, kUser, kFindTime);
            EXPECT_TRUE(found && found->pid == small.pid);
            freshSocketIsFoundInTheSmallTable();
        }
        {
            // Everything read once; the small one found, then the large
            // ones (lately useful, so known first).
            SCOPED_TRACE("the large tables read before");
            EXPECT_FALSE(owners.ownerOf(inodeOf(unheld), kUser, kFindTime));
            for (auto child = children.rbegin(); child != children.rend(); ++child) {
                const auto found = owners.ownerOf(child->socket, kUser, kFindTime);
                EXPECT_TRUE(found && found->pid == child->pid);
            }
            freshSocketIsFoundInTheSmallTable();
        }
    }
    ::close(unheld);
}

// A process that executes another program keeps its pid, its start time and
// its sockets: the token of its sockets names the program it runs now, and a
// token made before the exec names nothing any more, so an identity cached
// for the first program cannot vouch for the second.
TEST(SocketLookup, AProcessThatExecutesAnotherProgramIsNotTheOneBefore) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    SocketOwners owners;
    const Listener tcp(SOCK_STREAM);
    SocketChild child(tcp, "/bin/sleep");
    const auto found = child.socket(diag, tcp);
    ASSERT_TRUE(found);
    const auto before = owners.ownerOf(found->inode, found->uid, kFindTime);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->pid, child.pid);

    child.letGo();
    const auto exe = "/proc/" + std::to_string(child.pid) + "/exe";
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink(exe, ec).filename() == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto after = owners.ownerOf(found->inode, found->uid, kFindTime);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, child.pid);
    EXPECT_NE(*after, *before) << "the same token for two programs";

    const LinuxCodeSigning signing;
    EXPECT_EQ(signing.infoForAuditToken(before->bytes()), std::nullopt) << "the program before the exec";
    const auto now = signing.infoForAuditToken(after->bytes());
    ASSERT_TRUE(now);
    EXPECT_EQ(std::filesystem::path(now->mainExecutablePath.value_or("")).filename(), "sleep");
}

// A process whose first thread has ended alone: its own folder shows no
// descriptor and no program while its other thread holds its sockets. The
// socket is found through that thread, whose token names the program; so
// does the list of the programs of its user.
TEST(SocketLookup, ASocketIsFoundThroughTheThreadsThatOutliveTheFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the process runs as another user";
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    constexpr uid_t kUser = 65532;
    const Listener tcp(SOCK_STREAM);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
        // The other thread connects once the first has gone, and tells its
        // thread id and port.
        std::thread([&] {
            while (::access(("/proc/" + std::to_string(::getpid()) + "/exe").c_str(), F_OK) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int c = tcp.connectFrom(AF_INET, SOCK_STREAM);
            const std::pair<pid_t, std::uint16_t> said{static_cast<pid_t>(::syscall(SYS_gettid)), endsOf(c).local.port};
            (void)!::write(ready[1], &said, sizeof(said));
            ::pause();
        }).detach();
        ::syscall(SYS_exit, 0);
    }
    ::close(ready[1]);
    std::pair<pid_t, std::uint16_t> said{};
    const bool told = ::read(ready[0], &said, sizeof(said)) == static_cast<ssize_t>(sizeof(said));
    ::close(ready[0]);
    const auto [thread, port] = said;
    const Reaped reaped{child};
    ASSERT_TRUE(told);
    ASSERT_NE(thread, child);
    procfs::SocketEnd local, remote = endsOf(tcp.fd).local;
    local.address = {127, 0, 0, 1};
    local.port = port;
    const auto found = diag.find(procfs::Transport::tcp, local, remote);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid, kUser);
    EXPECT_FALSE(procfs::executableOf(child)) << "its first thread's folder shows its program";

    SocketOwners owners;
    const auto owner = owners.ownerOf(found->inode, found->uid, kFindTime);
    ASSERT_TRUE(owner) << "not found through its other thread";
    EXPECT_EQ(owner->pid, thread);
    const LinuxCodeSigning signing;
    const auto info = signing.infoForAuditToken(owner->bytes());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mainExecutablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    const auto programs = owners.programsOf(kUser);
    EXPECT_TRUE(std::ranges::any_of(programs, [&](const procfs::ProcessToken& p) { return p.pid == thread; }))
        << programs.size() << " programs listed";
}

// A thread that made a descriptor table of its own (unshare) holds a socket
// its process's first thread has closed since: it is found in that table.
TEST(SocketLookup, ASocketInAThreadsOwnTableIsFound) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    const Listener tcp(SOCK_STREAM);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int c = tcp.connectFrom(AF_INET, SOCK_STREAM);
        std::atomic<pid_t> apart{0};
        std::thread([&] {
            if (::unshare(CLONE_FILES) != 0) ::_exit(1);
            apart = static_cast<pid_t>(::syscall(SYS_gettid));
            ::pause();
        }).detach();
        while (apart == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::pair<pid_t, std::uint16_t> said{apart, endsOf(c).local.port};
        ::close(c);  // the first thread's table no longer holds it
        (void)!::write(ready[1], &said, sizeof(said));
        ::pause();
    }
    ::close(ready[1]);
    std::pair<pid_t, std::uint16_t> said{};
    const bool told = ::read(ready[0], &said, sizeof(said)) == static_cast<ssize_t>(sizeof(said));
    ::close(ready[0]);
    const Reaped reaped{child};
    ASSERT_TRUE(told);
    procfs::SocketEnd local, remote = endsOf(tcp.fd).local;
    local.address = {127, 0, 0, 1};
    local.port = said.second;
    const auto found = diag.find(procfs::Transport::tcp, local, remote);
    ASSERT_TRUE(found);
    SocketOwners owners;
    const auto owner = owners.ownerOf(found->inode, found->uid, kFindTime);
    ASSERT_TRUE(owner) << "not found in the thread's own table";
    EXPECT_EQ(owner->pid, said.first);
}

// A socket held by two processes: the one found first, and another the
// question names (here: a child that inherited it). Each holder the question
// names is found, whichever was found first; with none named, the answer
// is complete and empty.
TEST(SocketLookup, EveryHolderOfASocketIsFoundNotOnlyTheFirst) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    const Listener tcp(SOCK_STREAM);
    const int c = tcp.connectFrom(AF_INET, SOCK_STREAM);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::pause();
        ::_exit(0);
    }
    const Reaped reaped{child};
    const auto [local, remote] = endsOf(c);
    const auto found = diag.find(procfs::Transport::tcp, local, remote);
    ASSERT_TRUE(found);
    SocketOwners owners;
    const auto first = owners.ownerOf(found->inode, found->uid, kFindTime);
    ASSERT_TRUE(first);
    const pid_t other = first->pid == child ? ::getpid() : child;
    std::vector<pid_t> done;
    const auto holders = owners.holdersAmong(
        found->inode, found->uid, [&](const procfs::ProcessToken& t) { return t.pid == other; }, done, kFindTime);
    ASSERT_TRUE(holders.found) << "the other holder";
    EXPECT_EQ(holders.found->pid, other);
    done.clear();
    const auto none = owners.holdersAmong(
        found->inode, found->uid, [](const procfs::ProcessToken&) { return false; }, done, kFindTime);
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.complete);
    // One sweep of the chosen processes' whole tables answers every socket
    // asked about at once: the one the child holds too, and one it does not.
    const int alone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::uint64_t unheld = inodeOf(alone);
    SocketOwners::Sweep sweep;
    sweep.wanted = {found->inode, unheld};
    for (int call = 0; call < 1000 && !sweep.complete; ++call)
        owners.sweep(found->uid, [&](const procfs::ProcessToken& t) { return t.pid == child; }, sweep, kFindTime);
    ASSERT_TRUE(sweep.complete);
    ASSERT_EQ(sweep.found.size(), 1u) << "only the socket the child holds";
    EXPECT_EQ(sweep.found.at(found->inode).pid, child);
    SocketOwners::Sweep nobody;
    nobody.wanted = {found->inode};
    for (int call = 0; call < 1000 && !nobody.complete; ++call)
        owners.sweep(found->uid, [](const procfs::ProcessToken&) { return false; }, nobody, kFindTime);
    EXPECT_TRUE(nobody.complete);
    EXPECT_TRUE(nobody.found.empty()) << "no process chosen";
    ::close(alone);
    ::close(c);
}

// A sweep of a user's processes that run a chosen program ("blocked": any
// but this test's own) finds each one holding a socket asked about, however
// it came to run it after the user's processes were first listed: a process
// that executes the program, one started since; and where the kernel's
// process events keep the list and the programs current, also when those
// events were lost (the list is made again and every program read again).
// Each user's second sweep with nothing changed reads no program again.
TEST(SocketLookup, ASweepFindsProcessesThatRunABlockedProgramSinceTheUserWasListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the processes are another user's";
    constexpr uid_t kUser = 65518;
    const auto self = procfs::executableOf(::getpid());
    ASSERT_TRUE(self);
    const auto blocked = [&](const procfs::ProcessToken& t) { return t.program != *self; };
    // A child of the user holding `keep` (and closing `drop`), which runs
    // the blocked program once told.
    struct Child {
        pid_t pid = -1;
        int go = -1;
        explicit Child(const std::vector<int>& drop) {
            int p[2];
            if (::pipe(p) != 0) return;
            pid = ::fork();
            if (pid == 0) {
                ::close(p[1]);
                for (const int fd : drop) ::close(fd);
                if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                char c;
                if (::read(p[0], &c, 1) != 1) ::_exit(0);
                ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(p[0]);
            go = p[1];
        }
        ~Child() {
            ::close(go);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Waits until its user or program is the one wanted.
        bool isUser() const {
            for (int i = 0; i < 1000; ++i) {
                struct stat st {};
                if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == kUser) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        }
        bool runsBlocked(const procfs::ExecutableId& self) const {
            if (::write(go, "x", 1) != 1) return false;
            for (int i = 0; i < 1000; ++i) {
                const auto program = procfs::executableOf(pid);
                if (program && *program != self) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        }
    };
    const auto socketPair = [](int (&sv)[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0; };
    for (const bool events : {false, true}) {
        SCOPED_TRACE(events ? "kept current by the kernel's events" : "listed again after any process starts");
        SocketOwners owners("/proc", events);
        if (events && !owners.followsProcessEvents()) GTEST_SKIP() << "the kernel's process events do not come here";
        const auto sweep = [&](std::unordered_set<std::uint64_t> wanted) {
            SocketOwners::Sweep s;
            s.wanted = std::move(wanted);
            for (int call = 0; call < 1000 && !s.complete; ++call) owners.sweep(kUser, blocked, s, kFindTime);
            EXPECT_TRUE(s.complete);
            return s;
        };
        int a[2], b[2], c[2], d[2];
        ASSERT_TRUE(socketPair(a));
        Child executes({});  // holds a, listed before it runs the blocked program
        ASSERT_TRUE(executes.isUser());
        EXPECT_TRUE(sweep({inodeOf(a[0])}).found.empty()) << "nothing blocked runs yet";
        const auto programsRead = owners.programsRead();
        const auto lost = owners.processEventsLost();
        EXPECT_TRUE(sweep({inodeOf(a[0])}).found.empty());
        if (events && owners.processEventsLost() == lost) {
            EXPECT_EQ(owners.programsRead(), programsRead) << "no event: every program known";
        }

        ASSERT_TRUE(socketPair(b));
        Child starts({a[0], a[1]});  // holds b, started after the listing
        ASSERT_TRUE(executes.runsBlocked(*self));
        ASSERT_TRUE(starts.isUser());
        ASSERT_TRUE(starts.runsBlocked(*self));
        auto found = sweep({inodeOf(a[0]), inodeOf(b[0])}).found;
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found.at(inodeOf(a[0])).pid, executes.pid);
        EXPECT_EQ(found.at(inodeOf(b[0])).pid, starts.pid);

        // What the events would have told is lost: a process known as
        // running an allowed program executes the blocked one, and another
        // starts, both unseen.
        ASSERT_TRUE(socketPair(c));
        Child knownBefore({a[0], a[1], b[0], b[1]});  // holds c
        ASSERT_TRUE(knownBefore.isUser());
        EXPECT_EQ(sweep({inodeOf(c[0])}).found.size(), 0u);
        ASSERT_TRUE(socketPair(d));
        Child unseen({a[0], a[1], b[0], b[1], c[0], c[1]});  // holds d
        ASSERT_TRUE(unseen.isUser());
        ASSERT_TRUE(knownBefore.runsBlocked(*self));
        ASSERT_TRUE(unseen.runsBlocked(*self));
        owners.loseProcessEventsForTest();
        found = sweep({inodeOf(c[0]), inodeOf(d[0])}).found;
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found.at(inodeOf(c[0])).pid, knownBefore.pid);
        EXPECT_EQ(found.at(inodeOf(d[0])).pid, unseen.pid);
        if (events) {
            EXPECT_GT(owners.processEventsLost(), lost);
        }
        for (int* pair : {a, b, c, d}) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }
}

// A socket a child keeps only among an io_uring's registered files (its
// descriptor closed) is held by it: the whole-table search and the sweep
// read the ring's files, as its fdinfo lists them.
TEST(SocketLookup, ASocketKeptOnlyAmongAnIoUringsRegisteredFilesIsHeld) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    const Listener tcp(SOCK_STREAM);
    const int c = tcp.connectFrom(AF_INET, SOCK_STREAM);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        io_uring_params params{};
        const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
        const char said = ring >= 0 && ::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, &c, 1) == 0
                              ? 'y'
                              : 'n';
        ::close(c);
        (void)!::write(ready[1], &said, 1);
        ::pause();
        ::_exit(0);
    }
    const Reaped reaped{child};
    char said = 'n';
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    if (said != 'y') GTEST_SKIP() << "no io_uring here";
    const auto [local, remote] = endsOf(c);
    const auto found = diag.find(procfs::Transport::tcp, local, remote);
    ASSERT_TRUE(found);
    const auto isChild = [&](const procfs::ProcessToken& t) { return t.pid == child; };
    SocketOwners owners;
    std::vector<pid_t> done;
    SocketOwners::Holders holders;
    for (int call = 0; call < 1000 && !holders.found && !holders.complete; ++call)
        holders = owners.holdersAmong(found->inode, found->uid, isChild, done, kFindTime);
    ASSERT_TRUE(holders.found) << "the ring's holder";
    EXPECT_EQ(holders.found->pid, child);
    // The sweep, reading /proc and where the kernel walks the tables.
    for (const bool walks : {false, true}) {
        SCOPED_TRACE(walks ? "walked by the kernel" : "read from /proc");
        SocketOwners sweeper("/proc", true, walks);
        if (walks && !sweeper.walksInKernel()) {
            std::cerr << "the kernel does not walk tables here: "
                      << KernelFileTables::shared().unavailable().value_or("?") << "\n";
            continue;
        }
        SocketOwners::Sweep sweep;
        sweep.wanted = {found->inode};
        for (int call = 0; call < 1000 && !sweep.complete; ++call)
            sweeper.sweep(found->uid, isChild, sweep, kFindTime);
        ASSERT_TRUE(sweep.complete);
        ASSERT_TRUE(sweep.found.contains(found->inode));
        EXPECT_EQ(sweep.found.at(found->inode).pid, child);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(c);
}

// Whether a process holds a socket alone, as the kernel's walk of its table
// tells by the socket's references: the one way to it, or not (another
// descriptor of it, in this table or another process's, a message carrying
// it, an io_uring that registered it), and never for a token that is not
// that process's.
TEST(SocketLookup, TheKernelTellsWhetherAProcessHoldsASocketAlone) {
    if (KernelFileTables::shared().unavailable())
        GTEST_SKIP() << "the kernel does not walk tables here: " << *KernelFileTables::shared().unavailable();
    struct Case {
        const char* what;
        // Run in the child, given its socket: what else it does with it
        // (false: it cannot be done here).
        std::function<bool(int)> also;
        bool alone;
    };
    int elsewhere[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, elsewhere), 0);
    // A thread that waits for the socket to be readable, asleep in a poll,
    // a select or a blocking receive by the time this returns.
    enum class Wait { poll, select, receive };
    const auto waitsIn = [](Wait how) {
        return [how](int s) {
            std::thread([s, how] {
                if (how == Wait::receive) {
                    char byte = 0;
                    (void)::recv(s, &byte, 1, 0);
                } else if (how == Wait::select) {
                    fd_set readable;
                    FD_ZERO(&readable);
                    FD_SET(s, &readable);
                    (void)::select(s + 1, &readable, nullptr, nullptr, nullptr);
                } else {
                    pollfd wanted{s, POLLIN, 0};
                    (void)::poll(&wanted, 1, -1);
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return true;
        };
    };
    const auto copyInAChild = [] {
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);  // its parent ended before it asked
            ::pause();
            ::_exit(0);
        }
        return true;
    };
    // A stream socket in place of the datagram one, its connect waiting in
    // a thread of its own: the listener's queue of connections not yet
    // accepted is full, so its SYN is dropped and sent again, on the
    // loopback only.
    const auto connecting = [](int s, bool inAThread) {
        // Made last: the test's socket that nobody holds is the next one.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(at);
        if (stream < 0 || listener < 0 || filler < 0 || ::dup2(stream, s) != s ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
            ::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0)
            return false;
        ::close(stream);
        if (inAThread) {
            std::thread([s, at] { (void)::connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof(at)); }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return true;
        }
        // Begun without waiting, the socket blocking again after.
        const int flags = ::fcntl(s, F_GETFL);
        return ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 &&
               ::connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 && errno == EINPROGRESS &&
               ::fcntl(s, F_SETFL, flags) == 0;
    };
    const auto connectsInAThread = [&](int s) { return connecting(s, true); };
    // The stream registered with an io_uring, whose worker thread waits in
    // a splice from it into a pipe: the worker shares the table, but the
    // request holds the registered file with no reference of its own, so
    // the registration's reference is a way to the socket still.
    const auto splicedInARingsWorker = [&](int s) {
        if (!connecting(s, false)) return false;
        io_uring_params parameters{};
        const int ring = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &parameters));
        int pipe[2];
        if (ring < 0 || ::pipe(pipe) != 0 || ::syscall(SYS_io_uring_register, ring, IORING_REGISTER_FILES, &s, 1) != 0)
            return false;
        auto* queue = static_cast<char*>(::mmap(nullptr, parameters.sq_off.array + parameters.sq_entries * sizeof(unsigned),
                                                PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQ_RING));
        auto* entries = static_cast<io_uring_sqe*>(::mmap(nullptr, parameters.sq_entries * sizeof(io_uring_sqe),
                                                          PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                                                          IORING_OFF_SQES));
        if (queue == MAP_FAILED || entries == MAP_FAILED) return false;
        auto* tail = reinterpret_cast<unsigned*>(queue + parameters.sq_off.tail);
        auto* mask = reinterpret_cast<unsigned*>(queue + parameters.sq_off.ring_mask);
        auto* array = reinterpret_cast<unsigned*>(queue + parameters.sq_off.array);
        const unsigned index = *tail & *mask;
        entries[index] = io_uring_sqe{};
        entries[index].opcode = IORING_OP_SPLICE;
        entries[index].flags = IOSQE_ASYNC;
        entries[index].fd = pipe[1];
        entries[index].off = ~std::uint64_t{0};
        entries[index].splice_off_in = ~std::uint64_t{0};
        entries[index].splice_fd_in = 0;  // registered file 0
        entries[index].splice_flags = SPLICE_F_FD_IN_FIXED;
        entries[index].len = 1;
        array[index] = index;
        __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
        if (::syscall(SYS_io_uring_enter, ring, 1, 0, 0, nullptr, 0) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    };
    // A process it started whose thread waits in a receive on the socket,
    // while its first thread closes its own descriptor of it: the call's
    // reference is then its one way to the socket.
    const auto callInAChildThatClosesItsCopy = [](int s) {
        const pid_t parent = ::getpid();
        int made[2];
        if (::pipe(made) != 0) return false;
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            std::thread([s] {
                char byte = 0;
                (void)::recv(s, &byte, 1, 0);
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const char closed = ::close(s) == 0 ? 1 : 0;
            (void)!::write(made[1], &closed, 1);
            ::pause();
            ::_exit(0);
        }
        char closed = 0;
        return ::read(made[0], &closed, 1) == 1 && closed == 1;
    };
    // A thread asleep in a poll of a pipe at the descriptor number the
    // socket is then moved onto, or whose list in memory names the socket
    // once the poll began: the poll holds the pipe, not the socket.
    const auto pollsAPipeAtItsNumber = [](bool moved) {
        return [moved](int s) {
            int pipe[2];
            if (::pipe(pipe) != 0) return false;
            auto* wanted = new pollfd{pipe[0], POLLIN, 0};
            std::thread([wanted] { (void)::poll(wanted, 1, -1); }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (moved) return ::dup2(s, pipe[0]) == pipe[0];
            wanted->fd = s;
            return true;
        };
    };
    const std::vector<Case> cases = {
        {"its one descriptor", [](int) { return true; }, true},
        // A thread asleep in a poll or a select on it holds a reference too
        // (a program waiting for its connect, or its answer): counted.
        {"its one descriptor, a thread waiting in a poll on it", waitsIn(Wait::poll), true},
        {"its one descriptor, a thread waiting in a select on it", waitsIn(Wait::select), true},
        {"a thread waiting in a poll on it, and a copy in a process it started",
         [&](int s) { return waitsIn(Wait::poll)(s) && copyInAChild(); }, false},
        // One of its threads inside a call on it holds one for the call (a
        // game's thread blocked in its receive, a build's in its connect):
        // counted, as the kernel shows whose call it is.
        {"its one descriptor, a thread waiting in a receive on it", waitsIn(Wait::receive), true},
        {"its one descriptor (a stream), a thread waiting in its connect", connectsInAThread, true},
        {"its one descriptor (a stream), a thread waiting in a receive on it",
         [&](int s) { return connectsInAThread(s) && waitsIn(Wait::receive)(s); }, true},
        // Another process's call holds its own reference, whatever that
        // process's descriptors: it is a holder, as a copy is.
        {"registered with an io_uring, whose worker waits in a splice from it", splicedInARingsWorker, false},
        {"a thread waiting in a receive on it, and a copy in a process it started",
         [&](int s) { return waitsIn(Wait::receive)(s) && copyInAChild(); }, false},
        {"a thread of a process it started waiting in a receive on it, that process's descriptor closed",
         [&](int s) { return callInAChildThatClosesItsCopy(s); }, false},
        {"a poll of a pipe at the number it was moved onto, and a copy in a process it started",
         [&](int s) { return pollsAPipeAtItsNumber(true)(s) && copyInAChild(); }, false},
        {"a poll of a pipe whose list names it now, and a copy in a process it started",
         [&](int s) { return pollsAPipeAtItsNumber(false)(s) && copyInAChild(); }, false},
        {"a second descriptor in its table", [](int s) { return ::dup(s) >= 0; }, false},
        {"a copy in a process it started", [&](int) { return copyInAChild(); }, false},
        // A table of the thread's own, copied from the first thread's: two
        // tables of one process, each a way to the socket.
        {"a thread of it with a table of its own, copied while it held it",
         [](int) {
             int made[2];
             if (::pipe(made) != 0) return false;
             std::thread([made] {
                 const char unshared = ::unshare(CLONE_FILES) == 0 ? 1 : 0;
                 (void)!::write(made[1], &unshared, 1);
                 ::pause();
             }).detach();
             char unshared = 0;
             return ::read(made[0], &unshared, 1) == 1 && unshared == 1;
         },
         false},
        {"in flight inside a message nobody read", [&](int s) { return sendDescriptor(elsewhere[0], s); }, false},
        {"registered with an io_uring",
         [](int s) {
             io_uring_params parameters{};
             const int ring = static_cast<int>(::syscall(SYS_io_uring_setup, 1, &parameters));
             return ring >= 0 && ::syscall(SYS_io_uring_register, ring, IORING_REGISTER_FILES, &s, 1) == 0;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const std::uint64_t inode = c.also(s) ? inodeOf(s) : 0;
            (void)!::write(ready[1], &inode, sizeof(inode));
            ::pause();
            ::_exit(0);
        }
        const Reaped reaped{child};
        const auto written = inodeFromChild(ready);
        ASSERT_TRUE(written) << "the child wrote no inode";
        const std::uint64_t inode = *written;
        if (inode == 0) {
            std::cerr << "not tried (this machine cannot): " << c.what << "\n";
            continue;
        }
        const auto start = procfs::processStartTime(child);
        const auto program = procfs::executableOf(child);
        ASSERT_TRUE(start && program);
        const procfs::ProcessToken token{child, *start, *program};
        SocketOwners owners("/proc", true, true);
        EXPECT_EQ(owners.holdsAlone(inode, token, 1s), c.alone);
        if (c.alone) {
            EXPECT_FALSE(owners.holdsAlone(inode, {child, *start + 1, *program}, 1s)) << "another process's token";
            EXPECT_FALSE(owners.holdsAlone(inode + 1, token, 1s)) << "a socket it does not hold";
            SocketOwners fromProc("/proc", true, false);
            EXPECT_FALSE(fromProc.holdsAlone(inode, token, 1s)) << "without the kernel's walk nothing tells";
            // Through its folder, the walk begun from a link kept for the
            // next look; once it has ended, its folder says so whatever the
            // link (which names only a pid) would walk.
            files::UniqueFd folder(::open(("/proc/" + std::to_string(child)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(folder);
            files::UniqueFd link;
            struct stat program {};
            EXPECT_TRUE(owners.holdsAlone(inode, token, 1s, folder.get(), &program, &link)) << "through its folder";
            EXPECT_TRUE(link) << "no link kept";
            EXPECT_EQ(program.st_ino, token.program.inode);
            EXPECT_TRUE(owners.holdsAlone(inode, token, 1s, folder.get(), &program, &link)) << "from the link kept";
            ::kill(child, SIGKILL);
            siginfo_t ended{};
            ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);  // not reaped: its pid stays its
            EXPECT_FALSE(owners.holdsAlone(inode, token, 1s, folder.get(), &program, &link)) << "after it ended";
        }
        // The sender's end of the message is closed with the child: what
        // it carries goes with it.
        ::kill(child, SIGKILL);
    }
    ::close(elsewhere[0]);
    ::close(elsewhere[1]);
}

// A blocked app left open with a heap of descriptors (a game under Wine
// holds an eventfd for each of its objects): a sweep has the kernel walk
// its table, its threads' own tables too, and reads none of its
// descriptors from /proc; the sockets it holds are found as reading /proc
// finds them, and one it does not hold is not.
TEST(SocketLookup, ASweepHasTheKernelWalkAHeapOfDescriptors) {
    const auto& tables = KernelFileTables::shared();
    if (tables.unavailable()) GTEST_SKIP() << "the kernel does not walk tables here: " << *tables.unavailable();
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    const int unheld = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(unheld);
        const rlim_t heap = heapUnderTheLimit(19000);
        for (rlim_t i = 0; i < heap; ++i)
            if (::open("/dev/null", O_RDONLY) < 0) ::_exit(1);
        // b in a thread's own table only, a at the top of the heap.
        std::atomic<pid_t> apart{0};
        std::thread([&] {
            if (::unshare(CLONE_FILES) != 0) ::_exit(1);
            apart = static_cast<pid_t>(::syscall(SYS_gettid));
            ::pause();
        }).detach();
        while (apart == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(b[0]);
        const int top = ::fcntl(a[0], F_DUPFD, static_cast<int>(heap));
        ::close(a[0]);
        const std::pair<pid_t, int> said{apart, top};
        (void)!::write(ready[1], &said, sizeof(said));
        ::pause();
        ::_exit(0);
    }
    const Reaped reaped{child};
    std::pair<pid_t, int> said{};
    ASSERT_EQ(::read(ready[0], &said, sizeof(said)), static_cast<ssize_t>(sizeof(said)));
    ASSERT_GT(said.second, 1000) << "the heap was not opened";
    const auto isChild = [&](const procfs::ProcessToken& t) { return t.pid == child || t.pid == said.first; };
    for (const bool walks : {true, false}) {
        SCOPED_TRACE(walks ? "walked by the kernel" : "read from /proc");
        SocketOwners owners("/proc", true, walks);
        ASSERT_EQ(owners.walksInKernel(), walks);
        SocketOwners::Sweep sweep;
        sweep.wanted = {inodeOf(a[0]), inodeOf(b[0]), inodeOf(unheld)};
        for (int call = 0; call < 10000 && !sweep.complete; ++call)
            owners.sweep(::geteuid(), isChild, sweep, kFindTime);
        ASSERT_TRUE(sweep.complete);
        ASSERT_EQ(sweep.found.size(), 2u);
        EXPECT_EQ(sweep.found.at(inodeOf(a[0])).pid, child);
        EXPECT_TRUE(isChild(sweep.found.at(inodeOf(b[0])))) << "the thread's own table";
        if (walks) {
            EXPECT_LT(owners.descriptorsRead(), 1000u) << "read from /proc all the same";
        } else {
            EXPECT_GT(owners.descriptorsRead(), static_cast<std::uint64_t>(said.second));
        }
    }
    for (const int fd : {a[0], a[1], b[0], b[1], unheld, ready[0], ready[1]}) ::close(fd);
}

// A table of more sockets than one read of the walk carries: every one is
// told, the walk ends with the last read and not before, whether it lists
// the process's threads or was begun from a link kept for it.
TEST(SocketLookup, AWalkOfManySocketsTellsEachOnceAndEndsWithTheLast) {
    const auto& tables = KernelFileTables::shared();
    if (tables.unavailable()) GTEST_SKIP() << "the kernel does not walk tables here: " << *tables.unavailable();
    const rlim_t many = heapUnderTheLimit(3000);
    std::vector<int> sockets;
    std::set<std::uint64_t> inodes;
    for (rlim_t i = 0; i < many; ++i) {
        const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockets.push_back(s);
        inodes.insert(inodeOf(s));
    }
    ASSERT_GT(sockets.size(), 2000u) << "too few descriptors allowed here";
    const files::UniqueFd link = tables.linkFor(::getpid());
    ASSERT_TRUE(link);
    for (const bool listsThreads : {true, false}) {
        SCOPED_TRACE(listsThreads ? "listing its threads" : "from a kept link");
        auto walk = listsThreads ? tables.walk(::getpid()) : tables.walkBy(link.get(), ::getpid());
        ASSERT_TRUE(walk);
        int reads = 0;
        // One record at a time would be read within this; a first read
        // that saw none ends no walk.
        while (!walk->readOn([&] { return true; })) {
            ASSERT_FALSE(walk->failed());
            ASSERT_LT(++reads, 1000);
        }
        EXPECT_GT(reads, 0) << "one read carried every socket";
        std::map<std::uint64_t, int> seen;
        for (const auto& entry : walk->entries)
            if (inodes.contains(entry.socket)) ++seen[entry.socket];
        EXPECT_EQ(seen.size(), inodes.size());
        EXPECT_TRUE(std::ranges::all_of(seen, [](const auto& s) { return s.second == 1; }));
        EXPECT_TRUE(std::ranges::none_of(walk->entries, [](const auto& e) { return e.descriptor < 0; }))
            << "the end's record taken for a descriptor";
        EXPECT_TRUE(walk->ended());
    }
    for (const int s : sockets) ::close(s);
}

// A process whose threads lie as a child's game may lay them: the first
// thread, one sharing its table, then threads with tables of their own, one
// right after another. Each socket is told once, with the thread whose
// table holds it, whether the kernel's walk of the threads reaches those
// tables or they are walked one by one after it (which kernels before 6.6
// need: their walk passes over the thread after one that shares the first
// thread's table). Whether the kernel here passes over it is told at the
// start, and agrees with a plain walk of this process.
TEST(SocketLookup, EachThreadsOwnTableIsWalkedOnceWhereverItsThreadLies) {
    const auto& shared = KernelFileTables::shared();
    if (shared.unavailable()) GTEST_SKIP() << "the kernel does not walk tables here: " << *shared.unavailable();
    if (!shared.listsThreads()) GTEST_SKIP() << "the kernel does not list a process's threads in its walk";
    int pairs[4][2];
    for (auto& pair : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // pairs[0] stays in the first thread's table; pairs[1..3] each in
        // one thread's own table alone.
        std::thread([] { ::pause(); }).detach();
        std::array<std::atomic<pid_t>, 4> own{};
        for (int i = 1; i <= 3; ++i) {
            std::thread([&own, &pairs, i] {
                if (::unshare(CLONE_FILES) != 0) ::_exit(1);
                for (int j = 0; j < 4; ++j)
                    if (j != i) ::close(pairs[j][0]);
                own[i] = static_cast<pid_t>(::syscall(SYS_gettid));
                ::pause();
            }).detach();
            while (own[i] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int j = 1; j <= 3; ++j) ::close(pairs[j][0]);
        const std::array<pid_t, 4> said{::getpid(), own[1], own[2], own[3]};
        (void)!::write(ready[1], &said, sizeof(said));
        ::pause();
        ::_exit(0);
    }
    const Reaped reaped{child};
    std::array<pid_t, 4> said{};
    ASSERT_EQ(::read(ready[0], &said, sizeof(said)), static_cast<ssize_t>(sizeof(said)));
    {
        const auto link = shared.linkFor(child);
        auto plain = shared.walkBy(link.get(), child);
        ASSERT_TRUE(plain && plain->readOn(std::chrono::steady_clock::now() + kFindTime));
        // The table that follows the sharing thread's in the list.
        const bool passedOver = std::ranges::none_of(
            plain->entries, [&](const KernelFileTables::Entry& e) { return e.socket == inodeOf(pairs[1][0]); });
        EXPECT_EQ(shared.walksOwnTablesByThread(), passedOver)
            << "the kernel's walk " << (passedOver ? "passed over" : "told of") << " a thread's own table";
    }
    const KernelFileTables byThread(KernelFileTables::OwnTables::eachByItsThread);
    ASSERT_FALSE(byThread.unavailable());
    EXPECT_TRUE(byThread.walksOwnTablesByThread());
    for (const auto* tables : {&shared, &byThread}) {
        SCOPED_TRACE(tables == &shared ? "as the kernel here walks them" : "each walked by its thread");
        auto walk = tables->walk(child);
        ASSERT_TRUE(walk && walk->readOn(std::chrono::steady_clock::now() + kFindTime));
        EXPECT_FALSE(walk->lostThread());
        for (int i = 0; i < 4; ++i) {
            std::vector<pid_t> holders;
            for (const auto& e : walk->entries)
                if (e.socket == inodeOf(pairs[i][0])) holders.push_back(e.thread);
            EXPECT_EQ(holders, std::vector<pid_t>{said[static_cast<std::size_t>(i)]}) << "socket " << i;
        }
    }
    for (auto& pair : pairs) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
    ::close(ready[0]);
    ::close(ready[1]);
}

// A blocked app may keep a socket only in a thread's own descriptor table
// while other threads of it come and go: threads that share another big
// table of its own end every few milliseconds, and the thread holding the
// socket hands its table to a new thread (which joins the end of the
// process's thread list) and ends. However the threads come and go, the
// table that holds the socket is still there: no sweep ends without it.
// Threads that end all the time (one each half millisecond) end while the
// process's threads are listed, and no sweep may end then but with the
// socket; threads that come in bursts leave time between for sweeps to end,
// each with the socket.
TEST(SocketLookup, ASocketInAThreadsOwnTableIsFoundWhileOtherThreadsComeAndGo) {
    SocketOwners owners("/proc", true, true);
    if (!owners.walksInKernel())
        GTEST_SKIP() << "the kernel does not walk tables here: "
                     << KernelFileTables::shared().unavailable().value_or("?");
    for (const bool bursts : {true, false}) {
        SCOPED_TRACE(bursts ? "threads in bursts" : "threads ending all the time");
        if (!bursts && !KernelFileTables::shared().listsThreads())
            GTEST_SKIP() << "the kernel's walk does not tell the threads here: listed from /proc, which misses "
                            "a thread where one ends while they are listed";
        const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(held, 0);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const rlim_t heap = heapUnderTheLimit(19000);
            const auto sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
            // A thread with a big table of its own, whose threads share it:
            // one started each half millisecond that ends 20 ms later; or
            // every 10 ms, 40 that end within 2 ms.
            std::atomic<bool> heapReady{false}, apartReady{false};
            std::thread([&, heap, bursts] {
                if (::unshare(CLONE_FILES) != 0) ::_exit(1);
                ::close(held);  // this table does not hold the socket
                const int e = ::eventfd(0, EFD_CLOEXEC);
                for (rlim_t i = 0; i < heap; ++i)
                    if (::fcntl(e, F_DUPFD_CLOEXEC, 0) < 0) break;
                heapReady = true;
                for (;;) {
                    if (bursts) {
                        for (int i = 0; i < 40; ++i)
                            std::thread([i] { std::this_thread::sleep_for(std::chrono::microseconds(500 + 40 * i)); })
                                .detach();
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    } else {
                        std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }).detach();
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                    }
                }
            }).detach();
            while (!heapReady) sleepMs(1);
            // The socket's table: a thread's own, handed on every 10 ms to a
            // new thread.
            struct Apart {
                static void run() {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    std::thread(run).detach();
                }
            };
            std::thread([&] {
                if (::unshare(CLONE_FILES) != 0) ::_exit(1);
                apartReady = true;
                Apart::run();
            }).detach();
            while (!apartReady) sleepMs(1);
            ::close(held);  // only the thread's own table holds it now
            (void)!::write(ready[1], "y", 1);
            for (;;) ::pause();
        }
        const Reaped reaped{child};
        ::close(ready[1]);
        char said = 0;
        ASSERT_EQ(::read(ready[0], &said, 1), 1) << "the child did not set up its threads";
        const auto ofChild = [&](const procfs::ProcessToken& token) {
            if (token.pid == child) return true;
            std::ifstream status("/proc/" + std::to_string(token.pid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("Tgid:", 0) == 0) return std::stoi(line.substr(5)) == child;
            return false;
        };
        // Walked by the kernel: a walk during which a thread there at its
        // start ended is made again, so a sweep either sees the socket or
        // does not end (and the user's sockets are judged at the give-up).
        // Reading /proc misses it (a listed limit of the fallback).
        const auto [ended, seen, calls] = sweepRounds(owners, ofChild, inodeOf(held), 10);
        EXPECT_EQ(seen, ended) << "sweeps that ended seeing the socket, of those that ended";
        // Between bursts, a busy machine's walk may still meet one.
        if (bursts) EXPECT_GT(ended, 0) << "no sweep ended between bursts";
        ::close(held);
        ::close(ready[0]);
    }
}

// A game left open whose threads, sharing its one large table, come and go
// all the time (a worker started for each task): a thread ending while the
// table is walked costs nothing, since the walk reads the table through the
// process's first thread. Each sweep ends, with the socket seen (a sweep
// that never ends leaves every new connection of its user to the give-up).
TEST(SocketLookup, ASweepOfALargeTableEndsWhileThreadsSharingItComeAndGo) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const rlim_t heap = heapUnderTheLimit(19000);
        const int e = ::eventfd(0, EFD_CLOEXEC);
        for (rlim_t i = 0; i < heap; ++i)
            if (::fcntl(e, F_DUPFD_CLOEXEC, 0) < 0) break;
        // The socket last, behind the heap.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct stat st {};
        if (s < 0 || ::fstat(s, &st) != 0) ::_exit(93);
        const std::uint64_t inode = st.st_ino;
        std::thread([] {
            for (;;) {
                std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }).detach();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }).detach();
        (void)!::write(ready[1], &inode, sizeof(inode));
        for (;;) ::pause();
    }
    const Reaped reaped{child};
    const auto written = inodeFromChild(ready);
    ASSERT_TRUE(written) << "the child wrote no inode";
    const std::uint64_t inode = *written;
    SocketOwners owners("/proc", true, true);
    if (!owners.walksInKernel())
        GTEST_SKIP() << "the kernel does not walk tables here: "
                     << KernelFileTables::shared().unavailable().value_or("?");
    const auto ofChild = [&](const procfs::ProcessToken& token) { return token.pid == child; };
    // A call that ends without the sweep's end is a walk thrown away.
    constexpr int kSweeps = 10;
    const auto [ended, seen, calls] = sweepRounds(owners, ofChild, inode, kSweeps);
    EXPECT_EQ(ended, kSweeps) << "sweeps that ended within 3 s";
    EXPECT_EQ(seen, ended) << "sweeps that ended with the socket seen";
    EXPECT_LE(calls, 2 * kSweeps) << "walks made for " << kSweeps << " sweeps";
}

// A datagram's socket, found by its ends, may share its port with others
// (SO_REUSEPORT): every socket the lookup may have answered is listed, those
// bound to the port at its address or any (an IPv6 socket at ::ffff:0.0.0.0
// is at IPv4's any) and unconnected or connected to its peer. Asked for
// every socket on the port, the others that can send from it are listed
// too, as not answering: one connected to another peer, one bound to
// another loopback address. An IPv6 socket at ::1, which cannot send an
// IPv4 datagram, and a socket on another port never are. An IPv6 datagram's
// are the IPv6 sockets of the port, the one at ::ffff:0.0.0.0 too (it
// sends IPv6 from the source it names), not answering.
TEST(SocketLookup, EverySocketADatagramMayHaveLeftFromIsListed) {
    SocketDiag diag;
    if (diag.unavailable()) GTEST_SKIP() << *diag.unavailable();
    const Listener peer(SOCK_DGRAM), elsewhere(SOCK_DGRAM);
    const auto shared = [](std::uint16_t port, const char* address = "0.0.0.0") {
        const bool v6 = std::strchr(address, ':') != nullptr;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        sockaddr_storage a{};
        socklen_t length = sizeof(sockaddr_in);
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            EXPECT_EQ(::inet_pton(AF_INET6, address, &in6->sin6_addr), 1);
            length = sizeof(sockaddr_in6);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            EXPECT_EQ(::inet_pton(AF_INET, address, &in->sin_addr), 1);
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), length), 0) << address << ": " << errno;
        return fd;
    };
    const int first = shared(0);
    const std::uint16_t port = endsOf(first).local.port;
    const int second = shared(port), toPeer = shared(port), toElsewhere = shared(port), apart = shared(0),
              mappedAny = shared(port, "::ffff:0.0.0.0"), otherLoopback = shared(port, "127.0.0.2"),
              loopback6 = shared(port, "::1");
    ASSERT_EQ(::connect(toPeer, reinterpret_cast<const sockaddr*>(&peer.address), peer.addressLength), 0);
    ASSERT_EQ(::connect(toElsewhere, reinterpret_cast<const sockaddr*>(&elsewhere.address), elsewhere.addressLength),
              0);
    procfs::SocketEnd local;
    local.address = {127, 0, 0, 1};
    local.port = port;
    for (const bool every : {false, true}) {
        SCOPED_TRACE(every ? "every socket on the port" : "those the lookup may answer");
        bool cutShort = true;
        const auto listed = diag.sharingPort(procfs::Transport::udp, local, endsOf(peer.fd).local, false, &cutShort,
                                             every);
        EXPECT_FALSE(cutShort);
        std::map<std::uint64_t, bool> found;
        for (const auto& each : listed) {
            found[each.inode] = each.answersEnds;
            EXPECT_NE(each.cookie, 0u);
        }
        std::map<std::uint64_t, bool> expected{{inodeOf(first), true},
                                               {inodeOf(second), true},
                                               {inodeOf(toPeer), true},
                                               {inodeOf(mappedAny), true}};
        if (every) {
            expected[inodeOf(toElsewhere)] = false;
            expected[inodeOf(otherLoopback)] = false;
        }
        EXPECT_EQ(found, expected);

        procfs::SocketEnd local6, peer6;
        local6.addressLength = peer6.addressLength = 16;
        local6.address[15] = peer6.address[15] = 1;  // ::1
        local6.port = port;
        peer6.port = 9;
        const auto listed6 = diag.sharingPort(procfs::Transport::udp, local6, peer6, false, &cutShort, every);
        std::map<std::uint64_t, bool> found6;
        for (const auto& each : listed6) found6[each.inode] = each.answersEnds;
        std::map<std::uint64_t, bool> expected6{{inodeOf(loopback6), true}};
        if (every) expected6[inodeOf(mappedAny)] = false;
        EXPECT_EQ(found6, expected6) << "IPv6";
    }
    for (const int fd : {first, second, toPeer, toElsewhere, apart, mappedAny, otherLoopback, loopback6}) ::close(fd);
}

// --- The real queue ----------------------------------------------------------------------

namespace {

constexpr const char* kInsideNamespace = "MIRELANE_TEST_INSIDE_NETNS";

// Refuses every new flow, taking its time over each.
class SlowRefuser final : public FlowProvider {
public:
    std::atomic<int> flows{0};
    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(FilterStopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const Flow&) override {
        ++flows;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return NewFlowVerdict::drop();
    }
    DataVerdict handleOutboundData(const Flow&, std::uint64_t, std::span<const std::uint8_t>) override {
        return DataVerdict::drop();
    }
    DataVerdict handleOutboundDataComplete(const Flow&) override { return DataVerdict::allow(); }
};

// Runs the test NfqueueLiveInside.`inside` of this binary in a network
// namespace of its own, and checks that it passed and took its chain with it.
void runInsideANamespace(const std::string& tag, const std::string& inside, const std::string& chain,
                         std::chrono::seconds timeout) {
    mirelane::testing::NetNamespace ns(tag);
    if (ns.unavailable()) GTEST_SKIP() << *ns.unavailable();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    ProcessRequest request;
    request.argv = ns.wrap({self.string(), "--gtest_filter=NfqueueLiveInside." + inside});
    request.environment[kInsideNamespace] = "1";
    request.timeout = timeout;
    const auto result = ProcessRunner::shared().run(request);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded()) << result->standardOutput << result->standardError;
    EXPECT_NE(result->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << result->standardOutput;
    EXPECT_EQ(result->standardOutput.find("SKIPPED"), std::string::npos) << result->standardOutput;
    EXPECT_EQ(ns.rules().find(chain), std::string::npos) << "the chain went with the filter";
}

// Passes each piece of a flow's opening as it comes, still waiting for
// more, until `whole` bytes came: then it allows the flow.
class PieceByPiece final : public FlowProvider {
public:
    std::atomic<std::uint64_t> whole{0};
    std::atomic<int> pieces{0};
    std::atomic<bool> allowed{false};
    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(FilterStopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const Flow&) override { return NewFlowVerdict::filterData(4096); }
    DataVerdict handleOutboundData(const Flow&, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        ++pieces;
        if (offset + bytes.size() < whole) return DataVerdict::passAndPeek(bytes.size(), 4096);
        allowed = true;
        return DataVerdict::allow();
    }
    DataVerdict handleOutboundDataComplete(const Flow&) override { return DataVerdict::allow(); }
};

// The packets the kernel has put on `queue` in this network namespace so
// far (its last packet id).
std::uint64_t queuedSoFar(unsigned queue) {
    std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t number = 0, ignored = 0, sequence = 0;
        fields >> number;
        for (int i = 0; i < 6; ++i) fields >> ignored;
        if (fields >> sequence && number == queue) return sequence;
    }
    return 0;
}

}  // namespace

// Run by NfqueueLive.PureAcknowledgementsOfAnUndecidedFlowStayOutOfTheQueue
// inside a network namespace of its own.
TEST(NfqueueLiveInside, PureAcknowledgementsStayOutOfTheQueue) {
    if (!std::getenv(kInsideNamespace)) GTEST_SKIP() << "runs inside the namespace NfqueueLive makes for it";
    mirelane::testing::TempDir dir;
    NfqueueFlowSource::Options options;
    options.queueNumber = 12;
    options.chain = "MLTEST-ACKS";
    options.lockFolder = dir.path();
    NfqueueFlowSource source(ProcessRunner::shared(), options);
    std::optional<std::string> applied = "not called";
    source.applySettings(FilterSettings{}, [&](std::optional<std::string> error) { applied = std::move(error); });
    ASSERT_EQ(applied, std::nullopt);
    PieceByPiece provider;
    ASSERT_TRUE(source.startDelivering(provider, [] {}));

    // A client sends its opening in pieces of 10 bytes; the server answers
    // each with a byte, which the client acknowledges at once, on its own.
    struct Case {
        const char* what;
        int family;
        int pieces;
        std::uint64_t whole;  // the bytes that decide the flow
    };
    const std::vector<Case> cases{
        {"IPv4, decided within the first packets", AF_INET, 5, 50},
        {"IPv6, decided within the first packets", AF_INET6, 5, 50},
        {"IPv4, undecided past them", AF_INET, 20, 1000},
        {"IPv6, undecided past them", AF_INET6, 20, 1000},
    };
    for (const auto& c : cases) {
        provider.whole = c.whole;
        provider.pieces = 0;
        provider.allowed = false;
        const Listener listener(SOCK_STREAM, c.family);
        std::atomic<int> served{-1};
        std::string received;
        std::thread server([&] {
            const int s = ::accept(listener.fd, nullptr, nullptr);
            served = s;
            char buffer[256];
            for (ssize_t n; s >= 0 && (n = ::recv(s, buffer, sizeof(buffer), 0)) > 0;) {
                received.append(buffer, static_cast<std::size_t>(n));
                (void)::send(s, "k", 1, MSG_NOSIGNAL);
            }
        });
        const std::uint64_t before = queuedSoFar(options.queueNumber);
        const int client = listener.connectFrom(c.family, SOCK_STREAM);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const timeval wait{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        int sent = 0, failure = 0;
        for (; sent < c.pieces; ++sent) {
            char reply = 0;
            if (::send(client, "0123456789", 10, MSG_NOSIGNAL) != 10 || ::recv(client, &reply, 1, 0) != 1) {
                failure = errno;
                break;
            }
            ::setsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (sent == c.pieces && !provider.allowed) {
            // Refused after its last piece went: the reset comes all the same.
            char reply = 0;
            failure = ::recv(client, &reply, 1, 0) < 0 ? errno : 0;
        }
        const std::uint64_t queued = queuedSoFar(options.queueNumber) - before;
        ::close(client);
        while (served < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::shutdown(served, SHUT_RDWR);
        server.join();
        ::close(served);
        if (c.pieces * 10 >= static_cast<int>(c.whole)) {
            EXPECT_TRUE(provider.allowed) << c.what;
            EXPECT_EQ(sent, c.pieces) << c.what;
            EXPECT_EQ(received.size(), c.whole) << c.what;
            // The SYN and each piece; neither the handshake's acknowledgement
            // nor those of the server's answers.
            EXPECT_EQ(queued, static_cast<std::uint64_t>(c.pieces + 1)) << c.what;
        } else {
            // The kernel's count of the connection's packets, the
            // acknowledgements in it, ends the window first: the flow is
            // refused there, with a reset, as when they were all queued.
            EXPECT_FALSE(provider.allowed) << c.what;
            EXPECT_EQ(failure, ECONNRESET) << c.what << ": " << std::strerror(failure);
            EXPECT_LT(provider.pieces.load(), c.pieces) << c.what;
            EXPECT_LE(queued, 16u) << c.what;
        }
    }
    source.stopDelivering();
}

TEST(NfqueueLive, PureAcknowledgementsOfAnUndecidedFlowStayOutOfTheQueue) {
    runInsideANamespace("qa", "PureAcknowledgementsStayOutOfTheQueue", "MLTEST-ACKS", std::chrono::seconds(120));
}

// Run by NfqueueLive.AFullQueueDropsNewFlowsRatherThanPassingThem inside a
// network namespace of its own.
TEST(NfqueueLiveInside, AFullQueueDropsNewFlows) {
    if (!std::getenv(kInsideNamespace)) GTEST_SKIP() << "runs inside the namespace NfqueueLive makes for it";
    mirelane::testing::TempDir dir;
    NfqueueFlowSource::Options options;
    options.queueNumber = 11;
    options.chain = "MLTEST-FULL";
    options.queueMaxLength = 4;
    options.lockFolder = dir.path();
    NfqueueFlowSource source(ProcessRunner::shared(), options);
    std::optional<std::string> applied = "not called";
    source.applySettings(FilterSettings{}, [&](std::optional<std::string> error) { applied = std::move(error); });
    ASSERT_EQ(applied, std::nullopt);
    SlowRefuser provider;
    ASSERT_TRUE(source.startDelivering(provider, [] {}));

    const Listener listener(SOCK_STREAM);
    ::fcntl(listener.fd, F_SETFL, O_NONBLOCK);
    // Twelve connections at once: three times what the queue holds.
    std::vector<int> clients;
    for (int i = 0; i < 12; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(c, reinterpret_cast<const sockaddr*>(&listener.address), listener.addressLength);
        clients.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    int accepted = 0;
    while (::accept(listener.fd, nullptr, nullptr) >= 0) ++accepted;
    EXPECT_EQ(accepted, 0) << "no packet passes the queue unseen";
    EXPECT_GE(provider.flows.load(), 4);
    for (const int c : clients) ::close(c);
    source.stopDelivering();
}

TEST(NfqueueLive, AFullQueueDropsNewFlowsRatherThanPassingThem) {
    runInsideANamespace("qf", "AFullQueueDropsNewFlows", "MLTEST-FULL", std::chrono::seconds(60));
}

namespace {

// A stand-in for `tool` that, while `hold` exists, says it was called (the
// file `hold`.held) and waits for `hold` to go before doing its work.
std::filesystem::path holdingTool(const std::filesystem::path& folder, const std::string& tool,
                                  const std::filesystem::path& hold) {
    const auto path = folder / tool;
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                        << "if [ -e '" << hold.string() << "' ]; then\n"
                        << "  : > '" << hold.string() << ".held'\n"
                        << "  while [ -e '" << hold.string() << "' ]; do sleep 0.01; done\n"
                        << "fi\nexec " << tool << " \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace

// Run by NfqueueLive.NoUsersPacketIsLostWhileTheRulesGoInOrOut inside a
// network namespace of its own.
TEST(NfqueueLiveInside, UsersPacketsWaitForTheFilterWhileItsRulesGoInOrOut) {
    if (!std::getenv(kInsideNamespace)) GTEST_SKIP() << "runs inside the namespace NfqueueLive makes for it";
    mirelane::testing::TempDir dir;
    const auto run = [](std::vector<std::string> argv) {
        ProcessRequest request;
        request.argv = std::move(argv);
        const auto result = ProcessRunner::shared().run(request);
        return result && result->succeeded() ? std::optional(result->standardOutput) : std::nullopt;
    };
    // A user's datagrams leave by a veth pair to nowhere; a rule past the
    // filter's counts those that get that far.
    constexpr uid_t kUser = 1016;
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "net0", "type", "veth", "peer", "name", "net1"},
             {"ip", "addr", "add", "10.78.0.1/24", "dev", "net0"},
             {"ip", "link", "set", "net0", "up"},
             {"ip", "link", "set", "net1", "up"},
             {"iptables", "-w", "-t", "mangle", "-A", "POSTROUTING", "-d", "10.78.0.2", "-p", "udp", "-m", "owner",
              "--uid-owner", std::to_string(kUser)},
             {"iptables", "-w", "-t", "mangle", "-A", "POSTROUTING", "-d", "10.78.0.2", "-p", "udp", "-m", "owner",
              "--uid-owner", "0"}})
        ASSERT_TRUE(run(command)) << command[0] << " " << command[1];
    const auto passedOf = [&](uid_t of) {
        const auto rules = run({"iptables", "-w", "-t", "mangle", "-L", "POSTROUTING", "-v", "-n", "-x"});
        if (!rules) return -1L;
        std::istringstream lines(*rules);
        for (std::string line; std::getline(lines, line);)
            if (line.ends_with("owner UID match " + std::to_string(of))) return std::stol(line);
        return -1L;
    };
    const auto passed = [&] { return passedOf(kUser); };
    // The user's socket: made with the user's file system identity, as a
    // process of theirs makes it.
    int user = -1;
    std::thread([&] {
        const int was = ::setfsuid(kUser);
        user = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        (void)::setfsuid(static_cast<uid_t>(was));
    }).join();
    ASSERT_GE(user, 0);
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_port = htons(9000);
    nowhere.sin_addr.s_addr = htonl(0x0A4E0002);
    const auto send = [&] {
        return ::sendto(user, "x", 1, 0, reinterpret_cast<const sockaddr*>(&nowhere), sizeof(nowhere)) == 1;
    };
    const int root = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(root, 0);
    // Sent, then how many got past within `patience`.
    const auto passesWithin = [&](long before, std::chrono::seconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (passed() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return passed() - before;
    };
    const auto waitFor = [](const std::filesystem::path& file) {
        for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(file);
    };

    // The IPv4 rules are in place while the IPv6 ones are listed (on the
    // way in), and still in place while they are listed on the way out.
    const auto startHold = dir.path() / "start", stopHold = dir.path() / "stop";
    NfqueueFlowSource::Tools tools;
    tools.iptables = holdingTool(dir.path(), "iptables", stopHold).string();
    tools.ip6tables = holdingTool(dir.path(), "ip6tables", startHold).string();
    tools.iptablesRestore = "iptables-restore";
    tools.ip6tablesRestore = "ip6tables-restore";
    NfqueueFlowSource::Options options;
    options.queueNumber = 14;
    options.chain = "MLTEST-TURN";
    options.lockFolder = dir.path();
    mirelane::testing::FakeClock clock;
    NfqueueFlowSource source(ProcessRunner::shared(), options, tools, clock);
    ScriptedProvider provider;

    std::ofstream(startHold.string()).close();
    std::optional<std::string> applied = "not called";
    std::thread starting([&] {
        source.applySettings(FilterSettings{}, [&](std::optional<std::string> error) { applied = std::move(error); });
    });
    ASSERT_TRUE(waitFor(startHold.string() + ".held"));
    long before = passed();
    ASSERT_TRUE(send());
    // Root's go on while nobody reads yet (its rule lets them by): its
    // queue is bound only as the reading begins.
    const long rootBefore = passedOf(0);
    ASSERT_EQ(::sendto(root, "x", 1, 0, reinterpret_cast<const sockaddr*>(&nowhere), sizeof(nowhere)), 1);
    for (int i = 0; i < 100 && passedOf(0) == rootBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passedOf(0) - rootBefore, 1) << "root's datagram went on while the rules went in";
    std::filesystem::remove(startHold);
    starting.join();
    ASSERT_EQ(applied, std::nullopt);
    ASSERT_TRUE(source.startDelivering(provider, [] {}));
    EXPECT_EQ(passesWithin(before, 10s), 1) << "a datagram sent as the rules went in waits for the filter";

    std::ofstream(stopHold.string()).close();
    std::thread stopping([&] { source.stopDelivering(); });
    const bool held = waitFor(stopHold.string() + ".held");
    before = passed();
    EXPECT_TRUE(send());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove(stopHold);
    stopping.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(passesWithin(before, 3s), 1) << "a datagram sent as the rules went out is decided or passes";
    ::close(user);
    ::close(root);
}

TEST(NfqueueLive, NoUsersPacketIsLostWhileTheRulesGoInOrOut) {
    runInsideANamespace("qt", "UsersPacketsWaitForTheFilterWhileItsRulesGoInOrOut", "MLTEST-TURN",
                        std::chrono::seconds(60));
}
