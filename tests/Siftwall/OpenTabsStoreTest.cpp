#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "Siftwall/OpenTabsStore.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace std::chrono_literals;

namespace {

class OpenTabsStoreTest : public ::testing::Test {
protected:
    mirelane::testing::TempRoot root;
    mirelane::testing::FakeClock clock{fromUnixSeconds(1'767'225'600)};
    std::filesystem::path file = root.path() / "open_tabs.json";
    OpenTabsStore store{file, clock};
    int reloads = 0;

    void SetUp() override {
        SystemLog::setSinkForTesting([this](const SystemLogRecord& r) {
            if (r.message.starts_with("OpenTabsStore reloaded")) ++reloads;
        });
    }
    void TearDown() override { SystemLog::setSinkForTesting({}); }

    void write(const std::string& text, double mtime) {
        mirelane::testing::overwriteFile(file, text);
        const auto whole = static_cast<std::time_t>(mtime);
        const timespec times[2] = {{whole, 0}, {whole, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    void snapshot(std::int64_t at, const std::string& open, double mtime) {
        write(R"({"snapshot_at":)" + std::to_string(at) + R"(,"open_hosts":[)" + open +
                  R"(],"today_hosts":[],"recent_30m_hosts":[],"fda_blocked":false})",
              mtime);
    }
};

}  // namespace

TEST_F(OpenTabsStoreTest, TheSnapshotAccountsForSitesAndTheirSubdomains) {
    snapshot(1'767'225'590, R"("WWW.Example.COM","www.www.twice.test")", 100);
    EXPECT_TRUE(store.hasFreshSnapshot());  // read at once on the first query
    for (const char* host : {"example.com", "EXAMPLE.com", "www.example.com", "a.b.example.com", "www.twice.test"})
        EXPECT_TRUE(store.isAllowedByOpenTabs(host)) << host;
    for (const char* host : {"notexample.com", "com", "example.com.", "other.test", "single"})
        EXPECT_FALSE(store.isAllowedByOpenTabs(host)) << host;
    EXPECT_EQ(reloads, 1);
}

TEST_F(OpenTabsStoreTest, FreshForThreeHundredSeconds) {
    snapshot(1'767'225'600, R"("a.test")", 100);
    clock.set(fromUnixSeconds(1'767'225'900.0));
    EXPECT_TRUE(store.hasFreshSnapshot());
    EXPECT_FALSE(store.isAllowedByOpenTabs("b.test"));
    clock.set(fromUnixSeconds(1'767'225'900.5));
    EXPECT_FALSE(store.hasFreshSnapshot());
    EXPECT_TRUE(store.isAllowedByOpenTabs("b.test"));  // stale data waives nothing
}

TEST_F(OpenTabsStoreTest, EmptyListsAndMissingDataWaiveNothing) {
    EXPECT_FALSE(store.hasFreshSnapshot());
    EXPECT_TRUE(store.isAllowedByOpenTabs("a.test"));
    snapshot(1'767'225'600, "", 100);
    clock.advance(5s);
    EXPECT_TRUE(store.hasFreshSnapshot());
    EXPECT_TRUE(store.isAllowedByOpenTabs("a.test"));
}

TEST_F(OpenTabsStoreTest, AnIncompleteSnapshotCountsAsMissingData) {
    write(R"({"snapshot_at":1767225600,"open_hosts":["a.test"],"today_hosts":["a.test"],)"
          R"("recent_30m_hosts":[],"fda_blocked":false,"incomplete":true})",
          100);
    EXPECT_FALSE(store.hasFreshSnapshot());
    EXPECT_TRUE(store.isAllowedByOpenTabs("a.test"));
    EXPECT_TRUE(store.isAllowedByOpenTabs("b.test")) << "a host the scan may not have reached is not waived";
}

TEST_F(OpenTabsStoreTest, ReadsAtMostEveryFiveSecondsAndOnlyAChangedFile) {
    snapshot(1'767'225'600, R"("a.test")", 100);
    EXPECT_FALSE(store.isAllowedByOpenTabs("b.test"));
    snapshot(1'767'225'600, R"("b.test")", 200);
    clock.advance(4s);
    EXPECT_FALSE(store.isAllowedByOpenTabs("b.test"));  // within 5 s: the file is not looked at
    clock.advance(1s);
    EXPECT_TRUE(store.isAllowedByOpenTabs("b.test"));
    EXPECT_EQ(reloads, 2);
    clock.advance(5s);
    store.reloadIfNeeded();  // same time: not read again
    EXPECT_EQ(reloads, 2);
    snapshot(1'767'225'600, R"("b.test")", 300);  // same content, new time: read again
    clock.advance(5s);
    store.reloadIfNeeded();
    EXPECT_EQ(reloads, 3);

    // Invalid JSON clears the state and is not read again until it changes.
    write("{not json", 400);
    clock.advance(5s);
    EXPECT_FALSE(store.hasFreshSnapshot());
    EXPECT_TRUE(store.isAllowedByOpenTabs("x.test"));
    write(R"({"snapshot_at":1767225600,"open_hosts":["c.test"],"today_hosts":[]})", 500);  // a key missing
    clock.advance(5s);
    EXPECT_FALSE(store.hasFreshSnapshot());

    snapshot(1'767'225'600, R"("c.test")", 600);
    clock.advance(5s);
    EXPECT_FALSE(store.isAllowedByOpenTabs("x.test"));
    std::filesystem::remove(file);  // deleted: the next examination clears the state
    clock.advance(5s);
    EXPECT_FALSE(store.hasFreshSnapshot());
}

TEST_F(OpenTabsStoreTest, TheAgeInTheReloadLineSaturates) {
    EXPECT_EQ(OpenTabsStore::snapshotAgeSeconds(100, 160.9), 60);
    EXPECT_EQ(OpenTabsStore::snapshotAgeSeconds(160.9, 100), -60);
    EXPECT_EQ(OpenTabsStore::snapshotAgeSeconds(-9.2e18, 9.2e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(OpenTabsStore::snapshotAgeSeconds(9.2e18, -9.2e18), std::numeric_limits<std::int64_t>::min());
    snapshot(std::numeric_limits<std::int64_t>::min(), R"("a.test")", 100);
    EXPECT_FALSE(store.hasFreshSnapshot());
    EXPECT_EQ(reloads, 1);
}
