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
    // Each version's Initials are read with its own keys and packet types.
    for (const std::string version : {"1", "2"}) {
        for (const auto& c : cases) {
            auto args = c.args;
            args.insert(args.end(), {"--version", version});
            auto datagrams = probeQuicDatagrams(args);
            ASSERT_FALSE(datagrams.empty()) << c.what;
            QuicHello hello;
            const auto read = readAll(datagrams, hello);
            EXPECT_EQ(read.status, c.status) << c.what << ", version " << version;
            if (!c.name.empty()) EXPECT_EQ(read.names, std::vector<std::string>{c.name}) << c.what << ", version " << version;
        }
    }
}

std::vector<std::uint8_t> bytesOf(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The client Initial keys of RFC 9001's and RFC 9369's sample connection.
TEST(QuicInitial, EachVersionHasTheInitialKeysOfItsRfc) {
    const auto id = bytesOf("8394c8f03e515708");
    struct Case {
        std::uint32_t version;
        const char *key, *iv, *hp;
    };
    const std::vector<Case> cases{
        {kQuicVersion1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
        {kQuicVersion2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
    };
    for (const auto& c : cases) {
        const auto keys = quicClientInitialKeys(id, c.version);
        ASSERT_TRUE(keys) << c.version;
        EXPECT_EQ(std::vector<std::uint8_t>(keys->key.begin(), keys->key.end()), bytesOf(c.key)) << c.version;
        EXPECT_EQ(std::vector<std::uint8_t>(keys->iv.begin(), keys->iv.end()), bytesOf(c.iv)) << c.version;
        EXPECT_EQ(std::vector<std::uint8_t>(keys->headerProtection.begin(), keys->headerProtection.end()),
                  bytesOf(c.hp))
            << c.version;
    }
    EXPECT_FALSE(quicClientInitialKeys(id, 0xff00001d)) << "a draft's keys are not known here";
}

// A server keeps a connection to the version it began with: a packet of the
// other version under the same ID is not that connection's.
TEST(QuicInitial, AConnectionIsReadInTheVersionItBeganWith) {
    if (probeMissing()) GTEST_SKIP() << kProbeMissing;
    const std::vector<std::string> id{"--dcid", "0505050505050505"};
    auto made = [&](std::vector<std::string> args) {
        args.insert(args.end(), id.begin(), id.end());
        return probeQuicDatagrams(args);
    };
    for (const auto& [first, other] : {std::pair{"1", "2"}, std::pair{"2", "1"}}) {
        const auto halves = made({"blocked.test", "--alpn-bytes", "2000", "--datagrams", "2", "--version", first});
        const auto whole = made({"allowed.test", "--version", other});
        ASSERT_EQ(halves.size(), 2u);
        ASSERT_EQ(whole.size(), 1u);
        QuicHello hello;
        EXPECT_EQ(readAll({halves[0], whole[0]}, hello).status, NameRead::Status::incomplete)
            << "version " << other << " under the ID of a version " << first << " connection";
        const auto read = readAll({halves[1]}, hello);
        EXPECT_EQ(read.status, NameRead::Status::named);
        EXPECT_EQ(read.names, std::vector<std::string>{"blocked.test"}) << "begun in version " << first;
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

TEST(QuicInitial, AnInitialOfVersion2OpensAConnectionAndOtherVersionsAreKnownUnread) {
    if (probeMissing()) GTEST_SKIP() << kProbeMissing;
    const auto first1 = probeQuicDatagrams({"allowed.test"}).front();
    const auto first2 = probeQuicDatagrams({"allowed.test", "--version", "2"}).front();
    // Version 1's bytes under version 2's number: neither its keys nor its
    // packet type are version 2's.
    auto renumbered = first1;
    for (std::size_t i = 0; i < 4; ++i) renumbered[1 + i] = static_cast<std::uint8_t>(kQuicVersion2 >> (24 - 8 * i));
    auto asVersion = [&](std::uint32_t version) {
        auto d = first1;
        for (std::size_t i = 0; i < 4; ++i) d[1 + i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
        return d;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        bool opens, unread;
    };
    const std::vector<Case> cases{
        {"a version 1 client's first Initial", first1, true, false},
        {"a version 2 client's first Initial", first2, true, false},
        {"a later version 2 Initial, under the ID its server chose",
         probeQuicDatagrams({"allowed.test", "--version", "2", "--dcid", "0303030303030303", "--keys-of",
                             "0404040404040404"})
             .front(),
         false, false},
        {"version 1's Initial renumbered as version 2", renumbered, false, false},
        {"a draft version's long header", asVersion(0xff00001d), false, true},
        {"a version of another kind", asVersion(0x00000002), false, true},
        {"a version negotiation packet", asVersion(0), false, true},
        {"a short-header packet", std::vector<std::uint8_t>(60, 0x40), false, false},
        {"too short for a version", {0xC0, 0x00, 0x00, 0x00}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quicInitialOpensConnection(c.datagram), c.opens) << c.what;
        EXPECT_EQ(quicLongHeaderOfUnreadVersion(c.datagram), c.unread) << c.what;
    }
}

}  // namespace
}  // namespace mirelane
