#include "Execwarden/screentime/ScreenTimeReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "Execwarden/OpenTabsFixtures.h"
#include "MirelaneApple/activity/ScreenTimeSnapshot.h"
#include "MirelanePlatform/base/HomeFolder.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimUserDirectory.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane::execwarden {
namespace {

using nlohmann::json;
using testing::addUser;
using testing::makeDatabase;

// 2026-12-13 14:45:00 UTC; the tests run with TZ=UTC.
constexpr std::int64_t kNow = 1'797'173'100;
constexpr std::int64_t kMidnight = 1'797'120'000;  // 2026-12-13 00:00:00 UTC
constexpr std::int64_t k2001 = 978'307'200;

struct Interval {
    std::string bundle;
    std::int64_t start;  // seconds since 1970
    std::int64_t end;
    std::string stream = "/app/usage";
};

// A knowledgeC.db of our own making under the home.
void makeKnowledge(const std::filesystem::path& home, const std::vector<Interval>& rows,
                   const std::string& table = "CREATE TABLE ZOBJECT (Z_PK INTEGER PRIMARY KEY, ZSTREAMNAME TEXT, "
                                              "ZVALUESTRING TEXT, ZSTARTDATE REAL, ZENDDATE REAL);") {
    std::string sql = table;
    for (const auto& r : rows)
        sql += "INSERT INTO ZOBJECT (ZSTREAMNAME, ZVALUESTRING, ZSTARTDATE, ZENDDATE) VALUES ('" + r.stream + "', " +
               (r.bundle.empty() ? std::string("NULL") : "'" + r.bundle + "'") + ", " +
               std::to_string(r.start - k2001) + ", " + std::to_string(r.end - k2001) + ");";
    makeDatabase(home / ScreenTimeReader::kDatabase, sql);
}

class ScreenTimeReaderTest : public ::testing::Test {
protected:
    ScreenTimeReaderTest() {
        LocalCalendar::resetTimeZone();
        root.makeSystemFolders();
        clock.set(fromUnixSeconds(static_cast<double>(kNow)));
    }
    ~ScreenTimeReaderTest() override { LocalCalendar::resetTimeZone(); }

    std::shared_ptr<ScreenTimeReader> reader() { return ScreenTimeReader::make({.users = users, .clock = clock}); }
    std::vector<std::string> copiesLeft() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(ScreenTimeReader::snapshotFolder(), ec))
            out.push_back(e.path().filename());
        return out;
    }

    mirelane::testing::ScopedTimeZone tz{"UTC"};
    mirelane::testing::TempRoot root;
    mirelane::testing::FakeClock clock;
    SimUserDirectory users;
};

TEST_F(ScreenTimeReaderTest, TodaysForegroundMinutesPerAppFromTheDatabaseCopy) {
    const auto kid = addUser("kid", 501);
    std::filesystem::create_directories(kid / "Library");
    makeKnowledge(kid, {
                           {"com.example.Short", kMidnight + 3600, kMidnight + 3600 + 59},     // 59 s: absent
                           {"com.example.Two", kMidnight + 7200, kMidnight + 7200 + 119},       // 119 s: 1
                           {"com.example.Night", kMidnight - 1800, kMidnight + 1800},           // 30 of today
                           {"com.example.Split", kMidnight + 100, kMidnight + 160},             // 60 s
                           {"com.example.Split", kMidnight + 200, kMidnight + 260},             // + 60 s: 2
                           {"com.example.Yesterday", kMidnight - 7200, kMidnight - 3600},       // not today
                           {"com.example.Tomorrow", kMidnight + 86400, kMidnight + 86400 + 600},  // not today
                           {"com.example.Other", kMidnight + 10, kMidnight + 9999, "/app/inFocus"},
                           {"", kMidnight + 10, kMidnight + 9999},  // no bundle id
                       });
    const auto snapshot = reader()->collect();
    EXPECT_EQ(snapshot.snapshotAt, kNow);
    EXPECT_EQ(snapshot.day, "2026-12-13");
    EXPECT_FALSE(snapshot.fdaBlocked);
    EXPECT_TRUE(snapshot.schemaOK);
    ASSERT_EQ(snapshot.users.count("kid"), 1u);
    const auto& usage = snapshot.users.at("kid");
    EXPECT_EQ(usage.appMinutes,
              (std::map<std::string, std::int64_t>{{"com.example.Night", 30}, {"com.example.Split", 2},
                                                   {"com.example.Two", 1}}));
    EXPECT_EQ(usage.totalMinutes, 33);
    EXPECT_TRUE(copiesLeft().empty()) << "the copies are removed after the query";
}

