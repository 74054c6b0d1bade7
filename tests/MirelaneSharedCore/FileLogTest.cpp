#include "MirelaneSharedCore/FileLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/FakeClock.h"
#include "support/ForkedCall.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using testing::FakeClock;
using testing::TempDir;
using testing::fileContents;
using testing::overwriteFile;
using testing::TempRoot;
using testing::UnixHttpListener;

struct RotateCase {
    const char* name;
    std::string content;
    std::uint64_t maxBytes;
    std::string expected;
    bool rotated;
};

class RotateLog : public ::testing::TestWithParam<RotateCase> {};

TEST_P(RotateLog, KeepsNewestWholeLinesUpToHalfTheLimit) {
    const RotateCase& c = GetParam();
    for (const RotatedLines cut : {RotatedLines::dropped, RotatedLines::keptInPreviousFile}) {
        const bool keep = cut == RotatedLines::keptInPreviousFile;
        SCOPED_TRACE(keep ? "the cut lines kept" : "the cut lines dropped");
        TempDir dir;
        const auto file = dir.path() / "x.log";
        const auto previous = dir.path() / "x.log.1";
        EXPECT_EQ(previousLogPath(file), previous);
        overwriteFile(file, c.content);
        ::chmod(file.c_str(), 0640);
        EXPECT_EQ(rotateLogIfNeeded(file, c.maxBytes, cut), c.rotated);
        EXPECT_EQ(fileContents(file), c.expected);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);  // the mode survives the replacement
        if (keep && c.rotated) {
            // Nothing is lost: the previous file holds every byte before the kept ones.
            EXPECT_EQ(fileContents(previous) + fileContents(file), c.content);
            ASSERT_EQ(::stat(previous.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(previous));
        }
    }
}

TEST(FileLog, EachRotationReplacesThePreviousFile) {
    TempDir dir;
    const auto file = dir.path() / "x.log";
    overwriteFile(file, "1111\n2222\n3333\n");
    ASSERT_TRUE(rotateLogIfNeeded(file, 12, RotatedLines::keptInPreviousFile));
    EXPECT_EQ(fileContents(previousLogPath(file)), "1111\n2222\n");
    EXPECT_EQ(fileContents(file), "3333\n");
    overwriteFile(file, fileContents(file) + "4444\n5555\n");
    ASSERT_TRUE(rotateLogIfNeeded(file, 12, RotatedLines::keptInPreviousFile));
    EXPECT_EQ(fileContents(previousLogPath(file)), "3333\n4444\n");
    EXPECT_EQ(fileContents(file), "5555\n");
}

INSTANTIATE_TEST_SUITE_P(
    FileLog, RotateLog,
    ::testing::Values(RotateCase{"ExactlyAtLimitUntouched", "aaaa\nbbbb\n", 10, "aaaa\nbbbb\n", false},
                      // 15 bytes, limit 10: cut at 10, first line feed at or after it ends "cc..."
                      RotateCase{"CutsToWholeLines", "aaaa\nbbbb\ncccc\n", 10, "", true},
                      RotateCase{"KeepsLinesAfterCut", "aaaa\nbbbb\ncc\nd\n", 12, "cc\nd\n", true},
                      RotateCase{"CutOnLineStartStillDropsThatLine", "aaaaa\nbbbbb\ncc\n", 6, "", true},
                      RotateCase{"NoLineFeedInLastHalfLeavesEmpty", "a\nbbbbbbbbbbbbbbbbbbbb", 10, "", true},
                      RotateCase{"KeepsUnterminatedTail", "aaaaaaaaaa\nbb\ncc", 8, "cc", true}),
    [](const ::testing::TestParamInfo<RotateCase>& info) { return std::string(info.param.name); });

