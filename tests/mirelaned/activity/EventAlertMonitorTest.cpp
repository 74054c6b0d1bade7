// The block-event monitor over the real event log under a temporary root,
// with helper processes (this test binary started again) as the log's writers.
#include "mirelaned/activity/EventAlertMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "mirelaned/channel/ChannelTestSupport.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHelperVariable = "MIRELANE_EVENT_ALERT_TEST_HELPER";
constexpr std::int64_t kNow = 1'781'000'000;
constexpr std::int64_t kLongAgo = kNow - 86'400;

// A ~2 KiB old event that is not a block, or (every `blockEvery`th) an old
// block, with the target "<prefix>-<i>.example".
MirelaneEvent filler(const std::string& prefix, int i, int blockEvery) {
    const bool block = blockEvery > 0 && i % blockEvery == 0;
    return MirelaneEvent{kLongAgo, "test", block ? "block" : "allow", prefix + "-" + std::to_string(i) + ".example",
                         std::nullopt, std::string(2000, 'd'), std::nullopt};
}

// The helper side: {"filler": n, "lines": [...]} appends n filler events
// (every fiftieth an old block), then
// each line: an event line through the event log's own append (which trims
// the log first when it is past its limit), anything else as raw bytes, the
// way a damaged writer would leave them; with {"flood": line, "floodAfter":
// n}, each line is followed by n appends of the flood line.
void runHelper(const std::string& jobText) {
    const auto job = json::parse(jobText, nullptr, false);
    if (job.is_discarded()) std::_Exit(2);
    const int fillers = job.value("filler", 0);
    for (int i = 0; i < fillers; ++i) MirelaneEventLog::append(filler("filler", i, 50));
    const auto flood = MirelaneEvent::decodeLine(job.value("flood", std::string()));
    const int floodAfter = job.value("floodAfter", 0);
    for (const auto& line : job.value("lines", json::array())) {
        const std::string text = line.get<std::string>();
        if (auto event = MirelaneEvent::decodeLine(text)) {
            MirelaneEventLog::append(*event);
        } else if (!files::appendRecord(MirelaneEventLog::path(), text, 0600)) {
            std::_Exit(3);
        }
        for (int i = 0; flood && i < floodAfter; ++i) MirelaneEventLog::append(*flood);
    }
}

const bool kIsHelper = [] {
    if (const char* job = std::getenv(kHelperVariable)) {
        runHelper(job);
        // The trims its appends asked for end before it does.
        std::_Exit(MirelaneEventLog::waitForTrims() ? 0 : 4);
    }
    return false;
}();

std::string line(const MirelaneEvent& e) { return *MirelaneEventLog::encodeLine(e); }
std::string lineWithoutEnd(const MirelaneEvent& e) {
    std::string text = line(e);
    text.pop_back();
    return text;
}

MirelaneEvent block(std::int64_t t, std::string target) {
    return MirelaneEvent{t, "dns", "block", std::move(target), std::nullopt, std::nullopt, std::nullopt};
}

class EventAlertMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { root.makeSystemFolders(); }

    // Runs one helper per job at the same time and waits for all of them.
    void runHelpers(const std::vector<json>& jobs) {
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::thread> threads;
        std::vector<SysResult<ProcessResult>> results(jobs.size(), std::unexpected(SysError{}));
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            threads.emplace_back([&, i] {
                ProcessRequest request;
                request.argv = {self};
                request.timeout = 60s;
                request.environment = {{kHelperVariable, jobs[i].dump()},
                                       {"MIRELANE_ROOT", Paths::root().string()}};
                results[i] = ProcessRunner::shared().run(request);
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& r : results) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(r->succeeded()) << r->exitStatus << r->standardError;
        }
    }

    // Writes history straight into the log: `bytes` of filler lines, every
    // tenth an old block event.
    void writeHistory(std::size_t bytes) {
        std::string history;
        for (int i = 0; history.size() < bytes; ++i) history += line(filler("history", i, 10));
        testing::overwriteFile(MirelaneEventLog::path(), history);
    }

    void listen(EventAlertMonitor& monitor) {
        monitor.onBlockEvent = [this](const MirelaneEvent& e) {
            std::lock_guard lock(mutex);
            delivered.push_back(e);
        };
    }
    // What was delivered since the last call, as log lines (every field, readable in a failure).
    std::vector<std::string> takeDelivered() {
        std::lock_guard lock(mutex);
        return asLines(std::exchange(delivered, {}));
    }
    static std::vector<std::string> asLines(const std::vector<MirelaneEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(lineWithoutEnd(e));
        return out;
    }
    std::vector<std::string> logLines() const { return syslog.lines("event-alert", LogLevel::info); }
    static std::uint64_t logSize() { return files::fileSize(MirelaneEventLog::path()).value_or(0); }

    testing::TempRoot root;
    testing::FakeClock clock{fromUnixSeconds(kNow)};
    testing::SystemLogCapture syslog;
    std::mutex mutex;
    std::vector<MirelaneEvent> delivered;
};

