#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/LogID.h"
#include "support/TempRoot.h"

using namespace mirelane;
using mirelane::testing::TempRoot;

namespace {

// SHA-256 of 32 zero bytes, and of the bytes 0x00..0x1f.
constexpr const char* kZeroHex = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kZeroDigest = "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925";
constexpr const char* kCountHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kCountDigest = "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd";

struct LogCapture {
    LogCapture() {
        SystemLog::setSinkForTesting([this](const SystemLogRecord& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        });
    }
    ~LogCapture() { SystemLog::setSinkForTesting({}); }
    std::vector<SystemLogRecord> all() {
        std::lock_guard lock(mutex);
        return records;
    }
    std::mutex mutex;
    std::vector<SystemLogRecord> records;
};

const SystemLogger kLog("local.mirelane.daemon", "main");

void writeIdFile(const std::string& content) {
    std::filesystem::create_directories(Paths::dbDir());
    ASSERT_TRUE(files::writeFileAtomically(LogID::filePath(), content, 0600));
}

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool isLowerHex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(LogID, HexDecodingAcceptsPairsInEitherCaseOnly) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    const std::vector<Case> cases = {
        {"", std::vector<std::uint8_t>{}},
        {"00ff7A", std::vector<std::uint8_t>{0x00, 0xff, 0x7a}},
        {"ABcd", std::vector<std::uint8_t>{0xab, 0xcd}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"+1", std::nullopt},
        {" 01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LogID::bytesFromHex(c.text), c.bytes) << c.text;
    const std::vector<std::uint8_t> all = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(hexEncoded(all), "0123456789abcdef");
}

TEST(LogID, UsableFileIsReturnedAsStoredAndNothingIsWritten) {
    struct Case {
        std::string content;
        std::string privateHex;
        std::string publicHex;
    };
    std::string upper = kCountHex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {kZeroHex, kZeroHex, kZeroDigest},
        {std::string(kCountHex) + "\n", kCountHex, kCountDigest},
        {"  \t" + std::string(kCountHex) + "\r\n\n", kCountHex, kCountDigest},
        {upper, upper, kCountDigest},
    };
    for (const auto& c : cases) {
        TempRoot root;
        writeIdFile(c.content);
        LogCapture logs;
        auto before = std::filesystem::last_write_time(LogID::filePath());
        auto id = LogID::loadOrCreate(kLog);
        ASSERT_TRUE(id) << c.content;
        EXPECT_EQ(id->privateHex, c.privateHex);
        EXPECT_EQ(id->publicHex, c.publicHex);
        EXPECT_EQ(*files::readFile(LogID::filePath()), c.content) << "the file is left as it was";
        EXPECT_EQ(std::filesystem::last_write_time(LogID::filePath()), before);
        EXPECT_FALSE(std::filesystem::exists(LogID::badFilePath()));
        EXPECT_TRUE(logs.all().empty());
    }
}

TEST(LogID, UnusableFileIsMovedAsideAndReplaced) {
    const std::vector<std::string> contents = {
        std::string(62, 'a'),
        std::string(66, 'a'),
        std::string(62, 'a') + "zz",
        std::string(kCountHex).substr(0, 63) + " ",  // 63 digits once trimmed
        "",
        std::string(32, '\xff') + std::string(32, 'a'),  // not UTF-8
        std::string(8192, 'a'),                          // far too large
    };
    for (const auto& content : contents) {
        TempRoot root;
        writeIdFile(content);
        auto id = LogID::loadOrCreate(kLog);
        ASSERT_TRUE(id);
        EXPECT_TRUE(isLowerHex64(id->privateHex));
        EXPECT_EQ(id->publicHex, sha256Hex(*LogID::bytesFromHex(id->privateHex)));
        EXPECT_EQ(*files::readFile(LogID::badFilePath(), 1 << 20), content);
        EXPECT_EQ(*files::readFile(LogID::filePath()), id->privateHex);
    }
}

TEST(LogID, FirstStartCreatesTheFileAndLaterStartsReuseIt) {
    TempRoot root;
    LogCapture logs;
    auto first = LogID::loadOrCreate(kLog);
    ASSERT_TRUE(first);
    EXPECT_TRUE(isLowerHex64(first->privateHex));
    EXPECT_TRUE(isLowerHex64(first->publicHex));
    EXPECT_NE(first->privateHex, first->publicHex);
    EXPECT_EQ(*files::readFile(LogID::filePath()), first->privateHex) << "no newline after the digits";
    EXPECT_EQ(modeOf(LogID::filePath()), 0600u);
    EXPECT_EQ(modeOf(Paths::dbDir()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(LogID::badFilePath())) << "a missing file is not moved";

    auto records = logs.all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::info);
    EXPECT_EQ(records[0].message,
              "LogID: generated new diagnostic-log identifier (publicHex=" + first->publicHex.substr(0, 16) + "\u2026)");

    auto second = LogID::loadOrCreate(kLog);
    EXPECT_EQ(second, first);
    EXPECT_EQ(logs.all().size(), 1u);
}

TEST(LogID, TheFirstDamagedFileIsKeptWhenAnotherOneFollows) {
    TempRoot root;
    writeIdFile("first damage");
    ASSERT_TRUE(LogID::loadOrCreate(kLog));
    writeIdFile("second damage");
    auto id = LogID::loadOrCreate(kLog);
    ASSERT_TRUE(id);
    EXPECT_EQ(*files::readFile(LogID::badFilePath()), "first damage");
    EXPECT_EQ(*files::readFile(LogID::filePath()), id->privateHex);
}

TEST(LogID, UsesOnlyTheSecureRandomSource) {
    TempRoot root;
    auto zeros = [](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0);
        return true;
    };
    auto id = LogID::loadOrCreate(kLog, zeros);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->privateHex, kZeroHex);
    EXPECT_EQ(id->publicHex, kZeroDigest);
}

TEST(LogID, FailingRandomSourceGivesNoIdentifierAndWritesNothing) {
    TempRoot root;
    LogCapture logs;
    auto id = LogID::loadOrCreate(kLog, [](std::span<std::uint8_t>) { return false; });
    EXPECT_FALSE(id);
    EXPECT_FALSE(std::filesystem::exists(LogID::filePath()));
    auto records = logs.all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
}

TEST(LogID, PersistFailureIsLoggedAndTheNewIdentifierStillServes) {
    TempRoot root;
    // The database folder is a file: nothing can be written below it.
    std::filesystem::create_directories(Paths::dbDir().parent_path());
    ASSERT_TRUE(files::writeFileAtomically(Paths::dbDir(), "not a folder", 0600));
    LogCapture logs;
    auto id = LogID::loadOrCreate(kLog);
    ASSERT_TRUE(id);
    EXPECT_TRUE(isLowerHex64(id->privateHex));
    auto records = logs.all();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_TRUE(records[0].message.starts_with("LogID: failed to persist " + LogID::filePath().string() + ": "));
    EXPECT_EQ(records[1].level, LogLevel::info);
}