// Holds the side lock of `file` shared through a descriptor of its own, as
// a reader (or anyone who may open it) would.
files::UniqueFd holdSideLock(const std::filesystem::path& file) {
    files::UniqueFd holder(::open(files::sideLockPath(file).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (holder && ::flock(holder.get(), LOCK_SH) != 0) holder.reset();
    return holder;
}

// A rotation whose side lock is held is given up after a short wait, not
// waited for without end, and not tried again before the file has grown
// some more; once the lock is free, that try rotates. (In a child, so that a
// wait without end fails the test instead of hanging it.)
TEST(FileLog, RotateWhoseLockIsHeldGivesUpSoonAndTriesAgainLater) {
    TempDir dir;
    const auto file = dir.path() / "x.log";
    overwriteFile(file, "aaaa\nbbbb\ncc\nd\n");
    auto holder = holdSideLock(file);
    ASSERT_TRUE(holder);
    const auto outcome = testing::runInChildWithin(std::chrono::seconds(30), [&] {
        if (rotateLogIfNeeded(file, 12)) return 1;
        const auto putOff = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) (void)rotateLogIfNeeded(file, 12);
        if (std::chrono::steady_clock::now() - putOff > std::chrono::seconds(2)) return 2;
        (void)::flock(holder.get(), LOCK_UN);
        if (rotateLogIfNeeded(file, 12)) return 3;  // not grown enough yet
        if (!files::appendRecord(file, std::string(70 * 1024, 'e') + "\nf\n", 0600)) return 4;
        if (!rotateLogIfNeeded(file, 12) || fileContents(file) != "f\n") return 5;
        return 0;
    });
    ASSERT_TRUE(outcome) << "the rotation waited for the held side lock without end";
    EXPECT_EQ(*outcome, 0) << "1: rotated while held; 2: tried again at once; 3: before growing; 4, 5: the retry";
}

TEST(FileLog, RotateMissingFileDoesNothing) {
    TempDir dir;
    EXPECT_FALSE(rotateLogIfNeeded(dir.path() / "missing.log", 10));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.log"));
}


// 2026-01-02 03:04:05.678 UTC
Date sampleInstant() {
    return Date(std::chrono::seconds(1'767'323'045) + std::chrono::milliseconds(678));
}

class MLLogTest : public ::testing::Test {
protected:
    void SetUp() override { root.makeSystemFolders(); }
    std::unique_ptr<MLLog> makeLog(const Clock& clock = Clock::system()) {
        return std::make_unique<MLLog>(logFile(), Paths::daemonSocket(), "local.mirelane.test", clock);
    }
    std::filesystem::path logFile() const { return Paths::systemLogs() / "test-log.txt"; }
    TempRoot root;
};

struct LabelCase {
    const char* file;
    const char* label;
};

// Each of the system's programs writes a file named for it in the system's
// log folder; whatever else runs as root writes the daemon's.
TEST(MLLogFormat, EachSystemProgramHasALogFileNamedForIt) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"local.mirelane.mac.daemon", "mirelane-daemon.txt"},
        {"local.mirelane.mac.Siftwall", "mirelane-siftwall.txt"},
        {"local.mirelane.mac.Execwarden", "mirelane-execwarden.txt"},
        {"local.mirelane.mac", "mirelane-daemon.txt"},
        {"unknown", "mirelane-daemon.txt"},
    };
    for (const auto& [program, file] : cases) EXPECT_EQ(MLLog::systemLogFileName(program), file) << program;
}

TEST(MLLogFormat, SourceFileLabelIsTheLastComponentWithoutExtension) {
    for (const LabelCase& c : {LabelCase{"/src/app/AppLog.swift", "AppLog"}, LabelCase{"AppLog.cpp", "AppLog"},
                               LabelCase{"a/b.d/Thing.cpp.cpp", "Thing"}, LabelCase{"dir/NoExtension", "NoExtension"},
                               LabelCase{"x/.hidden", ".hidden"}}) {
        EXPECT_EQ(MLLog::sourceFileLabel(c.file), c.label) << c.file;
    }
}

