#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "MirelanePlatform/linux/NfqueueFlowSource.h"
#include "MirelanePlatform/linux/ProcFs.h"
#include "support/TempRoot.h"

using namespace mirelane;

TEST(ProcFs, ReadsTheStartTimeAfterTheLastParenthesis) {
    const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
    EXPECT_EQ(procfs::startTimeOfStat("42 (name)" + fields), 987654321u);
    EXPECT_EQ(procfs::startTimeOfStat("42 (a) b (c))" + fields), 987654321u) << "a name with \") \" in it";
    EXPECT_EQ(procfs::startTimeOfStat("42 (name) S 1 2 3"), std::nullopt);
    EXPECT_EQ(procfs::startTimeOfStat("42 name" + fields), std::nullopt);
    EXPECT_EQ(procfs::startTimeOfStat("42 (name) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x19 20"), std::nullopt);

    const auto own = procfs::processStartTime(::getpid());
    ASSERT_TRUE(own);
    EXPECT_GT(*own, 0u);
    EXPECT_EQ(procfs::processStartTime(0), std::nullopt);
}

TEST(ProcFs, TokensCarryPidAndStartTimeOnly) {
    const procfs::ProcessToken token{4242, 0x0102030405060708ull};
    const auto bytes = token.bytes();
    EXPECT_EQ(bytes[0], 0x92);
    EXPECT_EQ(bytes[1], 0x10);
    EXPECT_EQ(bytes[4], 0x08);
    EXPECT_EQ(bytes[11], 0x01);
    EXPECT_EQ(procfs::ProcessToken::fromBytes(bytes), token);
    auto padded = bytes;
    padded[31] = 1;
    EXPECT_EQ(procfs::ProcessToken::fromBytes(padded), std::nullopt) << "the padding is zeros";
    EXPECT_EQ(procfs::ProcessToken::fromBytes(std::span(bytes).first(31)), std::nullopt);
    EXPECT_EQ(procfs::ProcessToken::fromBytes(procfs::ProcessToken{0, 5}.bytes()), std::nullopt);
}

TEST(ProcFs, ReadsSocketLines) {
    const auto v4 = procfs::parseSocketLine(
        "   1: 0100007F:9C40 0200007F:01BB 02 00000000:00000000 01:00000014 00000000     0        0 123456 2 "
        "0000000000000000 100 0 0 10 0");
    ASSERT_TRUE(v4);
    EXPECT_EQ(NfqueueFlowSource::addressText(v4->local), "127.0.0.1");
    EXPECT_EQ(v4->local.port, 40000);
    EXPECT_EQ(NfqueueFlowSource::addressText(v4->remote), "127.0.0.2");
    EXPECT_EQ(v4->remote.port, 443);
    EXPECT_EQ(v4->inode, 123456u);
    const auto v6 = procfs::parseSocketLine(
        "  0: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
        "00:00000000 00000000   101        0 777 2 0000000000000000 0");
    ASSERT_TRUE(v6);
    EXPECT_EQ(NfqueueFlowSource::addressText(v6->local), "::1");
    EXPECT_TRUE(v6->remote.isUnspecified());
    for (const char* line : {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
                             "   1: 0100007F:9C40 0200007F:01BB 02", "   1: 0100007G:9C40 0200007F:01BB 02 0 0 0 0 0 0 5",
                             "   1: 0100007F:9C40 00000000000000000000000001000000:0 02 0 0 0 0 0 0 5"})
        EXPECT_FALSE(procfs::parseSocketLine(line)) << line;
}

// A connected loopback socket of this very process is found through /proc,
// down to the token of this process.
TEST(ProcFs, FindsTheProcessOfALocalSocket) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockaddr_in local{};
    length = sizeof(local);
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);

    NfqueueFlowSource::Packet packet;
    packet.transport = procfs::Transport::tcp;
    std::memcpy(packet.source.address.data(), &local.sin_addr, 4);
    packet.source.port = ntohs(local.sin_port);
    std::memcpy(packet.destination.address.data(), &address.sin_addr, 4);
    packet.destination.port = ntohs(address.sin_port);
    const auto token = NfqueueFlowSource::tokenOfPacket(packet, "/proc");
    ASSERT_TRUE(token);
    EXPECT_EQ(procfs::ProcessToken::fromBytes(*token),
              (procfs::ProcessToken{::getpid(), *procfs::processStartTime(::getpid())}));

    packet.source.port = static_cast<std::uint16_t>(packet.source.port + 1);
    EXPECT_FALSE(NfqueueFlowSource::tokenOfPacket(packet, "/proc")) << "no socket has that end";
    ::close(client);
    ::close(listener);
}

TEST(LinuxCodeSigning, ATokenLeadsToItsExecutableContent) {
    mirelane::testing::TempDir dir;
    const auto table = dir.path() / "code-signers.json";
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    const auto digest = SignerTable::contentDigest(exe);
    ASSERT_TRUE(digest);
    mirelane::testing::overwriteFile(table, nlohmann::json{{*digest, {{"teamId", "TESTTEAM01"}}}}.dump());
    LinuxCodeSigning signing(table);

    const procfs::ProcessToken self{::getpid(), *procfs::processStartTime(::getpid())};
    EXPECT_EQ(signing.infoForAuditToken(self.bytes()), (ProcessSigningInfo{"TESTTEAM01", exe.string()}));
    EXPECT_EQ(signing.identityOfFile(exe.string())->teamId, "TESTTEAM01");

    // The same pid with another start time is another process: nothing.
    EXPECT_EQ(signing.infoForAuditToken(procfs::ProcessToken{self.pid, self.startTime + 1}.bytes()), std::nullopt);
    std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(signing.infoForAuditToken(zero), std::nullopt);

    // Unknown to the table: the path without a Team ID.
    mirelane::testing::overwriteFile(table, "{}");
    EXPECT_EQ(signing.infoForAuditToken(self.bytes()), (ProcessSigningInfo{std::nullopt, exe.string()}));
}
