#include "mirelaned/screentime/ScreenTimeLoader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/activity/ScreenTimeSnapshot.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/OpLog.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;
using Result = ScreenTimeLoadResult;
using Minutes = ScreenTimeLoadResult::Minutes;

// 2026-12-13 14:45:00 UTC; TZ=UTC.
constexpr std::int64_t kNow = 1'797'173'100;

json snapshot(json users, std::int64_t at = kNow, const std::string& day = "2026-12-13", bool fda = false,
              bool schema = true) {
    return {{"snapshot_at", at}, {"day", day}, {"fda_blocked", fda}, {"schema_ok", schema}, {"users", users}};
}

json user(std::int64_t total, json apps) { return {{"total_minutes", total}, {"app_minutes", apps}}; }

class ScreenTimeLoaderTest : public ::testing::Test {
protected:
    ScreenTimeLoaderTest() {
        LocalCalendar::resetTimeZone();
        root.makeSystemFolders();
        clock.set(fromUnixSeconds(static_cast<double>(kNow)));
        opLog = std::make_unique<OpLog>(clock);
    }
    ~ScreenTimeLoaderTest() override { LocalCalendar::resetTimeZone(); }

    std::vector<std::string> diagLines() {
        std::vector<std::string> out;
        for (const auto& line : opLog->drainAll()) {
            const auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log") out.push_back(entry["msg"]);
        }
        return out;
    }

    testing::ScopedTimeZone tz{"UTC"};
    testing::TempRoot root;
    testing::FakeClock clock;
    std::unique_ptr<OpLog> opLog;
};

TEST_F(ScreenTimeLoaderTest, ChecksInOrderWithTheirLines) {
    const json kidApps = {{"com.example.Game", 12}};
    const json usable = snapshot({{"kid", user(12, kidApps)}, {"ada", user(40, {{"com.example.Editor", 40}})}});
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        double nowOffset;                  // seconds after kNow
        std::optional<std::string> kid;
        Result expected;
        std::optional<std::string> line;
    };
    const std::string tail = " — falling back to poll tracker";
    const std::vector<Case> cases = {
        {"the child's minutes", usable.dump(), 0, "kid", {Minutes{{{"com.example.Game", 12}}}}, std::nullopt},
        {"no file", std::nullopt, 0, "kid", {Result::FallBack{}},
         "screen-time: knowledgeC snapshot missing/unreadable" + tail},
        {"not JSON", "{", 0, "kid", {Result::FallBack{}}, "screen-time: knowledgeC snapshot missing/unreadable" + tail},
        {"a user without total_minutes",
         snapshot({{"kid", {{"app_minutes", kidApps}}}}).dump(), 0, "kid", {Result::FallBack{}},
         "screen-time: knowledgeC snapshot missing/unreadable" + tail},
        {"exactly 300 s old passes", usable.dump(), 300, "kid", {Minutes{{{"com.example.Game", 12}}}}, std::nullopt},
        {"300.5 s old is stale, shown as 300", usable.dump(), 300.5, "kid", {Result::FallBack{}},
         "screen-time: knowledgeC snapshot stale (300s)" + tail},
        {"a stamp in the future passes", usable.dump(), -3600, "kid", {Minutes{{{"com.example.Game", 12}}}},
         std::nullopt},
        {"stale and blocked: only the age is told",
         snapshot({{"kid", user(1, {{"a", 1}})}}, kNow - 1000, "2026-12-13", true).dump(), 0, "kid",
         {Result::FallBack{}}, "screen-time: knowledgeC snapshot stale (1000s)" + tail},
        {"access blocked", snapshot(json::object(), kNow, "2026-12-13", true).dump(), 0, "kid", {Result::FallBack{}},
         "screen-time: knowledgeC FDA-blocked" + tail},
        {"schema not recognised", snapshot(json::object(), kNow, "2026-12-13", false, false).dump(), 0, "kid",
         {Result::FallBack{}}, "screen-time: knowledgeC schema unrecognized on this macOS" + tail},
        {"yesterday's file, fresh", snapshot(json::object(), kNow, "2026-12-12").dump(), 0, "kid",
         {Result::FallBack{}}, "screen-time: knowledgeC snapshot day=2026-12-12 != today" + tail},
        {"the child absent from an empty list", snapshot(json::object()).dump(), 0, "kid", {Result::KidAbsent{}},
         std::nullopt},
        {"names differ in case", usable.dump(), 0, "Kid", {Result::KidAbsent{}}, std::nullopt},
        {"the child with no apps", snapshot({{"kid", user(0, json::object())}}).dump(), 0, "kid", {Minutes{}},
         std::nullopt},
        {"no child name: the top user", usable.dump(), 0, std::nullopt, {Minutes{{{"com.example.Editor", 40}}}},
         std::nullopt},
        {"an empty child name: the first of two top users",
         snapshot({{"b", user(90, {{"b.app", 90}})}, {"a", user(40, {{"a.app", 40}})}, {"c", user(90, {{"c.app", 90}})}})
             .dump(),
         0, "", {Minutes{{{"b.app", 90}}}}, std::nullopt},
        {"no child name and no users", snapshot(json::object()).dump(), 0, std::nullopt, {Result::FallBack{}},
         "screen-time: knowledgeC snapshot has no users" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ScreenTimeSnapshot::path());
        if (c.file) testing::overwriteFile(ScreenTimeSnapshot::path(), *c.file);
        clock.set(fromUnixSeconds(static_cast<double>(kNow) + c.nowOffset));
        EXPECT_EQ(ScreenTimeLoader::load(c.kid, clock, *opLog), c.expected);
        const auto lines = diagLines();
        if (c.line) {
            EXPECT_EQ(lines, std::vector<std::string>{*c.line});
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

}  // namespace
}  // namespace mirelane