TEST(MLLogFormat, LineShowsUtcInAnotherTimeZone) {
    testing::ScopedTimeZone zone("XYZ-9");  // nine hours east of UTC, no database needed
    const std::time_t t = std::chrono::system_clock::to_time_t(sampleInstant());
    std::tm local{};
    ::localtime_r(&t, &local);
    ASSERT_EQ(local.tm_hour, 12);  // the zone is in force
    EXPECT_EQ(MLLog::formatLine(sampleInstant(), "ready", "start()", "/x/AppLog.swift"),
              "[2026-01-02 03:04:05.678] AppLog.start(): ready\n");
    EXPECT_EQ(MLLog::formatLine(Date(std::chrono::milliseconds(-1)), "multi\nline", "f()", "F.cpp"),
              "[1969-12-31 23:59:59.999] F.f(): multi\nline\n");
}

TEST_F(MLLogTest, LoggedLineReachesTheFileInUtc) {
    testing::ScopedTimeZone zone("XYZ+5");
    FakeClock clock(sampleInstant());
    auto log = makeLog(clock);
    log->log("ready", "start()", "/x/AppLog.swift");
    log->flush();
    EXPECT_EQ(log->contents(), "[2026-01-02 03:04:05.678] AppLog.start(): ready\n");
    EXPECT_EQ(log->logFileURL(), logFile());
}

TEST_F(MLLogTest, MessageReachesTheDaemonSocketAsTheExactRequest) {
    UnixHttpListener daemon(Paths::daemonSocket());
    auto log = makeLog();
    log->log("blocked \"x\" \xC3\xA9", "run()", "Filter.cpp");
    log->flushPosts();
    ASSERT_TRUE(daemon.waitForRequests(1));
    const std::string body = R"({"fields":{"msg":"blocked \"x\" é","source":"local.mirelane.test"},"kind":"diag_log"})";
    const std::string expected =
        "POST /oplog/append HTTP/1.1\r\nHost: mirelaned\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(daemon.requests().at(0), expected);
}

TEST_F(MLLogTest, WithoutADaemonTheLineIsStillWritten) {
    auto log = makeLog();
    log->log("alone", "f()", "F.cpp");
    log->flush();
    log->flushPosts();
    EXPECT_EQ(log->lineCount(), 1u);
    EXPECT_NE(log->contents().find("F.f(): alone\n"), std::string::npos);
}

TEST_F(MLLogTest, StuckDaemonNeitherHoldsTheFileLogNorGrowsThePostQueue) {
    UnixHttpListener::Options hold;
    hold.hold = true;
    UnixHttpListener daemon(Paths::daemonSocket(), hold);
    auto log = makeLog();
    log->log("first", "f()", "F.cpp");
    // The post thread now waits for a reply that does not come.
    ASSERT_TRUE(daemon.waitForRequests(1));
    for (int i = 0; i < 1500; ++i) log->log("more " + std::to_string(i), "f()", "F.cpp");
    log->flush();
    EXPECT_EQ(log->lineCount(), 1501u);
    // At most 1000 wait; the oldest of the rest were dropped (one more may
    // have left the queue if the 1-second reply time-out passed meanwhile).
    EXPECT_LE(log->droppedPosts(), 500u);
    EXPECT_GE(log->droppedPosts(), 490u);
    daemon.releaseHeld();
    log.reset();  // drops what still waits
}

TEST_F(MLLogTest, TrimCutsTheOversizedFileToItsLastMebibyteBeforeAppending) {
    std::string old(2'097'153, 'a');
    for (std::size_t i = 0; i < old.size(); i += 77) old[i] = '\n';
    old[old.size() - 1'048'576] = 'Z';  // the first byte kept
    overwriteFile(logFile(), old);
    FakeClock clock(sampleInstant());
    auto log = makeLog(clock);
    log->log("new", "f()", "F.cpp");
    log->flush();
    const std::string after = fileContents(logFile());
    ASSERT_GT(after.size(), 1'048'576u);
    // Cut by bytes, even in mid-line, then the new line appended.
    EXPECT_EQ(after.substr(0, 1'048'576), old.substr(old.size() - 1'048'576));
    EXPECT_EQ(after[0], 'Z');
    EXPECT_EQ(after.substr(1'048'576), "[2026-01-02 03:04:05.678] F.f(): new\n");
}