TEST_F(EventAlertMonitorTest, NewBlockEventsFromOtherProcessesArriveInFileOrder) {
    writeHistory(20'000);
    const auto historySize = logSize();
    EventAlertMonitor monitor(clock);
    listen(monitor);
    monitor.start(1h);  // polled by hand below
    EXPECT_EQ(monitor.lastOffset(), historySize);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"EventAlertMonitor started at offset " + std::to_string(historySize)});

    const MirelaneEvent same = block(kNow, "games.example");
    MirelaneEvent drop = same;
    drop.kind = "drop";
    MirelaneEvent capital = same;
    capital.kind = "Block";
    MirelaneEvent extra = same;
    extra.kind = "block ";
    MirelaneEvent noTarget = block(kNow, "");
    noTarget.target.reset();
    noTarget.cat = "exec";
    noTarget.app = "/Applications/Game.app";
    noTarget.categories = {"gaming"};
    runHelpers({json{{"lines", {line(same), line(drop), line(same)}}},
                json{{"lines", {line(capital), line(noTarget), "{not json at all\n", line(extra)}}}});
    monitor.poll();

    // Exactly the block events, in the order the two writers got them into the file.
    std::vector<MirelaneEvent> expected;
    const auto appended = testing::fileContents(MirelaneEventLog::path()).substr(historySize);
    for (std::size_t at = 0; at < appended.size();) {
        const auto end = appended.find('\n', at);
        if (auto e = MirelaneEvent::decodeLine(appended.substr(at, end - at)); e && e->kind == "block") {
            expected.push_back(*e);
        }
        at = end + 1;
    }
    const auto got = takeDelivered();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got, asLines(expected));
    EXPECT_EQ(std::count(got.begin(), got.end(), lineWithoutEnd(same)), 2);
    EXPECT_EQ(std::count(got.begin(), got.end(), lineWithoutEnd(noTarget)), 1);  // every field as written
    EXPECT_EQ(monitor.lastOffset(), logSize());
    const auto logged = logLines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "block event: cat=dns target=games.example"), 2);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "block event: cat=exec target=?"), 1);
    EXPECT_EQ(logged.size(), 4u);

    monitor.poll();
    EXPECT_TRUE(takeDelivered().empty());
}

TEST_F(EventAlertMonitorTest, UndecodableBytesAreConsumedAndAnUnfinishedLineWaits) {
    testing::overwriteFile(MirelaneEventLog::path(), line(block(kNow - 5, "old.example")));
    EventAlertMonitor monitor(clock);
    listen(monitor);
    monitor.start(1h);

    files::appendRecord(MirelaneEventLog::path(), "\x01\x02 damaged {\n", 0600);
    monitor.poll();
    EXPECT_TRUE(takeDelivered().empty());
    EXPECT_EQ(monitor.lastOffset(), logSize());

    // A line without its line feed is not consumed until it is complete.
    const auto before = logSize();
    const std::string pending = lineWithoutEnd(block(kNow, "late.example"));
    files::appendRecord(MirelaneEventLog::path(), pending, 0600);
    monitor.poll();
    EXPECT_TRUE(takeDelivered().empty());
    EXPECT_EQ(monitor.lastOffset(), before);
    files::appendRecord(MirelaneEventLog::path(), "\n", 0600);
    monitor.poll();
    EXPECT_EQ(takeDelivered(), asLines({block(kNow, "late.example")}));
    EXPECT_EQ(monitor.lastOffset(), logSize());
}

TEST_F(EventAlertMonitorTest, WithoutACallbackBlockEventsAreStillLoggedAndConsumed) {
    EventAlertMonitor monitor(clock);
    monitor.start(1h);
    EXPECT_EQ(monitor.lastOffset(), 0u);  // no log yet
    runHelpers({json{{"lines", {line(block(kNow, "a.example")), line(block(kNow, "b.example"))}}}});
    monitor.poll();
    EXPECT_EQ(monitor.lastOffset(), logSize());
    EXPECT_EQ(logLines(), (std::vector<std::string>{"EventAlertMonitor started at offset 0",
                                                 "block event: cat=dns target=a.example",
                                                 "block event: cat=dns target=b.example"}));
}

