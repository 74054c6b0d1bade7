#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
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

    // The parent, the field after the state.
    EXPECT_EQ(procfs::parentOfStat("42 (a) b (c))" + fields), 1);
    EXPECT_EQ(procfs::parentOfStat("42 (name) S"), std::nullopt);
    EXPECT_EQ(procfs::parentOfStat("42 (name) S x1 2"), std::nullopt);
    EXPECT_EQ(procfs::parentProcess(::getpid()), ::getppid());
    EXPECT_EQ(procfs::parentProcess(0), std::nullopt);
}

TEST(ProcFs, TokensCarryPidStartTimeAndProgram) {
    const procfs::ProcessToken token{4242, 0x0102030405060708ull, {0x1112131415161718ull, 0x2122232425262728ull}};
    const auto bytes = token.bytes();
    EXPECT_EQ(bytes[0], 0x92);
    EXPECT_EQ(bytes[1], 0x10);
    EXPECT_EQ(bytes[4], 0x08);
    EXPECT_EQ(bytes[11], 0x01);
    EXPECT_EQ(bytes[12], 0x28) << "the inode";
    EXPECT_EQ(bytes[27], 0x11) << "the device";
    EXPECT_EQ(procfs::ProcessToken::fromBytes(bytes), token);
    const procfs::ProcessToken unknownProgram{4242, 7};
    EXPECT_EQ(procfs::ProcessToken::fromBytes(unknownProgram.bytes()), unknownProgram);
    auto padded = bytes;
    padded[31] = 1;
    EXPECT_EQ(procfs::ProcessToken::fromBytes(padded), std::nullopt) << "the padding is zeros";
    EXPECT_EQ(procfs::ProcessToken::fromBytes(std::span(bytes).first(31)), std::nullopt);
    EXPECT_EQ(procfs::ProcessToken::fromBytes(procfs::ProcessToken{0, 5}.bytes()), std::nullopt);
}

TEST(LinuxCodeSigning, ATokenLeadsToItsExecutableContent) {
    mirelane::testing::TempDir dir;
    const auto table = dir.path() / "code-signers.json";
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    const auto digest = SignerTable::contentDigest(exe);
    ASSERT_TRUE(digest);
    mirelane::testing::overwriteFile(
        table, nlohmann::json{{*digest, {{"teamId", "TESTTEAM01"}, {"signingId", "com.example.tests"}}}}.dump());
    LinuxCodeSigning signing(table);

    const procfs::ProcessToken self{::getpid(), *procfs::processStartTime(::getpid())};
    EXPECT_EQ(signing.infoForAuditToken(self.bytes()),
              (ProcessSigningInfo{"TESTTEAM01", exe.string(), "com.example.tests", false}));
    EXPECT_EQ(signing.identityOfFile(exe.string())->teamId, "TESTTEAM01");

    // The same pid with another start time is another process, with another
    // program it is one that has executed another since: nothing.
    EXPECT_EQ(signing.infoForAuditToken(procfs::ProcessToken{self.pid, self.startTime + 1}.bytes()), std::nullopt);
    const auto program = procfs::executableOf(::getpid());
    ASSERT_TRUE(program);
    const procfs::ProcessToken made{self.pid, self.startTime, *program};
    EXPECT_EQ(signing.infoForAuditToken(made.bytes()),
              (ProcessSigningInfo{"TESTTEAM01", exe.string(), "com.example.tests", false}));
    EXPECT_EQ(signing.infoForAuditToken(
                  procfs::ProcessToken{self.pid, self.startTime, {program->device, program->inode + 1}}.bytes()),
              std::nullopt);
    std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(signing.infoForAuditToken(zero), std::nullopt);

    // Unknown to the table: the path without a Team ID.
    mirelane::testing::overwriteFile(table, "{}");
    EXPECT_EQ(signing.infoForAuditToken(self.bytes()), (ProcessSigningInfo{std::nullopt, exe.string()}));
}