TEST_F(ScreenTimeReaderTest, UsersAndFlagsAsTheScanFindsThem) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool fdaBlocked;
        bool schemaOK;
        std::vector<std::string> users;
    };
    const std::vector<Case> cases = {
        {"no user at all", [] {}, false, true, {}},
        {"system accounts and users without a home are never read",
         [] {
             const auto daemon = addUser("_daemon", 600);
             const auto low = addUser("service", 499);
             addUser("ghost", 503, false);
             for (const auto& h : {daemon, low}) {
                 std::filesystem::create_directories(h / "Library");
                 makeKnowledge(h, {{"com.example.App", kMidnight, kMidnight + 600}});
             }
         },
         false, true, {}},
        {"a user whose apps all stayed under a minute is absent",
         [] {
             const auto kid = addUser("kid", 501);
             std::filesystem::create_directories(kid / "Library");
             makeKnowledge(kid, {{"com.example.App", kMidnight, kMidnight + 59}});
         },
         false, true, {}},
        {"a database without ZENDDATE does not match the schema",
         [] {
             const auto kid = addUser("kid", 501);
             const auto ada = addUser("ada", 502);
             std::filesystem::create_directories(kid / "Library");
             makeKnowledge(kid, {},
                           "CREATE TABLE ZOBJECT (Z_PK INTEGER PRIMARY KEY, ZSTREAMNAME TEXT, ZVALUESTRING TEXT, "
                           "ZSTARTDATE REAL);");
             makeKnowledge(ada, {{"com.example.App", kMidnight, kMidnight + 600}});
         },
         false, false, {"ada"}},
        {"no Library folder can be listed: access is blocked",
         [] {
             addUser("kid", 501);
             addUser("ada", 502);
         },
         true, true, {}},
        {"a file that is not a database leaves its user out",
         [] {
             const auto kid = addUser("kid", 501);
             std::filesystem::create_directories(kid / "Library");
             mirelane::testing::overwriteFile(kid / ScreenTimeReader::kDatabase, "not a database at all");
         },
         false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine of the case's own: no account, no home.
        std::filesystem::remove_all(Paths::under("/Users"));
        std::filesystem::remove(Paths::under("/etc/passwd"));
        c.setup();
        const auto snapshot = reader()->collect();
        EXPECT_EQ(snapshot.fdaBlocked, c.fdaBlocked);
        EXPECT_EQ(snapshot.schemaOK, c.schemaOK);
        std::vector<std::string> names;
        for (const auto& [name, usage] : snapshot.users) names.push_back(name);
        EXPECT_EQ(names, c.users);
        EXPECT_TRUE(copiesLeft().empty());
    }
}

TEST_F(ScreenTimeReaderTest, TheFileHoldsEveryKeySortedWithMode0644) {
    const auto kid = addUser("kid", 501);
    std::filesystem::create_directories(kid / "Library");
    makeKnowledge(kid, {{"com.example.B", kMidnight, kMidnight + 600}, {"com.example.A", kMidnight, kMidnight + 120}});
    reader()->scan();
    const auto path = Paths::appSupport() / "screen_time_knowledgec.json";
    const std::string text = mirelane::testing::fileContents(path);
    EXPECT_EQ(text, R"({"day":"2026-12-13","fda_blocked":false,"schema_ok":true,"snapshot_at":)" +
                        std::to_string(kNow) +
                        R"(,"users":{"kid":{"app_minutes":{"com.example.A":2,"com.example.B":10},"total_minutes":12}}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Without users the file is still written, with no users.
    std::filesystem::remove_all(Paths::under("/Users"));
    std::filesystem::remove(Paths::under("/etc/passwd"));
    reader()->scan();
    const json written = json::parse(mirelane::testing::fileContents(ScreenTimeSnapshot::path()));
    EXPECT_EQ(written["users"], json::object());
    EXPECT_EQ(written["fda_blocked"], false);
    EXPECT_EQ(written["schema_ok"], true);
}

TEST_F(ScreenTimeReaderTest, StartEmptiesTheCopyFolder) {
    const auto folder = ScreenTimeReader::snapshotFolder();
    std::filesystem::create_directories(folder / "stale-dir");
    mirelane::testing::overwriteFile(folder / "ABC.db", "left over");
    auto r = reader();
    r->start();
    EXPECT_TRUE(copiesLeft().empty());
}

}  // namespace
}  // namespace mirelane::execwarden
