#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/base/Files.h"
#include "MirelaneSharedCore/FileLog.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/OpLog.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

using namespace mirelane;
using mirelane::testing::FakeClock;
using mirelane::testing::TempRoot;
using nlohmann::json;

namespace {

// 2026-06-10T05:28:00Z
const Date kT0 = fromUnixSeconds(1'781'069'280);

std::string entry(int i) { return R"({"i":)" + std::to_string(i) + R"(,"kind":"x","t":"2026-06-10T05:28:00Z"})"; }

std::vector<std::string> entries(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(entry(i));
    return out;
}

std::string snapshotOf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string readOr(const std::filesystem::path& p, std::string fallback = "<missing>") {
    auto r = files::readFile(p);
    return r ? *r : fallback;
}

struct LogCapture {
    explicit LogCapture(std::function<void(const SystemLogRecord&)> also = {}) : also(std::move(also)) {
        SystemLog::setSinkForTesting([this](const SystemLogRecord& r) {
            {
                std::lock_guard lock(mutex);
                records.push_back(r);
            }
            if (this->also) this->also(r);
        });
    }
    ~LogCapture() { SystemLog::setSinkForTesting({}); }
    std::vector<SystemLogRecord> all() {
        std::lock_guard lock(mutex);
        return records;
    }
    std::function<void(const SystemLogRecord&)> also;
    std::mutex mutex;
    std::vector<SystemLogRecord> records;
};

void seedSnapshot(const std::vector<std::string>& lines) {
    std::filesystem::create_directories(Paths::dbDir());
    ASSERT_TRUE(files::writeFileAtomically(OpLog::snapshotPath(), snapshotOf(lines), 0600));
}

class OpLogTest : public ::testing::Test {
protected:
    TempRoot root;
    FakeClock clock{kT0};
};

}  // namespace

TEST_F(OpLogTest, EntriesAreCompactSortedAndStampedWithTheClock) {
    OpLog oplog(clock);
    struct Case {
        std::string kind;
        json fields;
        std::optional<std::string> encoded;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"daemon_start", json::object(), R"({"kind":"daemon_start","t":"2026-06-10T05:28:00Z"})"},
        {"dropped", nullptr, R"({"kind":"dropped","t":"2026-06-10T05:28:00Z"})"},
        {"counters", json{{"z", 1}, {"a", json{{"y", true}, {"b", nullptr}}}, {"m", json::array({2, "x"})}},
         R"({"a":{"b":null,"y":true},"kind":"counters","m":[2,"x"],"t":"2026-06-10T05:28:00Z","z":1})"},
        {"x", json{{"t", "earlier"}, {"kind", "other"}}, R"({"kind":"other","t":"earlier"})"},
        {"x", json{{"ratio", 0.5}, {"n", -3}}, R"({"kind":"x","n":-3,"ratio":0.5,"t":"2026-06-10T05:28:00Z"})"},
        {"x", json{{"bad", inf}}, std::nullopt},
        {"x", json{{"deep", json::array({json{{"nan", std::nan("")}}})}}, std::nullopt},
        {"x", json::array({1, 2}), std::nullopt},
        {"x", json("text"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(oplog.encodeEntry(c.kind, c.fields, false), c.encoded) << c.fields.dump();

    clock.advance(std::chrono::milliseconds(61'999));
    EXPECT_EQ(oplog.encodeEntry("k", json::object(), false), R"({"kind":"k","t":"2026-06-10T05:29:01Z"})")
        << "whole seconds, truncated";
}

TEST_F(OpLogTest, ScrubbingReplacesPersonalDetailsInEveryTextValue) {
    OpLog oplog(clock);
    const json fields{{"msg", "mail anna@example.org from /Users/anna/x"},
                      {"nested", json{{"list", json::array({"bob@example.org", 7})}}},
                      {"n", 3}};
    auto scrubbed = json::parse(*oplog.encodeEntry("diag_log", fields, true));
    EXPECT_EQ(scrubbed["msg"], "mail <email> from /Users/<kid>/x");
    EXPECT_EQ(scrubbed["nested"]["list"], json::array({"<email>", 7}));
    EXPECT_EQ(scrubbed["n"], 3);
    EXPECT_EQ(scrubbed["kind"], "diag_log");

    auto kept = json::parse(*oplog.encodeEntry("mdm_conflict_detected", fields, false));
    EXPECT_EQ(kept["msg"], fields["msg"]);

    diagLog(oplog, "user anna@example.org");
    auto drained = oplog.drainAll();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0], R"({"kind":"diag_log","msg":"user <email>","t":"2026-06-10T05:28:00Z"})");
}

TEST_F(OpLogTest, CapKeepsTheNewest256AndCountsWhatItDrops) {
    struct Case {
        int restored;  // entries 0.. already pending from the snapshot
        int appends;   // entries restored.. appended
        std::int64_t dropped;
    };
    const std::vector<Case> cases = {{0, 1, 0}, {0, 5, 0}, {250, 6, 0}, {250, 7, 1}, {256, 1, 1}, {256, 44, 44}};
    for (const auto& c : cases) {
        TempRoot caseRoot;
        seedSnapshot(entries(0, c.restored));
        OpLog oplog(clock);
        const int total = c.restored + c.appends;
        for (int i = c.restored; i < total; ++i) oplog.append(entry(i));
        const auto expected = entries(total - std::min(total, int(OpLog::kMaxEntries)), total);
        const std::string label = std::to_string(c.restored) + "+" + std::to_string(c.appends);
        // The snapshot gives back exactly the queue (whatever it still holds
        // of dropped entries before it).
        EXPECT_EQ(OpLog(clock).drainAll(), expected) << label;
        EXPECT_EQ(oplog.takeDroppedCount(), c.dropped) << label;
        EXPECT_EQ(oplog.takeDroppedCount(), 0) << "taking the count resets it";
        EXPECT_EQ(oplog.drainAll(), expected) << label;
        EXPECT_EQ(oplog.size(), 0u);
    }
}

TEST_F(OpLogTest, RequeuePutsLinesInFrontAndDropsTheNewestOverTheCap) {
    struct Case {
        int queued;    // entries 1000.. already in the queue
        int requeued;  // entries 0.. put back
        std::int64_t dropped;
    };
    const std::vector<Case> cases = {{0, 3, 0}, {5, 3, 0}, {250, 6, 0}, {250, 10, 4}, {256, 256, 256}, {0, 300, 44}};
    for (const auto& c : cases) {
        TempRoot caseRoot;
        seedSnapshot(entries(1000, 1000 + c.queued));
        OpLog oplog(clock);
        oplog.requeueAtFront(entries(0, c.requeued));

        std::vector<std::string> expected = entries(0, c.requeued);
        auto later = entries(1000, 1000 + c.queued);
        expected.insert(expected.end(), later.begin(), later.end());
        expected.resize(std::min<std::size_t>(expected.size(), OpLog::kMaxEntries));

        const std::string label = std::to_string(c.queued) + "+" + std::to_string(c.requeued);
        EXPECT_EQ(readOr(OpLog::snapshotPath()), snapshotOf(expected)) << label;
        EXPECT_EQ(oplog.takeDroppedCount(), c.dropped) << label;
        EXPECT_EQ(oplog.drainAll(), expected) << label;
    }
}

// Another local program floods the queue between two uploads: its entries
// stay within their share, so none of the daemon's own is pushed out, and a
// failed upload that puts everything back keeps who wrote what.
TEST_F(OpLogTest, ALocalFloodKeepsToItsShareAndNeverPushesTheDaemonsEntriesOut) {
    OpLog oplog(clock);
    std::string filler;
    while (filler.size() < 2000) filler += "flood text ";
    std::vector<std::string> own;
    for (int i = 0; i < 1000; ++i) {
        oplog.logLocal("diag_log", json{{"msg", "flood " + std::to_string(i) + " " + filler}});
        // Spread over minutes, within the budget of the kind: the share alone
        // decides here.
        if (i % OpLog::kMirrorLinesPerKind == OpLog::kMirrorLinesPerKind - 1) clock.advance(std::chrono::minutes(1));
        if (i % 10 == 0) {
            own.push_back("own " + std::to_string(i));
            oplog.log("diag_log", json{{"msg", own.back()}});
        }
    }
    EXPECT_EQ(oplog.localEntries(), OpLog::kMaxLocalEntries);
    const std::int64_t dropped = oplog.takeDroppedCount();
    EXPECT_EQ(dropped, 1000 - static_cast<std::int64_t>(oplog.localEntries())) << "only local entries were dropped";

    auto drained = oplog.drainAll();
    auto messages = [](const std::vector<std::string>& lines, std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            const auto msg = json::parse(line).value("msg", "");
            if (msg.starts_with(prefix)) out.push_back(msg);
        }
        return out;
    };
    EXPECT_EQ(messages(drained, "own "), own);
    const std::size_t local = messages(drained, "flood ").size();
    EXPECT_GT(local, 0u);

    // The upload fails: everything goes back, the local entries still local,
    // so the flood that goes on finds their share as full as it was.
    oplog.requeueAtFront(drained);
    EXPECT_EQ(oplog.localEntries(), local);
    for (int i = 0; i < 100; ++i) oplog.logLocal("diag_log", json{{"msg", "more " + filler}});
    oplog.log("diag_log", json{{"msg", "own after"}});
    drained = oplog.drainAll();
    EXPECT_EQ(messages(drained, "more ").size(), 0u);
    auto ownAfter = own;
    ownAfter.push_back("own after");
    EXPECT_EQ(messages(drained, "own "), ownAfter);
    // Until uploaded the entries in flight still take the share; once
    // uploaded, it is free again.
    oplog.logLocal("diag_log", json{{"msg", "during the upload"}});
    EXPECT_EQ(oplog.localEntries(), local);
    oplog.acknowledgeDrained();
    oplog.logLocal("diag_log", json{{"msg", "next"}});
    EXPECT_EQ(oplog.localEntries(), 1u);

    // Large entries meet the share's bytes first: 16 KiB each (words the
    // scrubber leaves as they are), 256 KiB in all.
    std::filesystem::remove(OpLog::snapshotPath());  // a log of its own, with nothing restored
    OpLog large(clock);
    std::string words;
    while (words.size() < 16 * 1024) words += "lorem ipsum ";
    words.resize(16 * 1024);
    for (int i = 0; i < 100; ++i) large.logLocal("diag_log", json{{"msg", words}});
    EXPECT_EQ(large.localEntries(), OpLog::kMaxLocalBytes / (16 * 1024) - 1);
    EXPECT_LE(large.pendingBytes(), OpLog::kMaxLocalBytes);
}

// The local share holds across restarts: entries another local program sent
// are restored as its own, so restarts do not let its flood grow past the
// share. Such a program cannot set the members the log reserves (the time,
// the kind, the origin): its entries carry the log's own and their marker.
TEST_F(OpLogTest, TheLocalShareHoldsAcrossRestartsAndLocalEntriesCannotSetReservedMembers) {
    for (int restart = 0; restart < 4; ++restart) {
        OpLog oplog(clock);
        for (int i = 0; i < 200; ++i) oplog.logLocal("diag_log", json{{"msg", "flood " + std::to_string(i)}});
        oplog.log("diag_log", json{{"msg", "own " + std::to_string(restart)}});
        EXPECT_LE(oplog.localEntries(), OpLog::kMaxLocalEntries) << "restart " << restart;
    }
    OpLog restored(clock);
    EXPECT_EQ(restored.localEntries(), OpLog::kMaxLocalEntries);
    std::size_t local = 0;
    std::size_t own = 0;
    for (const auto& line : restored.drainAll()) {
        const auto entry = json::parse(line);
        if (entry.value("via", "") == "local") ++local;
        else if (entry.value("msg", "").starts_with("own ")) ++own;
    }
    EXPECT_EQ(local, OpLog::kMaxLocalEntries);
    EXPECT_EQ(own, 4u);
    restored.acknowledgeDrained();

    restored.logLocal("diag_log", json{{"kind", "rule_removed"}, {"t", "2020-01-01T00:00:00Z"}, {"via", "daemon"},
                                       {"msg", "forged"}});
    const auto drained = restored.drainAll();
    ASSERT_EQ(drained.size(), 1u);
    const auto forged = json::parse(drained[0]);
    EXPECT_EQ(forged.value("kind", ""), "diag_log");
    EXPECT_EQ(forged.value("t", ""), OpLog::iso8601(clock.now()));
    EXPECT_EQ(forged.value("via", ""), "local");
    EXPECT_EQ(forged.value("msg", ""), "forged");
}

TEST_F(OpLogTest, SnapshotIsRootOnlyAndDrainLeavesItUntilTheNextRewrite) {
    OpLog oplog(clock);
    oplog.append(entry(1));
    oplog.append(entry(2));
    struct stat st {};
    ASSERT_EQ(::stat(OpLog::snapshotPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(Paths::dbDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    EXPECT_EQ(oplog.drainAll(), entries(1, 3));
    EXPECT_EQ(readOr(OpLog::snapshotPath()), snapshotOf(entries(1, 3))) << "a drain does not rewrite the snapshot";
    // An entry logged while the drained ones are in flight: the file keeps
    // both, so a daemon stopped now would send them all next time.
    oplog.append(entry(3));
    EXPECT_EQ(readOr(OpLog::snapshotPath()), snapshotOf(entries(1, 4)));
    EXPECT_EQ(OpLog(clock).drainAll(), entries(1, 4));
    oplog.acknowledgeDrained();
    EXPECT_EQ(readOr(OpLog::snapshotPath()), snapshotOf(entries(3, 4)));
    (void)oplog.drainAll();
    oplog.acknowledgeDrained();
    EXPECT_EQ(readOr(OpLog::snapshotPath()), "");
}

TEST_F(OpLogTest, RestoresThePendingSnapshotUpToTheCap) {
    std::string many;
    for (int i = 0; i < 300; ++i) many += entry(i) + "\n";
    struct Case {
        std::optional<std::string> file;  // nothing: no snapshot file
        std::vector<std::string> restored;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"", {}},
        {"\n\n", {}},
        {"a\nb\n", {"a", "b"}},
        {"\na\n\n\nb", {"a", "b"}},
        {"not json\n{}\n", {"not json", "{}"}},
        // The file ends with the queue: the newest lines are the ones kept.
        {many, entries(44, 300)},
    };
    for (const auto& c : cases) {
        TempRoot caseRoot;
        if (c.file) {
            std::filesystem::create_directories(Paths::dbDir());
            ASSERT_TRUE(files::writeFileAtomically(OpLog::snapshotPath(), *c.file, 0600));
        }
        LogCapture logs;
        OpLog oplog(clock);
        EXPECT_EQ(oplog.takeDroppedCount(), 0) << "lines past the cap are not counted";
        if (c.file) {
            EXPECT_EQ(readOr(OpLog::snapshotPath()), *c.file) << "restoring does not rewrite the snapshot";
        }
        auto records = logs.all();
        if (c.restored.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, LogLevel::info);
            EXPECT_EQ(records[0].category, "oplog");
            EXPECT_EQ(records[0].message,
                      "OpLog: restored " + std::to_string(c.restored.size()) + " pending entries from snapshot");
        }
        EXPECT_EQ(oplog.drainAll(), c.restored);
    }
}

TEST_F(OpLogTest, QueueIsBoundedInBytesAndTheSnapshotIsAppendedTo) {
    OpLog oplog(clock);
    const std::string big(60 * 1024, 'x');
    for (int i = 0; i < 40; ++i) oplog.log("k", json{{"msg", big}, {"i", i}}, false);
    const std::size_t kept = oplog.size();
    EXPECT_LE(oplog.pendingBytes(), OpLog::kMaxQueueBytes);
    EXPECT_GE(kept, 16u);
    EXPECT_LT(kept, 18u);
    EXPECT_EQ(oplog.takeDroppedCount(), static_cast<std::int64_t>(40 - kept));
    auto size = files::fileSize(OpLog::snapshotPath());
    ASSERT_TRUE(size);
    // Its dead part is compacted away once large; what is pending is bounded.
    EXPECT_LE(*size, OpLog::kSnapshotDeadBytes + 2 * OpLog::kMaxQueueBytes);
    // The newest entries, in order; and a restart restores exactly them.
    const auto restored = OpLog(clock).drainAll();
    ASSERT_EQ(restored.size(), kept);
    EXPECT_EQ(json::parse(restored.back()).at("i"), 39);
    EXPECT_EQ(oplog.drainAll(), restored);
    oplog.acknowledgeDrained();

    // Entries are appended to the file, not rewritten with it (the rewrite
    // replaces the file); a rewrite comes only once the lines of entries
    // gone take kSnapshotDeadBytes (it came every 256 lines, each rewrite of
    // the whole queue: a flood wrote hundreds of megabytes).
    oplog.append(entry(0));  // after the upload: rewritten from the queue
    struct stat first {};
    ASSERT_EQ(::stat(OpLog::snapshotPath().c_str(), &first), 0);
    const std::string filler(2000, 'f');
    auto line = [&](int i) { return R"({"f":")" + filler + R"(","i":)" + std::to_string(i) + R"(,"kind":"x"})"; };
    const std::size_t perLine = line(1000).size() + 1;
    const int beforeRewrite = static_cast<int>((OpLog::kSnapshotDeadBytes + OpLog::kMaxEntries * perLine) / perLine) - 2;
    int i = 1;
    for (; i < beforeRewrite; ++i) oplog.append(line(i));
    struct stat later {};
    ASSERT_EQ(::stat(OpLog::snapshotPath().c_str(), &later), 0);
    EXPECT_EQ(later.st_ino, first.st_ino) << "rewritten with " << *files::fileSize(OpLog::snapshotPath()) << " bytes";
    EXPECT_EQ(later.st_mode & 07777, 0600u);
    for (; i < beforeRewrite + 10; ++i) oplog.append(line(i));
    ASSERT_EQ(::stat(OpLog::snapshotPath().c_str(), &later), 0);
    EXPECT_NE(later.st_ino, first.st_ino) << "compacted once its dead part is large";
    EXPECT_LE(*files::fileSize(OpLog::snapshotPath()), OpLog::kMaxEntries * perLine + 10 * perLine);
    std::vector<std::string> newest;
    for (int k = i - static_cast<int>(OpLog::kMaxEntries); k < i; ++k) newest.push_back(line(k));
    EXPECT_EQ(OpLog(clock).drainAll(), newest);
}

TEST_F(OpLogTest, MirrorLinesAreReadable) {
    struct Case {
        std::string entry;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {R"({"count":3,"kind":"dropped","t":"2026-06-10T05:28:00Z"})", "2026-06-10T05:28:00Z [dropped] count=3\n"},
        {R"({"kind":"daemon_start","t":"2026-06-10T05:28:00Z"})", "2026-06-10T05:28:00Z [daemon_start]\n"},
        {R"({"t":"T","kind":"k","s":"a b","b":false,"f":1.5,"n":null,"o":{"y":1,"x":[1,"a"]},"a":[]})",
         R"(T [k] a=[] b=false f=1.5 n=null o={"x":[1,"a"],"y":1} s=a b)"
         "\n"},
        {R"({"kind":"k"})", "2026-06-10T05:28:00Z [k]\n"},
        {R"({"t":5,"kind":7,"msg":"m"})", "2026-06-10T05:28:00Z [unknown] msg=m\n"},
        {R"({"t":"T","kind":"diag_log","msg":"one\n2026-01-01T00:00:00Z [forged] x=1\r\u0007"})",
         "T [diag_log] msg=one\\n2026-01-01T00:00:00Z [forged] x=1\\r\\x07\n"},
        {"[1,2]", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OpLog::humanReadableLine(c.entry, kT0), c.line) << c.entry;
}

// A local program chooses its fields' names: none of them may pass for the
// log's own "via" attribution (which comes first, right after the kind), and
// a name that is not a plain word is written quoted. Characters that some
// readers take for a line's end (U+0085, U+2028, U+2029) and those that turn
// the text's direction are written escaped, in names and values alike.
TEST_F(OpLogTest, FieldNamesCannotPassForTheAttributionAndLineBreaksAreEscaped) {
    struct Case {
        std::string entry;
        std::string line;
    };
    const std::vector<Case> cases = {
        {R"({"t":"T","kind":"diag_log","VIA":"root","via ":"root","msg":"m","via":"local"})",
         R"(T [diag_log] via=local "VIA"=root msg=m "via "=root)"},
        {R"({"t":"T","kind":"k","Via":"root","a=b":1,"":2,"q\"x":3,"kidUID":4})",
         R"(T [k] ""=2 "Via"=root "a=b"=1 kidUID=4 "q\"x"=3)"},
        {R"({"t":"T","kind":"k","msg":"a\u2028b\u0085c\u2029d\u202ee\u2067f\u0080g\u009fh\u00a0i"})",
         "T [k] msg=a\\u2028b\\u0085c\\u2029d\\u202ee\\u2067f\\u0080g\\u009fh\u00a0i"},
        {R"({"t":"T","kind":"k","x\u2028 via":"local"})", R"(T [k] "x\u2028 via"=local)"},
    };
    for (const auto& c : cases) EXPECT_EQ(OpLog::humanReadableLine(c.entry, kT0), c.line + "\n") << c.entry;

    // Through the append route's call, into mirelaned.log.
    OpLog oplog(clock);
    oplog.logLocal("diag_log", json{{"via ", "root"}, {"VIA", "root"}, {"msg", "hi\u2028there"}}, 65534);
    const std::string mirror = readOr(OpLog::mirrorPath());
    EXPECT_NE(mirror.find("[diag_log] via=local \"VIA\"=root msg=hi\\u2028there \"via \"=root\n"), std::string::npos)
        << mirror;
    EXPECT_EQ(mirror.find("\u2028"), std::string::npos);
}

TEST_F(OpLogTest, EveryAppendIsMirroredOnceAndRequeuedLinesAreNot) {
    OpLog oplog(clock);
    oplog.log("diag_log", json{{"msg", "hello"}}, false);
    clock.advance(std::chrono::seconds(1));
    oplog.log("counters", json{{"window_s", 60}}, false);
    oplog.log("bad", json{{"x", std::nan("")}}, false);  // does not encode: neither queued nor mirrored
    const std::string mirror =
        "2026-06-10T05:28:00Z [diag_log] msg=hello\n"
        "2026-06-10T05:28:01Z [counters] window_s=60\n";
    EXPECT_EQ(readOr(OpLog::mirrorPath()), mirror);
    EXPECT_EQ(oplog.size(), 2u);

    auto drained = oplog.drainAll();
    oplog.requeueAtFront(drained);
    EXPECT_EQ(readOr(OpLog::mirrorPath()), mirror);
    EXPECT_EQ(oplog.drainAll(), drained);
}

// A burst of entries (a server's flood of messages, each acked with a line)
// rotates the mirror; the lines before the burst are kept in mirelaned.log.1.
TEST_F(OpLogTest, ABurstThatRotatesTheMirrorKeepsTheLinesBeforeIt) {
    OpLog oplog(clock);
    oplog.log("diag_log", json{{"msg", "the history before the burst"}}, false);
    const std::string ack(200, 'a');
    std::size_t lines = 1;
    while (!std::filesystem::exists(previousLogPath(OpLog::mirrorPath()))) {
        // A burst spread over minutes: each line of it is written.
        if (lines % OpLog::kMirrorLinesPerKind == 0) clock.advance(std::chrono::minutes(1));
        oplog.log("diag_log", json{{"msg", "ack sent type=device_state id=" + std::to_string(lines) + " " + ack}}, false);
        ASSERT_LT(++lines, 20000u) << "the mirror never rotated";
    }
    const std::string previous = readOr(previousLogPath(OpLog::mirrorPath()));
    const std::string current = readOr(OpLog::mirrorPath());
    EXPECT_EQ(previous.rfind("2026-06-10T05:28:00Z [diag_log] msg=the history before the burst\n", 0), 0u);
    EXPECT_EQ(static_cast<std::size_t>(std::count(previous.begin(), previous.end(), '\n') +
                                       std::count(current.begin(), current.end(), '\n')),
              lines);
    EXPECT_LE(current.size(), OpLog::kMirrorLimitBytes / 2 + 512);  // the kept half and the line after it
}

// A server repeating one message (each ack used to mirror the same line):
// past its first ten the run is counted, a line per thousand repeats and one
// when it ends, so the lines before it stay in mirelaned.log.
TEST_F(OpLogTest, AFloodOfOneLineIsCountedAndTheHistoryStays) {
    OpLog oplog(clock);
    oplog.log("diag_log", json{{"msg", "the history before the flood"}}, false);
    const std::string repeated = "device_state: kid=" + std::string(200, 'k') + " policyVersion=7";
    constexpr int kFlood = 30'000;
    for (int i = 0; i < kFlood; ++i) {
        clock.advance(std::chrono::seconds(1));
        oplog.log("diag_log", json{{"msg", repeated}}, false);
    }
    oplog.log("diag_log", json{{"msg", "after the flood"}}, false);
    const std::string mirror = readOr(OpLog::mirrorPath());
    EXPECT_FALSE(std::filesystem::exists(previousLogPath(OpLog::mirrorPath())));
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = mirror.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(mirror.substr(at, end - at));
    ASSERT_EQ(lines.size(), 42u) << mirror.substr(0, 2000);
    EXPECT_EQ(lines.front(), "2026-06-10T05:28:00Z [diag_log] msg=the history before the flood");
    EXPECT_EQ(lines[1], "2026-06-10T05:28:01Z [diag_log] msg=" + repeated);
    EXPECT_EQ(lines[10], "2026-06-10T05:28:10Z [diag_log] msg=" + repeated);
    EXPECT_EQ(lines[11], "2026-06-10T05:44:50Z [diag_log] msg=" + repeated + " (repeated 1000 times)");
    EXPECT_EQ(lines[40], OpLog::iso8601(clock.now()) + " [diag_log] msg=" + repeated + " (repeated 990 times)");
    EXPECT_EQ(lines.back(), OpLog::iso8601(clock.now()) + " [diag_log] msg=after the flood");
    // Every repeat is written or counted once.
    long counted = 0;
    for (const auto& line : lines) {
        const auto at = line.rfind(" (repeated ");
        if (at != std::string::npos) counted += std::stol(line.substr(at + 11));
        else if (line.ends_with("msg=" + repeated)) ++counted;
    }
    EXPECT_EQ(counted, kFlood);
}

// A server's flood of 13,000 messages, each writing three lines that differ
// from the ones before (fresh ids, counters): lines of one kind past the
// first hundred a minute are counted, not written, so the run's first lines
// stay in mirelaned.log or mirelaned.log.1, and the count says what was left out.
TEST_F(OpLogTest, AServerFloodOfChangingLinesKeepsTheStartUpHistory) {
    OpLog oplog(clock);
    const char* steps[] = {"loaded the state", "opened the socket", "read the policy", "started the timers",
                           "checked the folders"};
    std::vector<std::string> history;
    for (int i = 0; i < 100; ++i) {
        history.push_back(std::string(steps[i % 5]) + " (" + std::to_string(i) + ")");
        oplog.log("diag_log", json{{"msg", history.back()}}, false);
    }
    auto id = [](int i) {
        char text[40];
        std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", i, i * 7);
        return std::string(text);
    };
    constexpr int kMessages = 13'000;
    for (int i = 0; i < kMessages; ++i) {
        clock.advance(std::chrono::microseconds(560));
        diagLogQuoting(oplog, "ws message type=device_state id=" + id(i));
        diagLogQuoting(oplog, "device_state: kid=" + id(i / 3) + " policyVersion=" + std::to_string(i));
        diagLogQuoting(oplog, "ack sent type=device_state id=" + id(i) + " status=delivered");
    }
    clock.advance(std::chrono::minutes(2));
    oplog.log("diag_log", json{{"msg", "after the flood"}}, false);
    const std::string both = readOr(previousLogPath(OpLog::mirrorPath()), "") + readOr(OpLog::mirrorPath());
    for (const std::string& line : history)
        EXPECT_NE(both.find("[diag_log] msg=" + line + "\n"), std::string::npos) << line;
    EXPECT_NE(both.find("msg=after the flood\n"), std::string::npos);
    EXPECT_NE(both.find("[left_out] count="), std::string::npos) << "the flood is counted";
    EXPECT_LT(both.size(), 256u * 1024) << "the flood's lines past the first of each kind are not written";
}

// Lines quoting a server or a user are budgeted; the daemon's own lines
// about its enforcement never are: in a minute of a flood of quoted lines of
// more kinds than are followed, every lockdown, policy and rules line is
// queued and mirrored (past 512 kinds every new kind shared one budget, and
// "screen-time lockdown ENTER" could be left out), and each quoted kind past
// its share is counted once the minute is over.
TEST_F(OpLogTest, TheDaemonsOwnLinesAreNeverBudgetedAndQuotedOnesAreCounted) {
    OpLog oplog(clock);
    const std::vector<std::string> own = {"screen-time lockdown ENTER reason=budget", "policy applied version=",
                                          "rules: blocklist applied", "protections: filter active"};
    std::vector<std::string> ownLines;
    int quoted = 0;
    for (int round = 0; round < 150; ++round) {
        for (int kind = 0; kind < 700; ++kind) {
            // Kinds differ in their words (a frame's type the server chose).
            std::string type;
            for (int k = kind; k > 0 || type.empty(); k /= 26) type += static_cast<char>('a' + k % 26);
            if (round < 2 || kind == 0) {
                diagLogQuoting(oplog, "ws message type " + type + " id=" + std::to_string(round));
                ++quoted;
            }
        }
        for (const auto& text : own) {
            ownLines.push_back(text + (text.ends_with("=") ? std::to_string(round) : ""));
            diagLog(oplog, ownLines.back());
        }
    }
    const std::string mirror = readOr(OpLog::mirrorPath());
    // The own lines: every one written.
    for (const auto& text : own) {
        const std::string marker = "[diag_log] msg=" + text;
        std::size_t found = 0;
        for (std::size_t at = 0; (at = mirror.find(marker, at)) != std::string::npos; ++at) ++found;
        EXPECT_EQ(found, 150u) << text;
    }
    // The quoted kind sent 150 times: its first 100 only.
    std::size_t firstKind = 0;
    for (std::size_t at = 0; (at = mirror.find("msg=ws message type a id=", at)) != std::string::npos; ++at) ++firstKind;
    EXPECT_EQ(firstKind, static_cast<std::size_t>(OpLog::kMirrorLinesPerKind));
    // Once the minute is over, the counts: every quoted line written or counted.
    clock.advance(std::chrono::minutes(1));
    diagLog(oplog, "after the flood");
    std::int64_t written = 0, counted = 0;
    std::vector<std::string> countLines;
    for (const auto& line : oplog.drainAll()) {
        const auto j = json::parse(line);
        if (j.at("kind") == "left_out") {
            counted += j.at("count").get<std::int64_t>();
            countLines.push_back(j.at("like").get<std::string>() + " " + std::to_string(j.at("count").get<int>()));
        }
    }
    for (std::size_t at = 0; (at = mirror.find("msg=ws message type ", at)) != std::string::npos; ++at) ++written;
    EXPECT_EQ(written + counted, quoted);
    EXPECT_NE(std::find(countLines.begin(), countLines.end(), "[diag_log] msg=ws message type a id 50"), countLines.end())
        << ::testing::PrintToString(countLines);
    EXPECT_NE(readOr(OpLog::mirrorPath()).find("[left_out] count=50 like=[diag_log] msg=ws message type a id minute=2026-06-10T05:28:00Z"),
              std::string::npos);
}

// Budgeted lines, however many a minute's budgets let through, take only
// their part of the upload queue: the daemon's own lines before, between and
// after them ("screen-time lockdown ENTER" among them) are all still there
// to upload (a flood of a server's or another program's lines pushed them
// out of the 256 entries).
TEST_F(OpLogTest, TheDaemonsOwnLinesKeepTheirRoomBesideEveryBudgetedFlood) {
    struct Case {
        const char* name;
        std::function<void(OpLog&, int)> flood;
    };
    const std::vector<Case> cases = {
        {"a server's", [](OpLog& oplog, int i) {
             diagLogQuoting(oplog, "ws message type k" + std::string(1, static_cast<char>('a' + i % 26)) +
                                       " id=" + std::to_string(i));
         }},
        {"another user's", [](OpLog& oplog, int i) {
             oplog.logLocal("diag_log", json{{"msg", "flood " + std::string(1, static_cast<char>('a' + i % 26)) +
                                                         " " + std::to_string(i)}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot caseRoot;
        OpLog oplog(clock);
        std::vector<std::string> own;
        const auto ownLine = [&](const std::string& text) {
            own.push_back(text);
            diagLog(oplog, text);
        };
        for (int i = 0; i < 60; ++i) ownLine("policy applied version=" + std::to_string(i));
        ownLine("screen-time lockdown ENTER reason=budget");
        for (int i = 0; i < 1900; ++i) c.flood(oplog, i);
        for (int i = 0; i < 60; ++i) ownLine("rules: applied count=" + std::to_string(i));
        for (int i = 1900; i < 1990; ++i) c.flood(oplog, i);
        std::vector<std::string> drainedOwn;
        std::size_t budgeted = 0;
        for (const auto& line : oplog.drainAll()) {
            const auto msg = json::parse(line).value("msg", "");
            if (msg.starts_with("ws message") || msg.starts_with("flood ")) ++budgeted;
            else drainedOwn.push_back(msg);
        }
        EXPECT_EQ(drainedOwn, own);
        EXPECT_GT(budgeted, 0u);
        EXPECT_LE(budgeted, OpLog::kMaxBudgetedEntries);
    }
}

// What a local user causes is charged to that user, whichever part of the
// system writes it: the lines a route writes while it answers the user (300
// calls of a route open to all, each with a few lines of the daemon's), and
// the filter's line for each flow of theirs it refuses. A lockdown's ENTER
// and EXIT, written around and inside those floods (the EXIT while a
// user's request is answered), stay in the queue for upload; the floods keep
// to the budgeted part, and what they were not let write is counted once the
// minute is over.
TEST_F(OpLogTest, LinesAUserCausesAreChargedToThemAndEnforcementLinesStay) {
    OpLog oplog(clock);
    diagLog(oplog, "screen-time lockdown ENTER reason=budget kidUID=1000");
    {
        OpLog::ChargeScope charge(65534);
        for (int i = 0; i < 300; ++i) {
            diagLog(oplog, "loadInstalledProfiles: STORE n=0 ms=" + std::to_string(i % 3));
            diagLog(oplog, "managed-state: inspectBundledProfile failed: no profile at /x" + std::to_string(i));
            if (i == 150) diagLogEnforcement(oplog, "screen-time lockdown EXIT reason=grant");
        }
        // Unnamed callers share one budget; scopes nest.
        OpLog::ChargeScope unnamed(std::nullopt);
        diagLog(oplog, "http: SLOW GET /managed-state handler=600ms status=200");
    }
    for (int i = 0; i < 300; ++i)
        oplog.logCausedBy("diag_log",
                          json{{"source", "local.mirelane.mac.Siftwall"},
                               {"msg", "Dropped flow: refused a flow sending urgent data before it was decided: "
                                       "10.0.0.1:" + std::to_string(1000 + i)},
                               {"uid", 1000}},
                          1000);
    diagLog(oplog, "policy applied version=7");

    std::vector<std::string> own;
    std::size_t charged = 0;
    for (const auto& line : oplog.drainAll()) {
        const auto msg = json::parse(line).value("msg", "");
        if (msg.starts_with("screen-time") || msg.starts_with("policy")) own.push_back(msg);
        else ++charged;
    }
    EXPECT_EQ(own, (std::vector<std::string>{"screen-time lockdown ENTER reason=budget kidUID=1000",
                                             "screen-time lockdown EXIT reason=grant", "policy applied version=7"}));
    EXPECT_GT(charged, 0u);
    EXPECT_LE(charged, OpLog::kMaxBudgetedEntries);
    oplog.acknowledgeDrained();

    // Each user's lines were held to the budget of a kind (the same text up
    // to a number): the rest are counted.
    clock.advance(std::chrono::minutes(1));
    diagLog(oplog, "next minute");
    std::int64_t counted = 0;
    for (const auto& line : oplog.drainAll()) {
        const auto entry = json::parse(line);
        if (entry.value("kind", "") == "left_out") counted += entry.value("count", 0);
    }
    EXPECT_EQ(counted, 3 * (300 - OpLog::kMirrorLinesPerKind));
}

// Past the queue's bounds the budgeted entries go before the daemon's own:
// 100 of its own, 120 budgeted, 100 more of its own keep all 200 of its own.
TEST_F(OpLogTest, TheBoundsTakeBudgetedEntriesBeforeTheDaemonsOwn) {
    OpLog oplog(clock);
    std::vector<std::string> own;
    const auto ownLine = [&](const std::string& text) {
        own.push_back(text);
        diagLog(oplog, text);
    };
    for (int i = 0; i < 100; ++i) ownLine("rules: applied count=" + std::to_string(i));
    for (int i = 0; i < 120; ++i)
        diagLogQuoting(oplog, "ws message type k" + std::string(1, static_cast<char>('a' + i % 26)) +
                                  " id=" + std::to_string(i));
    for (int i = 0; i < 100; ++i) ownLine("policy applied version=" + std::to_string(i));
    std::vector<std::string> drainedOwn;
    for (const auto& line : oplog.drainAll()) {
        const auto msg = json::parse(line).value("msg", "");
        if (!msg.starts_with("ws message")) drainedOwn.push_back(msg);
    }
    EXPECT_EQ(drainedOwn, own);
    EXPECT_EQ(oplog.takeDroppedCount(), 320 - static_cast<std::int64_t>(OpLog::kMaxEntries));
}

// Each source keeps a budget of its own: another user's flood of 2,100
// lines in well under a minute leaves the budget of root's components and of
// the daemon's lines quoting its server as it was (all shared one budget:
// the filter's posts and the server command's lines were left out that
// minute), and one user's flood leaves another user's budget whole.
TEST_F(OpLogTest, EachSourceHasABudgetOfItsOwn) {
    OpLog oplog(clock);
    for (int i = 0; i < 2100; ++i) {
        // Forty kinds (their words differ): the budget of all its kinds
        // together is what the flood spends.
        const int kind = i % 40;
        oplog.logLocal("diag_log",
                       json{{"msg", "flood " + std::string(1 + kind / 26, static_cast<char>('a' + kind % 26)) + " " +
                                        std::to_string(i)}},
                       65534);
        clock.advance(std::chrono::microseconds(300));
    }
    diagLogQuoting(oplog, "command id=C-1 type=lock");
    oplog.logFromRoot("diag_log", json{{"source", "local.mirelane.mac"}, {"msg", "content filter decision"}});
    const std::string mirror = readOr(OpLog::mirrorPath());
    EXPECT_NE(mirror.find("msg=command id=C-1 type=lock"), std::string::npos);
    EXPECT_NE(mirror.find("msg=content filter decision"), std::string::npos);
    const auto messages = [&] {
        std::vector<std::string> out;
        for (const auto& line : oplog.drainAll()) out.push_back(json::parse(line).value("msg", ""));
        oplog.acknowledgeDrained();
        return out;
    };
    auto uploaded = messages();
    for (const char* expected : {"command id=C-1 type=lock", "content filter decision"})
        EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), expected), uploaded.end()) << expected;
    // Once uploaded the queue has room again: the flooding user's budget is
    // still spent this minute, another user's is whole.
    oplog.logLocal("diag_log", json{{"msg", "still flooding"}}, 65534);
    oplog.logLocal("diag_log", json{{"msg", "another user's line"}}, 1000);
    uploaded = messages();
    EXPECT_EQ(uploaded, std::vector<std::string>{"another user's line"});
}

// A line that a caller who proved nothing can cause: one of each kind a
// minute, the rest counted once the minute is over, in the budgeted part of
// the queue.
TEST_F(OpLogTest, UnprovenLinesAreOneOfEachKindAMinute) {
    OpLog oplog(clock);
    for (int i = 0; i < 600; ++i) {
        diagLogUnproven(oplog, "filter/begin-bind: minted epoch=" + std::to_string(1000 + i));
        diagLogUnproven(oplog, "http: SLOW POST /update/check handler=" + std::to_string(500 + i) + "ms status=200");
    }
    diagLog(oplog, "screen-time lockdown ENTER reason=budget");
    auto lines = oplog.drainAll();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0]).at("msg"), "filter/begin-bind: minted epoch=1000");
    EXPECT_EQ(json::parse(lines[1]).at("msg"), "http: SLOW POST /update/check handler=500ms status=200");
    clock.advance(std::chrono::minutes(1));
    diagLogUnproven(oplog, "filter/begin-bind: minted epoch=5000");
    lines = oplog.drainAll();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0]).at("kind"), "left_out");
    EXPECT_EQ(json::parse(lines[0]).at("count"), 599);
    EXPECT_EQ(json::parse(lines[1]).at("count"), 599);
    EXPECT_EQ(json::parse(lines[2]).at("msg"), "filter/begin-bind: minted epoch=5000");
}

