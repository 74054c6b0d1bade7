#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "Siftwall/WouldHaveBlockedLog.h"
#include "support/TempRoot.h"

using namespace mirelane;

namespace {

class WouldHaveBlockedLogTest : public ::testing::Test {
protected:
    mirelane::testing::TempRoot root;
    mirelane::testing::ScopedTimeZone tz{"UTC"};
    const Date now = fromUnixSeconds(1'767'268'800.7);  // 2026-01-01 12:00:00.7 UTC

    void SetUp() override {
        LocalCalendar::resetTimeZone();
        root.makeSystemFolders();
    }
    void store(const std::string& date, std::size_t count) {
        WouldHaveBlockedLog::File file{date, {}};
        for (std::size_t i = 0; i < count; ++i) file.events.push_back({static_cast<std::int64_t>(i), "h" + std::to_string(i), "adult"});
        mirelane::testing::overwriteFile(WouldHaveBlockedLog::path(), WouldHaveBlockedLog::encode(file));
    }
    WouldHaveBlockedLog::File read() {
        WouldHaveBlockedLog::flush();
        auto file = WouldHaveBlockedLog::decode(mirelane::testing::fileContents(WouldHaveBlockedLog::path()));
        EXPECT_TRUE(file);
        return file.value_or(WouldHaveBlockedLog::File{});
    }
};

}  // namespace

TEST_F(WouldHaveBlockedLogTest, KeepsTheNewestTwoThousandEventsOfTheDay) {
    struct Case {
        std::string storedDate;
        std::size_t stored;
        std::size_t after;
        std::string firstHost;
    };
    const std::vector<Case> cases{
        {"", 0, 1, "new.test"},                 // no file
        {"2025-12-31", 500, 1, "new.test"},     // yesterday's file
        {"2026-01-01", 1999, 2000, "h0"},
        {"2026-01-01", 2000, 2000, "h1"},       // the oldest one goes
        {"2026-01-01", 2500, 2000, "h501"},     // a hand-edited file: the oldest 501 go
    };
    for (const auto& c : cases) {
        std::filesystem::remove(WouldHaveBlockedLog::path());
        if (!c.storedDate.empty()) store(c.storedDate, c.stored);
        WouldHaveBlockedLog::record("new.test", "adult, gaming", now);
        const auto file = read();
        EXPECT_EQ(file.date, "2026-01-01");
        ASSERT_EQ(file.events.size(), c.after) << c.stored;
        EXPECT_EQ(file.events.front().host, c.firstHost) << c.stored;
        EXPECT_EQ(file.events.back(), (WouldHaveBlockedLog::Event{1'767'268'800, "new.test", "adult, gaming"}));
    }
    struct stat st {};
    ASSERT_EQ(::stat(WouldHaveBlockedLog::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(WouldHaveBlockedLogTest, AnUnreadableFileIsReplacedAndTheKeysAreSorted) {
    for (const char* bad : {"{not json", R"({"events":[]})", R"({"date":"2026-01-01"})",
                            R"({"date":"2026-01-01","events":[{"host":"a","ts":1}]})",
                            R"({"date":"2026-01-01","events":[{"category":"c","host":"a","ts":1.5}]})"}) {
        mirelane::testing::overwriteFile(WouldHaveBlockedLog::path(), bad);
        WouldHaveBlockedLog::record("x.test", "adult", now);
        EXPECT_EQ(read().events.size(), 1u) << bad;
    }
    EXPECT_EQ(mirelane::testing::fileContents(WouldHaveBlockedLog::path()),
              R"({"date":"2026-01-01","events":[{"category":"adult","host":"x.test","ts":1767268800}]})");
}

TEST_F(WouldHaveBlockedLogTest, AFailedWriteIsLoggedAndChangesNothing) {
    std::vector<SystemLogRecord> records;
    std::mutex mutex;
    SystemLog::setSinkForTesting([&](const SystemLogRecord& r) {
        std::lock_guard lock(mutex);
        records.push_back(r);
    });
    // A folder where the file should be: the rename onto it fails.
    std::filesystem::create_directories(WouldHaveBlockedLog::path() / "kept");
    WouldHaveBlockedLog::record("x.test", "adult", now);
    WouldHaveBlockedLog::flush();
    SystemLog::setSinkForTesting({});
    EXPECT_TRUE(std::filesystem::exists(WouldHaveBlockedLog::path() / "kept"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].category, "would-have-blocked");
    EXPECT_TRUE(records[0].message.starts_with("save failed: ")) << records[0].message;
}
