#include "mirelaned/protections/SystemProtections.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "MirelanePlatform/base/Paths.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using testing::FakeClock;
using testing::TempRoot;

void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

void setModified(const std::filesystem::path& p, Date when) {
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(SystemProtections, HeartbeatIsFreshOnlyWhileYoungerThanNinetySeconds) {
    TempRoot root;
    FakeClock clock;
    SystemProtections protections(clock);
    EXPECT_FALSE(protections.isESHeartbeatFresh()) << "missing file";

    writeFile(SystemProtections::esHeartbeatPath(), "1");
    struct Case {
        int ageSeconds;
        bool fresh;
    } cases[] = {{0, true}, {89, true}, {90, false}, {91, false}, {3600, false}};
    for (const auto& c : cases) {
        setModified(SystemProtections::esHeartbeatPath(), clock.now() - std::chrono::seconds(c.ageSeconds));
        EXPECT_EQ(protections.isESHeartbeatFresh(), c.fresh) << "age " << c.ageSeconds;
    }
}

TEST(SystemProtections, ManagedPreferencesCountOnlyAsADictionaryWithAKey) {
    TempRoot root;
    SystemProtections protections;
    EXPECT_FALSE(protections.readChromeManagedPrefs()) << "missing file";

    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
    struct Case {
        const char* name;
        std::string content;
        bool lockedDown;
    } cases[] = {
        {"one key", head + "<dict><key>IncognitoModeAvailability</key><integer>1</integer></dict></plist>", true},
        {"empty dictionary", head + "<dict/></plist>", false},
        {"not a dictionary", head + "<array><string>x</string></array></plist>", false},
        {"garbage", "this is not a property list", false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        writeFile(SystemProtections::chromeManagedPrefsPath(), c.content);
        EXPECT_EQ(protections.readChromeManagedPrefs(), c.lockedDown) << c.name;
    }
}

}  // namespace
}  // namespace mirelane

namespace mirelane {
namespace {

// Readiness is tested in a fixed order; the first failing check names it.
TEST(SystemProtections, ReadinessNamesTheFirstMissingProtection) {
    testing::TempRoot root;
    testing::FakeClock clock;
    SystemProtections protections(clock);
    const auto filterState = Paths::appSupport() / "filter-state.json";
    const auto epochFile = Paths::appSupport() / "filter-bind-epoch";
    auto expect = [&](bool ready, const char* reason) {
        auto r = protections.readiness();
        EXPECT_EQ(r.ready, ready) << reason;
        EXPECT_EQ(r.reason, reason);
    };

    expect(false, "initializing");
    {
        std::lock_guard lock(protections.cacheLock);
        protections.hasRefreshedAtLeastOnce = true;
        protections.cachedESPermissionGranted = false;
    }
    expect(false, "filter_not_active");  // no filter state at all
    writeFile(epochFile, "0F1E2D3C-AAAA-BBBB-CCCC-000000000001");
    writeFile(filterState, R"({"bindEpoch":"0F1E2D3C-AAAA-BBBB-CCCC-000000000002"})");
    setModified(filterState, clock.now());
    expect(false, "filter_not_active");  // another activation's epoch
    writeFile(filterState, R"({"bindEpoch":"0F1E2D3C-AAAA-BBBB-CCCC-000000000001"})");
    setModified(filterState, clock.now() - std::chrono::seconds(90));
    expect(false, "filter_not_active");  // stale
    setModified(filterState, clock.now() - std::chrono::seconds(10));
    expect(false, "es_not_approved");
    {
        std::lock_guard lock(protections.cacheLock);
        protections.cachedESPermissionGranted = true;
    }
    expect(false, "es_not_running");
    writeFile(SystemProtections::esHeartbeatPath(), "1");
    setModified(SystemProtections::esHeartbeatPath(), clock.now());
    expect(true, "ready");
}

TEST(SystemProtections, InactiveOnlyAfterTwoMinutesNotReady) {
    testing::TempRoot root;
    testing::FakeClock clock;
    SystemProtections protections(clock);
    // Initializing never counts as inactive.
    auto s = protections.protectionInactiveState();
    EXPECT_FALSE(s.inactive);
    EXPECT_EQ(s.reason, "initializing");
    {
        std::lock_guard lock(protections.cacheLock);
        protections.hasRefreshedAtLeastOnce = true;
    }
    s = protections.protectionInactiveState();  // first seen inactive now
    EXPECT_FALSE(s.inactive);
    EXPECT_EQ(s.reason, "filter_not_active");
    clock.advance(std::chrono::seconds(119));
    EXPECT_FALSE(protections.protectionInactiveState().inactive);
    clock.advance(std::chrono::seconds(1));
    s = protections.protectionInactiveState();
    EXPECT_TRUE(s.inactive);
    EXPECT_EQ(s.reason, "filter_not_active");
}

}  // namespace
}  // namespace mirelane