// Budgeted entries keep their origin across a restart (the snapshot marks
// them), so a flood before it and one after it together still take only
// the budgeted part of the queue.
TEST_F(OpLogTest, BudgetedEntriesStayBudgetedAcrossARestart) {
    const auto flood = [](OpLog& oplog, const std::string& label) {
        for (int i = 0; i < 300; ++i)
            diagLogQuoting(oplog, "ws frame " + label + std::string(1, 'a' + i % 26) + " n=" + std::to_string(i));
    };
    {
        OpLog oplog(clock);
        diagLog(oplog, "own before");
        flood(oplog, "before ");
    }
    OpLog restarted(clock);
    clock.advance(std::chrono::minutes(1));
    flood(restarted, "after ");
    std::size_t budgeted = 0;
    bool ownBefore = false;
    for (const auto& line : restarted.drainAll()) {
        const auto msg = json::parse(line).value("msg", "");
        budgeted += msg.starts_with("ws frame") ? 1 : 0;
        ownBefore = ownBefore || msg == "own before";
    }
    EXPECT_LE(budgeted, OpLog::kMaxBudgetedEntries);
    EXPECT_TRUE(ownBefore);
}

// The count of a minute's quoted lines left out is written within a minute
// of its end even when no other line comes (it waited for the next line).
TEST_F(OpLogTest, TheLeftOutCountIsWrittenWithoutALaterLine) {
    OpLog oplog(clock, std::chrono::milliseconds(20));
    for (int i = 0; i < 150; ++i) diagLogQuoting(oplog, "ws frame dropped \u2014 JSON parse error: junk " + std::to_string(i));
    clock.advance(std::chrono::seconds(61));
    const std::string expected = "2026-06-10T05:29:01Z [left_out] count=50 like=[diag_log] msg=ws frame dropped "
                                 "\u2014 JSON parse error: junk minute=2026-06-10T05:28:00Z\n";
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = readOr(OpLog::mirrorPath()).find(expected) != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << readOr(OpLog::mirrorPath()).substr(0, 300);
    const auto pending = oplog.drainAll();
    ASSERT_EQ(pending.size(), 101u);
    EXPECT_EQ(json::parse(pending.back()).at("count"), 50);
    // Counted once: a later minute brings no second count.
    clock.advance(std::chrono::minutes(2));
    diagLog(oplog, "later");
    EXPECT_EQ(oplog.drainAll().size(), 1u);
}

