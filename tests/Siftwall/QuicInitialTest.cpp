#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientHello.h"
#include "Siftwall/QuicInitial.h"

namespace mirelane {
namespace {

using testing::probeQuicDatagrams;
using Datagrams = std::vector<std::vector<std::uint8_t>>;

// Reads the datagrams in turn into one connection's hello: the last read.
NameRead readAll(const Datagrams& datagrams, QuicHello& hello) {
    NameRead read;
    for (const auto& d : datagrams) read = readQuicInitial(d, hello);
    return read;
}

bool probeMissing() { return probeQuicDatagrams({"probe.test"}).empty(); }
constexpr const char* kProbeMissing = "needs /usr/bin/python3 with python3-cryptography";

// What is read is what an RFC 9000 server reads: the packets of a
// datagram's first connection ID only, and CRYPTO data as it first came.
TEST(QuicInitial, TheNameReadIsTheOneTheServerReads) {
    if (probeMissing()) GTEST_SKIP() << kProbeMissing;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        NameRead::Status status;
        std::string name;
    };
    const std::vector<Case> cases{
        {"a coalesced Initial under another ID, with a larger hello",
         {"blocked.test", "--coalesce", "allowed.test"},
         NameRead::Status::named,
         "blocked.test"},
        {"the hello at offsets 0 and 100, then another at 0",
         {"blocked.test", "--overlap", "allowed.test"},
         NameRead::Status::unreadable,
         ""},
        {"a hello over three datagrams, out of order",
         {"allowed.test", "--alpn-bytes", "3000", "--datagrams", "3", "--reorder"},
         NameRead::Status::named,
         "allowed.test"},
    };
    for (const auto& c : cases) {
        auto datagrams = probeQuicDatagrams(c.args);
        ASSERT_FALSE(datagrams.empty()) << c.what;
        QuicHello hello;
        const auto read = readAll(datagrams, hello);
        EXPECT_EQ(read.status, c.status) << c.what;
        if (!c.name.empty()) EXPECT_EQ(read.names, std::vector<std::string>{c.name}) << c.what;
    }
}

TEST(QuicInitial, WhatComesBetweenTheHalvesOfAHelloIsReadAsItsServerReadsIt) {
    if (probeMissing()) GTEST_SKIP() << kProbeMissing;
    const auto halves = probeQuicDatagrams({"blocked.test", "--alpn-bytes", "2000", "--datagrams", "2", "--dcid",
                                            "0101010101010101"});
    ASSERT_EQ(halves.size(), 2u);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> between;
    };
    const std::vector<Case> cases{
        // The same bytes at the same offsets: kept, as a server keeps them.
        {"the first half again, as a client's retransmission brings it", halves[0]},
        // A server keeps connections apart by their IDs.
        {"a whole, larger hello under another ID",
         probeQuicDatagrams({"allowed.test", "--alpn-bytes", "3000", "--dcid", "0202020202020202"}).front()},
    };
    for (const auto& c : cases) {
        QuicHello hello;
        EXPECT_EQ(readAll({halves[0], c.between}, hello).status, NameRead::Status::incomplete) << c.what;
        const auto read = readAll({halves[1]}, hello);
        EXPECT_EQ(read.status, NameRead::Status::named) << c.what;
        EXPECT_EQ(read.names, std::vector<std::string>{"blocked.test"}) << c.what;
    }
}

TEST(QuicInitial, ANewConnectionIsAnInitialThatOpensUnderItsOwnId) {
    if (probeMissing()) GTEST_SKIP() << kProbeMissing;
    auto tampered = probeQuicDatagrams({"allowed.test"}).front();
    tampered.back() ^= 1;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        bool opens;
    };
    const std::vector<Case> cases{
        {"a client's first Initial", probeQuicDatagrams({"allowed.test"}).front(), true},
        {"a later Initial of a running connection, under the ID its server chose",
         probeQuicDatagrams({"allowed.test", "--dcid", "0303030303030303", "--keys-of", "0404040404040404"}).front(),
         false},
        {"one whose protection does not open", tampered, false},
        {"a short-header packet", std::vector<std::uint8_t>(60, 0x40), false},
        {"a long header of another version", {0xC0, 0, 0, 0, 2, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(quicInitialOpensConnection(c.datagram), c.opens) << c.what;
}

}  // namespace
}  // namespace mirelane
