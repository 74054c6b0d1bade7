#include "mirelaned/activity/OpenTabsLoader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelaneApple/activity/OpenTabsSnapshot.h"
#include "MirelanePlatform/base/Files.h"
#include "mirelaned/channel/ChannelTestSupport.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'781'000'000;

class OpenTabsLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { root.makeSystemFolders(); }

    void writeHosts(const json& file) {
        ASSERT_TRUE(files::writeFileAtomically(OpenTabsSnapshot::path(), file.dump(), 0644));
    }
    void writeDetail(const json& file) {
        ASSERT_TRUE(files::writeFileAtomically(DetailSnapshot::path(), file.dump(), 0600));
    }
    static json hosts(std::int64_t snapshotAt) {
        return {{"snapshot_at", snapshotAt},
                {"open_hosts", json::array()},
                {"today_hosts", {"example.com"}},
                {"recent_30m_hosts", json::array()}};
    }
    static json tab(const std::string& id, const std::string& host, const std::string& fidelity) {
        return {{"tab_id", id}, {"browser", "com.google.Chrome"}, {"host", host},
                {"url", "https://" + host + "/"}, {"fidelity", fidelity}};
    }
    std::vector<std::string> lines() const { return syslog.lines("open-tabs-loader", LogLevel::info); }

    testing::TempRoot root;
    testing::FakeClock clock{fromUnixSeconds(kNow)};
    testing::SystemLogCapture syslog;
};

TEST_F(OpenTabsLoaderTest, SnapshotsOlderThanFiveMinutesAreRefusedWithTheirAge) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t snapshotAt;
        std::chrono::nanoseconds clockPastWholeSecond;
        std::optional<std::string> staleAge;  // the age in the log line, when refused
    };
    const std::vector<Case> cases = {
        {"just written", kNow, 0ns, std::nullopt},
        {"300 s old", kNow - 300, 0ns, std::nullopt},
        {"301 s old", kNow - 301, 0ns, "301"},
        {"a moment past 300 s, printed truncated", kNow - 300, 500ms, "300"},
        {"from the future", kNow + 3600, 0ns, std::nullopt},
        {"the far future", kMax, 0ns, std::nullopt},
        {"an age beyond 64 bits, printed saturated", kMin, 0ns, std::to_string(kMax)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.set(fromUnixSeconds(kNow) + std::chrono::duration_cast<Date::duration>(c.clockPastWholeSecond));
        writeHosts(hosts(c.snapshotAt));
        writeDetail({{"snapshot_at", c.snapshotAt}, {"tabs", json::array()}});
        const auto before = lines().size();
        const auto snapshot = OpenTabsLoader::load(clock);
        const auto detailed = OpenTabsLoader::loadDetailed(clock);
        EXPECT_EQ(snapshot.has_value(), !c.staleAge);
        EXPECT_EQ(detailed.has_value(), !c.staleAge);
        const auto all = lines();
        const auto logged = std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (c.staleAge) {
            EXPECT_EQ(logged, (std::vector<std::string>{"open_tabs.json is stale (" + *c.staleAge + "s); ignoring",
                                                        "open_tabs_detail.json is stale (" + *c.staleAge +
                                                            "s); ignoring"}));
        } else {
            EXPECT_TRUE(logged.empty());
            EXPECT_EQ(snapshot->snapshotAt, addSaturating(Date{}, secondsSaturating(c.snapshotAt)));
        }
    }
}

TEST_F(OpenTabsLoaderTest, HostsAreLowerCasedWithoutOneWwwAndCollapse) {
    json file = hosts(kNow - 60);
    file["open_hosts"] = {"Example.COM", "WWW.example.com", "www.www.Shop.com", "wwwx.com"};
    file["today_hosts"] = {"WWW.Example.COM", "khanacademy.org"};
    file["recent_30m_hosts"] = {"www.KhanAcademy.org"};
    writeHosts(file);
    const auto snapshot = OpenTabsLoader::load(clock);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->openHosts, (std::set<std::string>{"example.com", "www.shop.com", "wwwx.com"}));
    EXPECT_EQ(snapshot->todayHosts, (std::set<std::string>{"example.com", "khanacademy.org"}));
    EXPECT_EQ(snapshot->recent30mHosts, (std::set<std::string>{"khanacademy.org"}));
    EXPECT_FALSE(snapshot->fdaBlocked);  // the file says nothing about it

    file["fda_blocked"] = true;
    writeHosts(file);
    const auto blocked = OpenTabsLoader::load(clock);
    ASSERT_TRUE(blocked);  // returned like any other: what it means is the caller's business
    EXPECT_TRUE(blocked->fdaBlocked);
}