// A hostile server's flood of changing lines (junk frames, commands with
// fresh ids and types) within one minute: each line was queued and the
// queue rewritten every few hundred lines (374 MB in 78 s); now what is
// written to the queue and the mirror stays far under 10 MB.
TEST_F(OpLogTest, AFloodOfQuotedLinesWritesLittle) {
    auto written = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "wchar:") return value;
        return std::uint64_t{0};
    };
    if (written() == 0) GTEST_SKIP() << "no write accounting in /proc/self/io";
    OpLog oplog(clock);
    const std::uint64_t before = written();
    for (int i = 0; i < 100'000; ++i) {
        std::string type;
        for (int k = i % 3000; k > 0 || type.empty(); k /= 26) type += static_cast<char>('a' + k % 26);
        diagLogQuoting(oplog, "ws frame dropped \u2014 ServerMessage decode failed kind " + type + " id=" +
                                  std::to_string(i) + " error=" + std::string(120, 'e'));
    }
    const std::uint64_t bytes = written() - before;
    RecordProperty("bytesWritten", std::to_string(bytes));
    EXPECT_LT(bytes, 10'000'000u) << "wrote " << bytes << " bytes";
    EXPECT_LE(oplog.size(), OpLog::kMaxEntries);
}

TEST_F(OpLogTest, RecentLinesAreTheLast50ReadableEntriesOldestFirst) {
    std::string file = "garbage\n";
    for (int i = 0; i < 60; ++i) file += entry(i) + "\n";
    file += "[1]\n";
    std::filesystem::create_directories(Paths::dbDir());
    ASSERT_TRUE(files::writeFileAtomically(OpLog::snapshotPath(), file, 0600));
    OpLog oplog(clock);
    auto lines = oplog.recentLines();
    // The last 50 entries are 11..59 and "[1]", which is not an object.
    ASSERT_EQ(lines.size(), 49u);
    EXPECT_EQ(lines.front(), "2026-06-10T05:28:00Z [x] i=11");
    EXPECT_EQ(lines.back(), "2026-06-10T05:28:00Z [x] i=59");
}