TEST_F(EventAlertMonitorTest, TheTimerDeliversAnEventAppendedAfterTheStart) {
    testing::overwriteFile(MirelaneEventLog::path(), "");
    EventAlertMonitor monitor(clock);
    std::atomic<int> calls{0};
    monitor.onBlockEvent = [&](const MirelaneEvent& e) {
        if (e.target == "soon.example") ++calls;
    };
    monitor.start(100ms);
    MirelaneEventLog::append(block(kNow, "soon.example"));
    for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(EventAlertMonitorTest, AWritersTrimDoesNotReplayTheKeptHistory) {
    writeHistory(2'200'000);  // past the 2 MiB limit: the next append trims
    const auto historySize = logSize();
    EventAlertMonitor monitor(clock);
    listen(monitor);
    monitor.start(1h);

    const MirelaneEvent fresh = block(kNow, "new.example");
    runHelpers({json{{"lines", {line(fresh)}}}});
    ASSERT_LT(logSize(), historySize);  // trimmed
    monitor.poll();
    EXPECT_EQ(takeDelivered(), asLines({fresh}));
    EXPECT_EQ(monitor.lastOffset(), logSize());

    // And it goes on from there.
    const MirelaneEvent next = block(kNow, "next.example");
    MirelaneEventLog::append(next);
    monitor.poll();
    EXPECT_EQ(takeDelivered(), asLines({next}));
}

TEST_F(EventAlertMonitorTest, ARewriteThatMovesTheOffsetResumesAfterTheLastLineConsumed) {
    writeHistory(50'000);
    EventAlertMonitor monitor(clock);
    listen(monitor);
    monitor.start(1h);
    const auto offset = monitor.lastOffset();

    // The log is rewritten without its first lines, and new lines follow: it
    // is longer than the offset again, but the bytes there are others.
    const std::vector<MirelaneEvent> fresh = {block(kNow, "one.example"), block(kNow, "two.example")};
    for (int i = 0; i < 20; ++i) MirelaneEventLog::append(filler("later", i, 0));
    for (const auto& e : fresh) MirelaneEventLog::append(e);
    MirelaneEventLog::filter([](const MirelaneEvent& e) {
        return e.target != "history-0.example" && e.target != "history-1.example";
    });
    ASSERT_GT(logSize(), offset);
    monitor.poll();
    EXPECT_EQ(takeDelivered(), asLines(fresh));
}

// Another user floods the log through the local API between two polls, far
// past the trim limit, while the system's own writers append blocks: the
// trims keep the monitor's last line and every block after it, so each is
// alerted once, in order, and the flood goes instead.
TEST_F(EventAlertMonitorTest, AFloodOfAnotherUsersEventsTrimsTheLogWithoutLosingAnUnreadBlock) {
    writeHistory(500'000);
    EventAlertMonitor monitor(clock);
    listen(monitor);
    monitor.start(1h);

    const std::vector<MirelaneEvent> blocks = {block(kNow - 20, "first.example"), block(kNow - 10, "second.example"),
                                               block(kNow - 400, "late-written.example")};
    MirelaneEvent flood{kNow, "web", "block", "flood.example", std::nullopt, std::string(2000, 'f'), std::nullopt};
    flood.via = "local";
    std::vector<std::string> lines;
    for (const auto& b : blocks) lines.push_back(line(b));
    runHelpers({json{{"lines", lines}, {"flood", line(flood)}, {"floodAfter", 600}}});
    const std::string log = testing::fileContents(MirelaneEventLog::path());
    ASSERT_NE(log.find("history-"), std::string::npos) << "the monitor's last line is kept";
    ASSERT_EQ(log.find("history-"), log.rfind("history-")) << "the trims should have cut the rest of the history";
    ASSERT_LE(log.size(), MirelaneEventLog::kRotationLimit + line(flood).size());

    monitor.poll();
    EXPECT_EQ(takeDelivered(), asLines(blocks));
    monitor.poll();
    EXPECT_TRUE(takeDelivered().empty());
}

TEST_F(EventAlertMonitorTest, WhenTheLastLineConsumedIsGoneOnlyRecentBlockEventsAreAlerted) {
    writeHistory(1'000'000);
    EventAlertMonitor monitor(clock);
    listen(monitor);
    monitor.start(1h);
    // Without its mark (lost, or a log rewritten by other means) the trims
    // know nothing of the monitor's place.
    ASSERT_TRUE(std::filesystem::exists(MirelaneEventLog::alertMarkPath()));
    std::filesystem::remove(MirelaneEventLog::alertMarkPath());

    // Enough appends after it that the writers' trims cut the monitor's last
    // line away, then block events from either side of the five-minute window.
    const std::vector<MirelaneEvent> recent = {block(kNow - 299, "recent.example"),
                                               block(kNow - 300, "edge.example"), block(kNow + 30, "ahead.example")};
    const MirelaneEvent old = block(kNow - 301, "old.example");
    runHelpers({json{{"filler", 1300},
                     {"lines", {line(recent[0]), line(old), line(recent[1]), line(recent[2])}}}});
    ASSERT_EQ(testing::fileContents(MirelaneEventLog::path()).find("history-"), std::string::npos)
        << "the writers' trims should have cut the whole history away";
    monitor.poll();
    EXPECT_EQ(takeDelivered(), asLines(recent));
    EXPECT_EQ(monitor.lastOffset(), logSize());

    MirelaneEventLog::append(old);  // after that, everything new is alerted again
    monitor.poll();
    EXPECT_EQ(takeDelivered(), asLines({old}));
}

}  // namespace
}  // namespace mirelane