TEST_F(OpenTabsLoaderTest, AMissingOrUndecodableFileGivesNothingSilently) {
    EXPECT_FALSE(OpenTabsLoader::load(clock));
    EXPECT_FALSE(OpenTabsLoader::loadDetailed(clock));

    json noToday = hosts(kNow);
    noToday.erase("today_hosts");
    json nullOpen = hosts(kNow);
    nullOpen["open_hosts"] = nullptr;
    json fractionTime = hosts(kNow);
    fractionTime["snapshot_at"] = static_cast<double>(kNow) + 0.5;
    for (const std::string& text : {noToday.dump(), nullOpen.dump(), fractionTime.dump(), std::string("{\"snapsh")}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(files::writeFileAtomically(OpenTabsSnapshot::path(), text, 0644));
        EXPECT_FALSE(OpenTabsLoader::load(clock));
    }

    json nullBrowser = {{"snapshot_at", kNow}, {"tabs", {tab("a", "a.com", "confirmed")}}};
    nullBrowser["tabs"][0]["browser"] = nullptr;
    json noTabs = {{"snapshot_at", kNow}};
    json textWindow = {{"snapshot_at", kNow}, {"tabs", {tab("a", "a.com", "confirmed")}}};
    textWindow["tabs"][0]["window_id"] = "1";
    for (const json& file : {nullBrowser, noTabs, textWindow}) {
        SCOPED_TRACE(file.dump());
        writeDetail(file);
        EXPECT_FALSE(OpenTabsLoader::loadDetailed(clock));
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(OpenTabsLoaderTest, DetailedTabsBecomeTabEntriesInFileOrder) {
    json full = tab("com.google.Chrome-1", "example.com", "confirmed");
    full["profile"] = "Default";
    full["title"] = "Example";
    full["opened_at"] = kNow - 120;
    full["window_id"] = 4;
    const std::vector<json> tabs = {
        full,
        tab("com.apple.Safari-2", "WWW.Example.org", "Confirmed"),
        tab("t3", "c.com", "approx"),
        tab("t4", "d.com", ""),
        tab("t5", "e.com", "guess"),
    };
    writeDetail({{"snapshot_at", kNow - 10}, {"tabs", tabs}, {"fda_blocked", true}});
    const auto snapshot = OpenTabsLoader::loadDetailed(clock);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->snapshotAt, fromUnixSeconds(kNow - 10));
    EXPECT_TRUE(snapshot->fdaBlocked);
    ASSERT_EQ(snapshot->tabs.size(), 5u);

    const TabEntry& first = snapshot->tabs[0];
    EXPECT_EQ(first.tabId, "com.google.Chrome-1");
    EXPECT_EQ(first.browser, "com.google.Chrome");
    EXPECT_EQ(first.profile, "Default");
    EXPECT_EQ(first.host, "example.com");
    EXPECT_EQ(first.url, "https://example.com/");
    EXPECT_EQ(first.title, "Example");
    EXPECT_EQ(first.openedAt, fromUnixSeconds(kNow - 120));
    EXPECT_EQ(first.windowId, 4);
    EXPECT_EQ(first.fidelity, TabEntry::Fidelity::confirmed);
    EXPECT_FALSE(first.dwellSeconds);

    // Without opened_at there is no opening time; the host stays as written.
    const TabEntry& second = snapshot->tabs[1];
    EXPECT_EQ(second.host, "WWW.Example.org");
    EXPECT_FALSE(second.openedAt);
    EXPECT_FALSE(second.profile);
    EXPECT_FALSE(second.title);
    EXPECT_FALSE(second.windowId);

    // Only the exact word "confirmed" is confirmed.
    std::vector<std::string> ids;
    std::vector<TabEntry::Fidelity> fidelities;
    for (const auto& t : snapshot->tabs) {
        ids.push_back(t.tabId);
        fidelities.push_back(t.fidelity);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"com.google.Chrome-1", "com.apple.Safari-2", "t3", "t4", "t5"}));
    using F = TabEntry::Fidelity;
    EXPECT_EQ(fidelities, (std::vector<F>{F::confirmed, F::approx, F::approx, F::approx, F::approx}));
}

TEST_F(OpenTabsLoaderTest, AnEmptyTabListIsASnapshotWithNoTabs) {
    writeDetail({{"snapshot_at", kNow}, {"tabs", json::array()}});
    const auto snapshot = OpenTabsLoader::loadDetailed(clock);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->tabs.empty());
    EXPECT_FALSE(snapshot->fdaBlocked);
}

}  // namespace
}  // namespace mirelane