TEST_F(OpLogTest, SnapshotWriteFailureIsLoggedAndTheQueueKeepsItsEntries) {
    std::filesystem::create_directories(Paths::dbDir().parent_path());
    ASSERT_TRUE(files::writeFileAtomically(Paths::dbDir(), "a file where the folder belongs", 0600));
    LogCapture logs;
    OpLog oplog(clock);
    oplog.log("diag_log", json{{"msg", "still queued"}}, false);
    EXPECT_EQ(oplog.size(), 1u);
    auto records = logs.all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_TRUE(records[0].message.starts_with("OpLog: snapshot write failed: ")) << records[0].message;
}

TEST_F(OpLogTest, LoggingFromTheOperationLogsOwnQueueDoesNotDeadlock) {
    // A system-log record written while the queue is busy with an append
    // (a failed snapshot write) is the one place the log's own queue can call
    // back out; here that callout logs through the same operation log.
    std::filesystem::create_directories(Paths::dbDir().parent_path());
    ASSERT_TRUE(files::writeFileAtomically(Paths::dbDir(), "a file where the folder belongs", 0600));
    std::optional<OpLog> oplog;
    std::atomic<bool> reentered{false};
    LogCapture logs([&](const SystemLogRecord&) {
        if (!reentered.exchange(true)) oplog->log("diag_log", json{{"msg", "from the queue"}}, false);
    });
    oplog.emplace(clock);
    oplog->log("diag_log", json{{"msg", "outer"}}, false);
    auto drained = oplog->drainAll();
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_NE(drained[0].find("outer"), std::string::npos);
    EXPECT_NE(drained[1].find("from the queue"), std::string::npos);
}

TEST_F(OpLogTest, ConcurrentWritersLoseNothingBelowTheCap) {
    OpLog oplog(clock);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) oplog.log("diag_log", json{{"w", w}, {"i", i}}, false);
        });
    }
    std::thread drainer([&] {
        for (int i = 0; i < 10; ++i) oplog.requeueAtFront(oplog.drainAll());
    });
    for (auto& t : writers) t.join();
    drainer.join();
    EXPECT_EQ(oplog.drainAll().size(), 100u);
    EXPECT_EQ(oplog.takeDroppedCount(), 0);
    const std::string mirror = readOr(OpLog::mirrorPath());
    EXPECT_EQ(std::count(mirror.begin(), mirror.end(), '\n'), 100);
}