// The file log's own trim waits only briefly for a held side lock: the line
// is written all the same, past the limit, and the log's queue goes on.
TEST_F(MLLogTest, TrimWhoseLockIsHeldLeavesTheFileLongAndWritesTheLine) {
    const std::string old(2'097'153, 'a');
    overwriteFile(logFile(), old);
    auto holder = holdSideLock(logFile());
    ASSERT_TRUE(holder);
    const auto outcome = testing::runInChildWithin(std::chrono::seconds(30), [&] {
        FakeClock clock(sampleInstant());
        // A pool of the child's own: the shared one's threads stayed in the test.
        Dispatcher pool(1);
        MLLog log(logFile(), Paths::daemonSocket(), "local.mirelane.test", clock, pool);
        log.log("new", "f()", "F.cpp");
        log.flush();
        return fileContents(logFile()) == old + "[2026-01-02 03:04:05.678] F.f(): new\n" ? 0 : 1;
    });
    ASSERT_TRUE(outcome) << "the trim waited for the held side lock without end";
    EXPECT_EQ(*outcome, 0);
}

TEST_F(MLLogTest, LineCountCountsLineFeeds) {
    auto log = makeLog();
    EXPECT_EQ(log->lineCount(), 0u);
    overwriteFile(logFile(), "one\ntwo");
    EXPECT_EQ(log->lineCount(), 1u);
}

TEST_F(MLLogTest, ClearRemovesTheFileAndTheNextLineCreatesIt) {
    auto log = makeLog();
    log->log("a", "f()", "F.cpp");
    log->clear();
    log->flush();
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    log->log("b", "f()", "F.cpp");
    log->flush();
    EXPECT_EQ(log->lineCount(), 1u);
    EXPECT_NE(log->contents().find(": b\n"), std::string::npos);
}

TEST_F(MLLogTest, ContentsReplacesInvalidUtf8AndIsEmptyWithoutAFile) {
    auto log = makeLog();
    EXPECT_EQ(log->contents(), "");
    // A trim cut the first character in half.
    overwriteFile(logFile(), "\xA9 tail\nok \xC3\xA9\n");
    EXPECT_EQ(log->contents(), "\xEF\xBF\xBD tail\nok \xC3\xA9\n");
}

TEST_F(MLLogTest, SnapshotCopiesTheLogOrWritesTheFallback) {
    auto log = makeLog();
    const auto shareFile = Paths::userLogs(::getuid()) / "mirelane-share.txt";
    auto snapshot = log->snapshotForSharing();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, shareFile);
    EXPECT_EQ(fileContents(shareFile), "No logs yet.\n");

    log->log("shared", "f()", "F.cpp");
    log->flush();
    snapshot = log->snapshotForSharing();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(fileContents(*snapshot), fileContents(logFile()));
}

TEST_F(MLLogTest, SnapshotGivesNothingWhenNothingCouldBeWritten) {
    auto log = makeLog();
    const auto shareFile = Paths::userLogs(::getuid()) / "mirelane-share.txt";
    // A non-empty folder where the sharing file belongs: it can be neither
    // removed, copied over nor replaced.
    std::filesystem::create_directories(shareFile / "blocker");
    log->log("x", "f()", "F.cpp");
    log->flush();
    EXPECT_FALSE(log->snapshotForSharing());
}

TEST(MLLogPost, RefusesASocketPathThatDoesNotFit) {
    TempDir dir;
    // A listener on the truncated form of the path must not receive the post.
    const std::string longName(120, 's');
    const auto longPath = dir.path() / longName;
    const auto truncated = longPath.string().substr(0, 107);
    if (truncated.size() <= dir.path().string().size()) GTEST_SKIP() << "temporary folder path too long";
    UnixHttpListener decoy(truncated);
    {
        MLLog log(dir.path() / "log.txt", longPath, "t");
        log.log("m", "f()", "F.cpp");
        log.flushPosts();
        log.flush();
        EXPECT_EQ(log.lineCount(), 1u);
    }
    EXPECT_EQ(decoy.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace mirelane
