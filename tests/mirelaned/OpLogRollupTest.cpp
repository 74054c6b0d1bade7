#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/core/OpLogRollup.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

using namespace mirelane;
using mirelane::testing::FakeClock;
using mirelane::testing::TempRoot;
using nlohmann::json;

namespace {

const Date kT0 = fromUnixSeconds(1'781'069'280);  // 2026-06-10T05:28:00Z

void writeState(const char* name, const std::optional<json>& content) {
    const auto p = Paths::appSupport() / name;
    if (!content) {
        std::filesystem::remove(p);
        return;
    }
    ASSERT_TRUE(files::writeFileAtomically(p, content->is_string() ? content->get<std::string>() : content->dump(), 0644));
}

void addEvents(const std::vector<std::pair<std::string, std::string>>& catKind) {
    for (const auto& [cat, kind] : catKind) {
        MirelaneEvent e;
        e.t = 1'781'069'280;
        e.cat = cat;
        e.kind = kind;
        e.target = "example.org";
        MirelaneEventLog::append(e);
    }
}

class OpLogRollupTest : public ::testing::Test {
protected:
    void SetUp() override { root.makeSystemFolders(); }

    std::vector<json> drained() {
        std::vector<json> out;
        for (const auto& line : oplog.drainAll()) out.push_back(json::parse(line));
        return out;
    }

    TempRoot root;
    FakeClock clock{kT0};
    OpLog oplog{clock};
    DaemonHealth health{clock};
    OpLogRollup::Flags flags;
    OpLogRollup rollup{oplog, [this] { return flags; }, health};
};

}  // namespace

TEST_F(OpLogRollupTest, FirstTickTakesBaselinesAndWritesDaemonStart) {
    writeState("filter-state.json", json{{"flowsTotal", 1000}, {"blocksTotal", 7}});
    addEvents({{"filter", "block"}});
    clock.advance(std::chrono::milliseconds(61'500));
    rollup.tick(60);
    auto entries = drained();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (json{{"t", "2026-06-10T05:29:01Z"},
                                {"kind", "daemon_start"},
                                {"build", OpLogRollup::buildText()},
                                {"os", OpLogRollup::osVersionText()},
                                {"uptime_s", 61}}));
    EXPECT_EQ(OpLogRollup::buildText(), std::string(build::kVersion) + "/" + build::kBuildNumber);

    rollup.tick(60);
    entries = drained();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["kind"], "counters");
    EXPECT_EQ(entries[0]["filter"]["flows"], 0) << "growth is measured from the first tick's totals";
    EXPECT_EQ(entries[0]["events"], json::object()) << "events before the first tick are never counted";
}

TEST_F(OpLogRollupTest, CountersEntryHasItsKeysSortedAtEveryLevel) {
    rollup.tick(60);
    (void)oplog.drainAll();
    writeState("filter-state.json", json{{"flowsTotal", 12}, {"blocksTotal", 3}, {"sniSniffsAttempted", 2}});
    writeState("es-state.json", json{{"authExecTotal", 40}, {"blocksTotal", 1}});
    addEvents({{"filter", "block"}, {"safesearch", "block"}, {"filter", "block"}, {"filter", "allow"}, {"filter", "block"}});
    flags = {.competition = true, .filterDisarmed = false, .esDisarmed = true, .dnsDisarmed = false, .chromePrefsDisarmed = true};
    rollup.tick(60);
    auto lines = oplog.drainAll();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              R"({"build":")" + OpLogRollup::buildText() + R"(","competition":true,)"
              R"("disarm":{"chrome_prefs":true,"dns":false,"es":true,"filter":false},)"
              R"("events":{"filter":3,"safesearch":1},)"
              R"("filter":{"blocks":3,"flows":12,"sni_attempts":2,"sni_resolved":0},)"
              R"("kind":"counters","se":{"auth_exec":40,"blocks":1},"t":"2026-06-10T05:28:00Z","window_s":60})");
}

TEST_F(OpLogRollupTest, GrowthNeverGoesNegativeAndFollowsTheNewBaseline) {
    struct Step {
        std::optional<json> filterState;  // nothing: the file is gone
        std::int64_t flowsGrowth;
    };
    const std::vector<Step> steps = {
        {json{{"flowsTotal", 1000}}, 0},            // first tick: baseline only
        {json{{"flowsTotal", 1100}}, 100},
        {json{{"flowsTotal", 40}}, 0},              // extension restarted
        {json{{"flowsTotal", 100}}, 60},            // growth from 40
        {std::nullopt, 0},                          // file gone: reads 0, baseline 0
        {json{{"flowsTotal", 5000}}, 5000},
        {json("not json"), 0},
        {json{{"flowsTotal", "12"}}, 0},            // not an integer: 0
        {json{{"flowsTotal", 30.0}}, 30},
        {json{{"flowsTotal", 30.5}}, 0},
        {json::array({1}), 0},
        {json{{"flowsTotal", std::numeric_limits<std::int64_t>::max()}}, std::numeric_limits<std::int64_t>::max()},
        {json{{"flowsTotal", std::numeric_limits<std::int64_t>::min()}}, 0},
        {json{{"flowsTotal", std::numeric_limits<std::int64_t>::max()}}, std::numeric_limits<std::int64_t>::max()},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        writeState("filter-state.json", steps[i].filterState);
        rollup.tick(60);
        auto entries = drained();
        ASSERT_EQ(entries.size(), 1u);
        if (i == 0) {
            EXPECT_EQ(entries[0]["kind"], "daemon_start");
            continue;
        }
        EXPECT_EQ(entries[0]["filter"]["flows"], steps[i].flowsGrowth) << "step " << i;
    }
}

TEST_F(OpLogRollupTest, RestartingTheTimerKeepsTheBaselines) {
    writeState("es-state.json", json{{"authExecTotal", 10}});
    rollup.tick(60);
    rollup.start(3600);
    rollup.start(3600);
    writeState("es-state.json", json{{"authExecTotal", 15}});
    rollup.tick(60);
    auto entries = drained();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["kind"], "counters");
    EXPECT_EQ(entries[1]["se"]["auth_exec"], 5);
}
