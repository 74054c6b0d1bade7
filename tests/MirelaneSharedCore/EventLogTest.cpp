#include "MirelaneSharedCore/EventLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "support/ForkedCall.h"
#include "support/SanitizerSlowdown.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using testing::fileContents;
using testing::overwriteFile;
using testing::TempRoot;

MirelaneEvent event(std::int64_t t, std::string kind = "flowBlocked") {
    return MirelaneEvent{t, "filter", std::move(kind), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// The lines of a text, without their line feeds.
std::vector<std::string> splitLinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { root.makeSystemFolders(); }
    // A trim still running must not outlive the folder it trims in.
    void TearDown() override { MirelaneEventLog::waitForTrims(); }
    std::filesystem::path file() const { return MirelaneEventLog::path(); }
    TempRoot root;
};

TEST(EventRecord, EncodeLineWritesRequiredMembersAndPresentOptionalsOnly) {
    const auto bare = MirelaneEventLog::encodeLine(event(1700000000));
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->back(), '\n');
    EXPECT_EQ(bare->find('\n'), bare->size() - 1);
    const auto j = nlohmann::json::parse(bare->substr(0, bare->size() - 1));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"t":1700000000,"cat":"filter","kind":"flowBlocked"})"));
    EXPECT_EQ(bare->find(' '), std::string::npos);  // compact

    MirelaneEvent full{-5, "exec", "launchBlocked", "example.com", "com.example.App", "why \"quoted\"",
                       std::vector<std::string>{"gaming", "socialmedia"}};
    const auto line = MirelaneEventLog::encodeLine(full);
    ASSERT_TRUE(line);
    EXPECT_EQ(MirelaneEvent::decodeLine(*line), full);
    EXPECT_EQ(full.timestamp(), std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
}

// The line is written directly for most events; it must be, byte for byte,
// what the JSON encoder writes for the same event, escapes and all.
TEST(EventRecord, EncodeLineWritesWhatTheJSONEncoderWrites) {
    const auto encoderLine = [](const MirelaneEvent& e) {
        return e.toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    };
    const std::vector<MirelaneEvent> events = {
        event(1700000000),
        MirelaneEvent{-5, "exec", "launchBlocked", "example.com", "com.example.App", "rule=ads weight~1",
                      std::vector<std::string>{"gaming", "socialmedia"}, "local"},
        MirelaneEvent{0, "c", "k", "", "", "", std::vector<std::string>{}, ""},
        MirelaneEvent{INT64_MIN, "c", "k", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{""}},
        MirelaneEvent{INT64_MAX, "c", "k", std::nullopt, "a", std::nullopt, std::nullopt, "v"},
        MirelaneEvent{1, "c", "k", "why \"quoted\" \\ back", std::nullopt, std::nullopt, std::nullopt},
        MirelaneEvent{1, "c", "tab\there\nline", std::nullopt, std::nullopt, "del\x7f", std::nullopt},
        MirelaneEvent{1, "c", "k", "caf\xc3\xa9.example", std::nullopt, "bad \xff\xfe utf8", std::nullopt},
        MirelaneEvent{1, "c", "k", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"a\"b", "\x01"}},
    };
    for (const auto& e : events) {
        const auto line = MirelaneEventLog::encodeLine(e);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, encoderLine(e));
    }
    // Texts are checked several bytes at a time: every byte value that needs
    // escaping (and the plain ones at the edges) at every place of a text
    // long enough for whole words and a tail, in every member.
    for (int b = 0; b < 256; ++b) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string text(19, 'x');
            text[at] = static_cast<char>(b);
            const MirelaneEvent e{1, text, "k", text, text, text, std::vector<std::string>{"a", text}, text};
            const auto line = MirelaneEventLog::encodeLine(e);
            ASSERT_TRUE(line);
            ASSERT_EQ(*line, encoderLine(e)) << "byte " << b << " at " << at;
        }
    }
}

struct DecodeCase {
    const char* name;
    const char* line;
    bool decodes;
};

class EventRecordDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EventRecordDecode, FollowsTheRecordRules) {
    EXPECT_EQ(MirelaneEvent::decodeLine(GetParam().line).has_value(), GetParam().decodes) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    EventRecord, EventRecordDecode,
    ::testing::Values(DecodeCase{"Minimal", R"({"t":1,"cat":"c","kind":"k"})", true},
                      DecodeCase{"NullOptionals", R"({"t":1,"cat":"c","kind":"k","target":null,"categories":null})", true},
                      DecodeCase{"ExtraMember", R"({"t":1,"cat":"c","kind":"k","future":{"x":1}})", true},
                      DecodeCase{"WholeFloatTime", R"({"t":2.0,"cat":"c","kind":"k"})", true},
                      DecodeCase{"FractionalTime", R"({"t":1.5,"cat":"c","kind":"k"})", false},
                      DecodeCase{"TimeAsText", R"({"t":"1","cat":"c","kind":"k"})", false},
                      DecodeCase{"TimeBeyondInt64", R"({"t":9223372036854775808,"cat":"c","kind":"k"})", false},
                      DecodeCase{"MissingKind", R"({"t":1,"cat":"c"})", false},
                      DecodeCase{"NullCat", R"({"t":1,"cat":null,"kind":"k"})", false},
                      DecodeCase{"TargetNotText", R"({"t":1,"cat":"c","kind":"k","target":5})", false},
                      DecodeCase{"CategoryNotText", R"({"t":1,"cat":"c","kind":"k","categories":["a",1]})", false},
                      DecodeCase{"NotAnObject", R"([1,2])", false},
                      DecodeCase{"CutOff", R"({"t":1,"cat":"c","ki)", false},
                      DecodeCase{"SortedAllMembers",
                                 R"({"app":"a","cat":"c","categories":[],"detail":"d","kind":"k","t":-3,"target":"x","via":"v"})",
                                 true},
                      DecodeCase{"SortedLeadingZeroTime", R"({"cat":"c","kind":"k","t":01})", false},
                      DecodeCase{"SortedTrailingBytes", R"({"cat":"c","kind":"k","t":1}x)", false},
                      DecodeCase{"SortedTimeBeyondInt64", R"({"cat":"c","kind":"k","t":9223372036854775808})", false},
                      DecodeCase{"SortedCutInList", R"({"cat":"c","categories":["a",)", false}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Lines in the writers' own sorted form are read without the JSON parser;
// whatever form a line takes, the event is the one the parser reads.
TEST(EventRecord, EveryLineReadsAsTheJSONParserReadsIt) {
    const std::vector<std::string> lines{
        R"({"app":"com.example.App","cat":"filter","categories":["games","category:social"],"detail":"rule=ads","kind":"block","t":1797173100,"target":"game.test","via":"local"})",
        R"({"cat":"c","kind":"k","t":0})",
        R"({"cat":"c","categories":[""],"kind":"k","t":-9223372036854775808})",
        R"({"cat":"c","kind":"k","t":-0,"target":""})",
        R"({"cat":"c","kind":"k","t":1,"target":"why \"quoted\""})",
        R"({"cat":"c","kind":"caf\u00e9","t":1})",
        R"({"cat":"c", "kind":"k","t":1})",
        R"({"kind":"k","cat":"c","t":1,"app":"a"})",
        R"({"cat":"c","kind":"k","t":1,"target":"a","target":"b"})",
        R"({"cat":"c","kind":"k","t":2.0})",
        R"({"cat":"c","kind":"k","t":1,"via":null})",
    };
    for (const auto& line : lines) {
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        EXPECT_EQ(MirelaneEvent::decodeLine(line), MirelaneEvent::fromJSON(parsed)) << line;
    }
    // An encoded event reads back as itself.
    const MirelaneEvent e{42, "launch", "block", "Discord", "com.hnc.Discord", "x", std::vector<std::string>{"a", "b"}, "v"};
    auto line = *MirelaneEventLog::encodeLine(e);
    line.pop_back();
    EXPECT_EQ(MirelaneEvent::decodeLine(line), e);
}

TEST(EventRecord, NullMemberReadsAsAbsent) {
    const auto e = MirelaneEvent::decodeLine(R"({"t":1,"cat":"c","kind":"k","target":null,"app":"a"})");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->target);
    EXPECT_EQ(e->app, "a");
}

TEST(EventRecord, EqualityAndHashTellAbsentFromEmpty) {
    MirelaneEvent a = event(7);
    MirelaneEvent b = event(7);
    b.categories = std::vector<std::string>{};
    EXPECT_NE(a, b);
    MirelaneEvent c = event(7);
    EXPECT_EQ(a, c);
    EXPECT_EQ(std::hash<MirelaneEvent>{}(a), std::hash<MirelaneEvent>{}(c));
    MirelaneEvent d = event(7);
    d.target = "";
    std::unordered_set<MirelaneEvent> set{a, b, c, d};
    EXPECT_EQ(set.size(), 3u);
}

TEST_F(EventLogTest, AppendCreatesThePrivateFileAndAddsOneLinePerEvent) {
    MirelaneEventLog::append(event(1));
    MirelaneEventLog::append(event(2));
    const std::string content = fileContents(file());
    EXPECT_EQ(content, *MirelaneEventLog::encodeLine(event(1)) + *MirelaneEventLog::encodeLine(event(2)));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

TEST_F(EventLogTest, AppendMakesALoosenedFilePrivateAgain) {
    MirelaneEventLog::append(event(1));
    ::chmod(file().c_str(), 0644);
    MirelaneEventLog::append(event(2));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Loosened again, and (as root) given away: each time the next line puts it right.
    for (int round = 0; round < 3; ++round) {
        ::chmod(file().c_str(), 0666);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file().c_str(), 1234, 1234), 0);
        }
        MirelaneEventLog::append(event(3 + round));
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << round;
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 0u) << round;
            EXPECT_EQ(st.st_gid, 0u) << round;
        }
    }
}

// Appends check the size that the last append recorded; a file grown past
// the limit by another writer (the daemon's own single-line appends) is cut
// by the next append but one at the latest, its newest lines kept.
TEST_F(EventLogTest, AppendCutsAFileThatAnotherWriterGrewPastTheLimit) {
    MirelaneEventLog::append(event(1));
    const std::string filler = std::string(99, 'x') + "\n";
    std::string bulk;
    while (bulk.size() <= MirelaneEventLog::kRotationLimit) bulk += filler;
    ASSERT_TRUE(files::appendRecord(file(), bulk, 0600));
    MirelaneEventLog::append(event(2));
    MirelaneEventLog::append(event(3));
    ASSERT_TRUE(MirelaneEventLog::waitForTrims());
    const std::string after = fileContents(file());
    const std::string last = *MirelaneEventLog::encodeLine(event(3));
    EXPECT_LE(after.size(), MirelaneEventLog::kRotationLimit / 2 + last.size());
    ASSERT_GE(after.size(), last.size());
    EXPECT_EQ(after.substr(after.size() - last.size()), last);
}

// Appends keep their descriptors open between calls; the file they write
// must still be the one at the log's path, whatever happened to it meanwhile.
TEST_F(EventLogTest, AppendFollowsTheFileWhenItIsRemovedReplacedOrCut) {
    const auto line = [](std::int64_t t) { return *MirelaneEventLog::encodeLine(event(t)); };
    MirelaneEventLog::append(event(1));
    ASSERT_EQ(fileContents(file()), line(1));

    std::filesystem::remove(file());
    MirelaneEventLog::append(event(2));
    EXPECT_EQ(fileContents(file()), line(2));

    // Another file renamed into its place, as a rewrite does.
    const auto other = file().parent_path() / "other.jsonl";
    overwriteFile(other, "kept\n");
    ::chmod(other.c_str(), 0644);
    std::filesystem::rename(other, file());
    MirelaneEventLog::append(event(3));
    EXPECT_EQ(fileContents(file()), "kept\n" + line(3));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Cut in place: the next line goes at the new end.
    ASSERT_EQ(::truncate(file().c_str(), 0), 0);
    MirelaneEventLog::append(event(4));
    EXPECT_EQ(fileContents(file()), line(4));

    // The side lock removed: the next append locks the file rewriters now use.
    const auto lock = file().string() + ".lock";
    std::filesystem::remove(lock);
    MirelaneEventLog::append(event(5));
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_EQ(fileContents(file()), line(4) + line(5));

    // A symbolic link put in its place is refused, never followed.
    const auto target = file().parent_path() / "target.jsonl";
    overwriteFile(target, "");
    std::filesystem::remove(file());
    std::filesystem::create_symlink(target, file());
    MirelaneEventLog::append(event(6));
    EXPECT_EQ(fileContents(target), "");
}

// Another process that may read the side lock holds it shared from before
// the first append: appends still write, without waiting on it.
TEST_F(EventLogTest, AppendWritesWhileAReaderHoldsTheSideLockShared) {
    const auto lock = file().string() + ".lock";
    files::UniqueFd reader(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(reader);
    ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
    const auto started = std::chrono::steady_clock::now();
    MirelaneEventLog::append(event(1));
    MirelaneEventLog::append(event(2));
    // Far below the wait for the lock, whatever the machine's speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, files::kAppendLockWait / 2);
    EXPECT_EQ(fileContents(file()), *MirelaneEventLog::encodeLine(event(1)) + *MirelaneEventLog::encodeLine(event(2)));
}

// A file grown past the limit by `extra` bytes of whole 100-byte lines (as
// another writer would), through the shared side lock.
void growPastTheLimit(const std::filesystem::path& file, std::uint64_t extra = 0) {
    const auto size = files::fileSize(file).value_or(0);
    const std::string filler = std::string(99, 'x') + "\n";
    std::string bulk;
    while (size + bulk.size() <= MirelaneEventLog::kRotationLimit + extra) bulk += filler;
    ASSERT_TRUE(files::appendRecord(file, bulk, 0600));
}

// A trim whose side lock another holder keeps is waited for briefly, not for
// ever: the line is still written, the file left past its limit, and the trim
// tried again only once the file has grown some more, so later lines do not
// wait; once the lock is free, the next try trims. (Run in a child, so that a
// wait without end fails the test instead of hanging it.)
TEST_F(EventLogTest, ATrimWhoseLockIsHeldIsPutOffAndTheLinesStillWritten) {
    MirelaneEventLog::append(event(1));
    growPastTheLimit(file());
    files::UniqueFd holder(::open(files::sideLockPath(file()).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
    const auto line = [](std::int64_t t) { return *MirelaneEventLog::encodeLine(event(t)); };
    const auto endsWith = [&](std::int64_t t) {
        const std::string content = fileContents(file());
        return content.size() > line(t).size() && content.ends_with(line(t));
    };
    const auto outcome = testing::runInChildWithin(std::chrono::seconds(30), [&] {
        const auto started = std::chrono::steady_clock::now();
        MirelaneEventLog::append(event(2));
        if (!MirelaneEventLog::waitForTrims()) return 8;
        if (!endsWith(2)) return 1;
        if (files::fileSize(file()).value_or(0) <= MirelaneEventLog::kRotationLimit) return 2;
        // Put off: these do not wait for the lock again (each would, 20 times).
        const auto putOff = std::chrono::steady_clock::now();
        for (int t = 3; t < 23; ++t) MirelaneEventLog::append(event(t));
        if (!endsWith(22)) return 3;
        if (std::chrono::steady_clock::now() - putOff > std::chrono::seconds(2)) return 4;
        if (putOff - started > std::chrono::seconds(5)) return 5;
        // The holder lets go (the descriptor is shared with the test), the
        // file grows on: it is trimmed by the next append but one at the
        // latest (the first may still go by the size the last one saw).
        (void)::flock(holder.get(), LOCK_UN);
        growPastTheLimit(file(), 128 * 1024);
        MirelaneEventLog::append(event(99));
        MirelaneEventLog::append(event(100));
        if (!MirelaneEventLog::waitForTrims()) return 8;
        if (!endsWith(100)) return 6;
        if (files::fileSize(file()).value_or(0) > MirelaneEventLog::kRotationLimit / 2 + 2 * line(100).size()) return 7;
        return 0;
    });
    ASSERT_TRUE(outcome) << "an append waited for the held side lock without end";
    EXPECT_EQ(*outcome, 0)
        << "1, 2: the line or the put-off trim; 3, 4: later lines; 5: the first wait; 6, 7: the retry; 8: a trim without end";
}

TEST_F(EventLogTest, AppendWithoutTheFolderDropsTheEvent) {
    std::filesystem::remove_all(Paths::appSupport());
    MirelaneEventLog::append(event(1));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(Paths::appSupport()));
}

TEST_F(EventLogTest, AppendToAnOversizedFileKeepsItsNewestWholeLinesFirst) {
    // 2,097,153 bytes of 100-byte lines (the first one a byte longer).
    std::string content;
    const std::string filler(90, 'x');
    int n = 0;
    while (content.size() < 2'097'153) {
        char head[16];
        std::snprintf(head, sizeof head, "%08d|", n++);
        content += std::string(head) + filler + "\n";
    }
    content = "y" + content.substr(content.size() - 2'097'152);
    ASSERT_EQ(content.size(), 2'097'153u);
    overwriteFile(file(), content);
    ::chmod(file().c_str(), 0600);

    MirelaneEventLog::append(event(42));
    ASSERT_TRUE(MirelaneEventLog::waitForTrims());
    const std::string after = fileContents(file());
    const std::string line = *MirelaneEventLog::encodeLine(event(42));
    ASSERT_GT(after.size(), line.size());
    EXPECT_LE(after.size() - line.size(), 1'048'576u);
    EXPECT_GT(after.size() - line.size(), 1'048'576u - 100u);
    EXPECT_EQ(after.substr(after.size() - line.size()), line);
    // What is kept is the newest whole lines, byte for byte.
    const std::string kept = after.substr(0, after.size() - line.size());
    EXPECT_EQ(content.substr(content.size() - kept.size()), kept);
    EXPECT_EQ(content[content.size() - kept.size() - 1], '\n');
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The trims that appends ask for run beside them: the lines appended while
// a trim runs are kept, whatever the trim chose. Through several trims, the
// log is always its newest lines, every one of them, in order, and no
// temporary file is left behind.
TEST_F(EventLogTest, LinesAppendedWhileATrimRunsAreAllKept) {
    const auto at = [](int t) {
        MirelaneEvent e = event(t);
        e.detail = std::string(120, 'd');
        return e;
    };
    const std::size_t lineSize = MirelaneEventLog::encodeLine(at(100'000))->size();
    const int count = static_cast<int>(4 * MirelaneEventLog::kRotationLimit / lineSize);
    for (int t = 100'000; t < 100'000 + count; ++t) MirelaneEventLog::append(at(t));
    ASSERT_TRUE(MirelaneEventLog::waitForTrims());

    const std::string content = fileContents(file());
    EXPECT_LE(content.size(), MirelaneEventLog::kRotationLimit + lineSize);
    std::vector<std::int64_t> times;
    for (const auto& piece : splitLinesOf(content)) {
        const auto e = MirelaneEvent::decodeLine(piece);
        ASSERT_TRUE(e) << piece;
        times.push_back(e->t);
    }
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.back(), 100'000 + count - 1);
    EXPECT_LT(times.front(), times.back() - 1000) << "far more than the lines of one trim's wait are kept";
    for (std::size_t i = 1; i < times.size(); ++i) ASSERT_EQ(times[i], times[i - 1] + 1) << "a line lost at " << i;

    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// The alert monitor may move its mark while a trim runs: to an old line
// the trim did not choose, say, when it starts again from its last place.
// The trim then chooses again under the lock, and the marked line stays.
TEST_F(EventLogTest, AMarkMovedWhileATrimRunsIsStillKept) {
    MirelaneEvent flood = event(2);
    flood.detail = std::string(1000, 'f');
    flood.via = "local";
    const std::string marked = *MirelaneEventLog::encodeLine(event(1));
    std::string content = marked;
    while (content.size() <= MirelaneEventLog::kRotationLimit) content += *MirelaneEventLog::encodeLine(flood);
    overwriteFile(file(), content);
    ::chmod(file().c_str(), 0600);

    // The trim's locked step waits for this holder; its first step does not.
    files::UniqueFd holder(::open(files::sideLockPath(file()).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
    MirelaneEventLog::append(event(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    MirelaneEventLog::writeAlertMark(std::string_view(marked).substr(0, marked.size() - 1));
    ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
    ASSERT_TRUE(MirelaneEventLog::waitForTrims());

    const std::string after = fileContents(file());
    EXPECT_LE(after.size(), MirelaneEventLog::kRotationLimit / 2 + marked.size());
    EXPECT_TRUE(after.starts_with(marked)) << "the marked line was dropped";
    EXPECT_TRUE(after.ends_with(*MirelaneEventLog::encodeLine(event(3))));
}

// Another user's events (marked "via") flood the log past its limit. The trim
// keeps, in their order and bytes: the line the alert monitor consumed last
// and every later event of the system's own writers, today's blocks of those
// writers, then the newest lines; older flood lines and yesterday's read
// events go.
TEST_F(EventLogTest, TheTrimKeepsWhatTheMonitorHasNotReadAndTodaysBlocksNotTheFlood) {
    const Date now = *LocalCalendar::fromLocal(2026, 6, 10, 12, 0, 0);
    const std::int64_t today = toUnixSecondsFloor(now) - 3600;
    const std::int64_t yesterday = today - 86'400;
    auto own = [](std::int64_t t, std::string kind, std::string target) {
        return MirelaneEvent{t, "web", std::move(kind), std::move(target), std::nullopt, std::nullopt, std::nullopt};
    };
    MirelaneEvent flood = own(today, "block", "flood.example");
    flood.detail = std::string(3000, 'f');
    flood.via = "local";
    const std::string floodLine = *MirelaneEventLog::encodeLine(flood);

    struct Line {
        std::string text;
        bool mustStay;
    };
    std::vector<Line> lines;
    auto add = [&](const MirelaneEvent& e, bool mustStay, int floodAfter) {
        lines.push_back({*MirelaneEventLog::encodeLine(e), mustStay});
        for (int i = 0; i < floodAfter; ++i) lines.push_back({floodLine, false});
    };
    add(own(yesterday, "block", "yesterday.example"), false, 100);
    lines.push_back({"not an event\n", false});
    add(own(today, "block", "read-today.example"), true, 200);
    add(own(yesterday + 10, "allow", "read-yesterday.example"), false, 100);
    const MirelaneEvent marked = own(today + 5, "allow", "monitor-was-here.example");
    add(marked, true, 150);
    add(own(today + 6, "allow", "unread.example"), true, 150);
    add(own(yesterday, "block", "unread-late-write.example"), true, 200);
    std::string content;
    for (const auto& l : lines) content += l.text;
    ASSERT_GT(content.size(), MirelaneEventLog::kRotationLimit);
    overwriteFile(file(), content);
    ::chmod(file().c_str(), 0600);
    std::string markText = *MirelaneEventLog::encodeLine(marked);
    markText.pop_back();
    MirelaneEventLog::writeAlertMark(markText);

    ASSERT_TRUE(MirelaneEventLog::trimIfNeeded(MirelaneEventLog::kRotationLimit, now));
    const std::string after = fileContents(file());
    EXPECT_LE(after.size(), MirelaneEventLog::kRotationLimit / 2);
    EXPECT_GT(after.size(), MirelaneEventLog::kRotationLimit / 2 - floodLine.size());
    // What stays is a subsequence of the lines, in order; those that must stay are there.
    std::size_t at = 0;
    std::size_t kept = 0;
    for (const auto& l : lines) {
        if (after.compare(at, l.text.size(), l.text) == 0) {
            at += l.text.size();
            ++kept;
        } else {
            EXPECT_FALSE(l.mustStay) << l.text;
        }
    }
    EXPECT_EQ(at, after.size()) << "only whole lines of the log, in its order";
    for (const char* gone : {"yesterday.example", "read-yesterday.example", "not an event"})
        EXPECT_EQ(after.find(gone), std::string::npos) << gone;
    EXPECT_GT(kept, 6u) << "the newest flood lines fill what is left";
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Without a mark, the unread events are kept only as today's blocks or
    // among the newest lines.
    overwriteFile(file(), content);
    std::filesystem::remove(MirelaneEventLog::alertMarkPath());
    ASSERT_TRUE(MirelaneEventLog::trimIfNeeded(MirelaneEventLog::kRotationLimit, now));
    const std::string unmarked = fileContents(file());
    EXPECT_NE(unmarked.find("read-today.example"), std::string::npos);
    EXPECT_EQ(unmarked.find("monitor-was-here.example"), std::string::npos);
    EXPECT_NE(unmarked.find("unread-late-write.example"), std::string::npos) << "among the newest";
}

// One line of a filter block of `target` at `t`.
std::string block(std::int64_t t, std::string target) {
    return *MirelaneEventLog::encodeLine(
        MirelaneEvent{t, "filter", "block", std::move(target), std::nullopt, std::nullopt, std::nullopt});
}

// A flood of real blocks of one site, more than the trim can keep, does not
// push out another site's earlier blocks of the day: each site's blocks are
// kept in turn, so the day's report still counts every site.
TEST_F(EventLogTest, AFloodOfOneSitesBlocksKeepsEveryOtherSitesBlocksOfTheDay) {
    const Date now = *LocalCalendar::fromLocal(2026, 6, 10, 12, 0, 0);
    const std::int64_t today = toUnixSecondsFloor(now) - 3600;
    std::string content;
    for (int i = 0; i < 3; ++i) content += block(today + i, "parent-blocked.example");
    content += block(today + 3, "other.example");
    std::size_t floodLines = 0;
    for (; content.size() <= MirelaneEventLog::kRotationLimit; ++floodLines)
        content += block(today + 10 + static_cast<std::int64_t>(floodLines) / 85, "flood.example");
    overwriteFile(file(), content);
    ::chmod(file().c_str(), 0600);
    ASSERT_TRUE(MirelaneEventLog::trimIfNeeded(MirelaneEventLog::kRotationLimit, now));
    const std::string after = fileContents(file());
    EXPECT_LE(after.size(), MirelaneEventLog::kRotationLimit / 2);
    const auto count = [&](const std::string& target) {
        std::size_t n = 0;
        for (auto at = after.find(target); at != std::string::npos; at = after.find(target, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("parent-blocked.example"), 3u);
    EXPECT_EQ(count("other.example"), 1u);
    EXPECT_GT(count("flood.example"), 1000u) << "the flood's newest fill what is left";
    EXPECT_LT(count("flood.example"), floodLines);
    EXPECT_EQ(after.rfind(block(today, "parent-blocked.example"), 0), 0u) << "in the log's order";
}

// One site's flood beside many other sites' blocks, the largest window a
// trim reads: the turns between the sites cost the number of blocks, not
// the flood's length times the sites, so the trim ends well within the time
// appenders wait for its lock (about a second here, against hours for turns
// times sites; the bound is wide for a machine a whole suite loads, where it
// took past three seconds, and scaled for the instrumented builds' slowdown).
TEST_F(EventLogTest, ATrimOfAFloodBesideManySitesIsLinearInTheLogsSize) {
    const Date now = *LocalCalendar::fromLocal(2026, 6, 10, 12, 0, 0);
    const std::int64_t today = toUnixSecondsFloor(now) - 3600;
    // About as many sites as flood lines: the most turns times sites a
    // window can hold.
    constexpr int kSites = 120'000;
    std::string content;
    for (int i = 0; i < kSites; ++i) content += block(today, "s" + std::to_string(i) + ".x");
    const std::string floodLine = block(today + 1, "f.x");
    while (content.size() <= 8 * MirelaneEventLog::kRotationLimit - floodLine.size()) content += floodLine;
    overwriteFile(file(), content);
    ::chmod(file().c_str(), 0600);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(MirelaneEventLog::trimIfNeeded(MirelaneEventLog::kRotationLimit, now));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(20) * testing::kSanitizerSlowdown)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string after = fileContents(file());
    EXPECT_LE(after.size(), MirelaneEventLog::kRotationLimit / 2);
    // Each site's block came before any second one of the flood's.
    std::size_t sites = 0, flood = 0;
    for (std::size_t at = 0, end; (end = after.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view line(after.data() + at, end - at);
        if (line.find("\"f.x\"") != std::string_view::npos) ++flood;
        else if (line.find("\"s") != std::string_view::npos) ++sites;
    }
    EXPECT_GT(sites, 10'000u);
    EXPECT_LE(flood, 1u);
}

// Today's blocks are found whatever the bytes of their line: a kind written
// with an escape is still the kind "block"; the flood's own blocks are not
// kept for it, nor a block whose "block" is only in another member.
TEST_F(EventLogTest, TheTrimFindsTodaysBlocksHoweverTheirLinesAreWritten) {
    const Date now = *LocalCalendar::fromLocal(2026, 6, 10, 12, 0, 0);
    const std::int64_t today = toUnixSecondsFloor(now) - 3600;
    const std::string t = std::to_string(today);
    MirelaneEvent flood{today, "web", "allow", "flood.example", std::nullopt, std::string(3000, 'f'), std::nullopt, "local"};
    const std::string floodLine = *MirelaneEventLog::encodeLine(flood);
    const std::string escaped = R"({"t":)" + t + R"(,"cat":"web","kind":"bl\u006fck","target":"escaped.example"})" "\n";
    const std::string spaced = R"({ "kind" : "block", "t" : )" + t + R"(, "cat" : "web", "target" : "spaced.example" })" "\n";
    const std::string notABlock =
        R"({"t":)" + t + R"(,"cat":"web","kind":"allow","target":"block.example"})" "\n";
    std::string content = escaped + spaced + notABlock;
    while (content.size() <= MirelaneEventLog::kRotationLimit) content += floodLine;
    overwriteFile(file(), content);
    ::chmod(file().c_str(), 0600);
    ASSERT_TRUE(MirelaneEventLog::trimIfNeeded(MirelaneEventLog::kRotationLimit, now));
    const std::string after = fileContents(file());
    EXPECT_EQ(after.rfind(escaped + spaced, 0), 0u) << "both blocks kept, first, byte for byte";
    EXPECT_EQ(after.find("block.example"), std::string::npos);
}

// The trim keeps whole, non-empty lines, each ending in a line feed, in
// their order: whatever the file ends with, wherever empty lines lie, and
// from a line start when only the file's end is read.
TEST_F(EventLogTest, TheTrimKeepsWholeLinesWhateverTheFileEndsWith) {
    struct Case {
        const char* name;
        std::string content;
        std::uint64_t maxBytes;
        std::string kept;
    };
    const Case cases[] = {
        {"a last line without a line feed", "1111\n2222\n3333\n4444\n55", 20, "4444\n55\n"},
        {"empty lines between kept lines", "11111111\n2222\n33\n\n44\n\n", 20, "33\n44\n"},
        // 8 limits are read: the window begins inside the first "bb" line.
        {"a window that begins inside a line", "aaaaaaaaa\nbb\n" + std::string(77, 'c') + "\nd\n", 10, "d\n"},
        {"a window that begins on a line feed", "aaaaaaaaa\nbb\ncc\n" + std::string(75, 'e') + "\nf\n", 10, "f\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overwriteFile(file(), c.content);
        ASSERT_TRUE(MirelaneEventLog::trimIfNeeded(c.maxBytes, Clock::system().now()));
        EXPECT_EQ(fileContents(file()), c.kept);
    }
}

TEST_F(EventLogTest, FilterThatKeepsEverythingLeavesTheFileUntouched) {
    const std::string content = *MirelaneEventLog::encodeLine(event(1)) + "\n\n" +
                                R"({"t":2,"cat":"c","kind":"k","extra":true})" + "\n" + "not json\n" +
                                R"({"t":3,"cat":"c","kind":"k"})";
    overwriteFile(file(), content);
    int calls = 0;
    MirelaneEventLog::filter([&](const MirelaneEvent&) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(fileContents(file()), content);
}

TEST_F(EventLogTest, FilterDropsRejectedEventsAndKeepsUnknownBytesAndUndecodableLines) {
    const std::string extra = R"({"t":2,"cat":"c","kind":"k","extra":{"a":[1,2]}})";
    const std::string content = *MirelaneEventLog::encodeLine(event(1)) + "\n" + extra + "\n" +
                                R"({"t":1.5,"cat":"c","kind":"k"})" + "\n" + R"({"t":3,"cat":"c"})" + "\n" +
                                R"({"t":4,"cat":"c","kind":"drop"})";
    overwriteFile(file(), content);
    ::chmod(file().c_str(), 0644);
    std::vector<std::int64_t> seen;
    MirelaneEventLog::filter([&](const MirelaneEvent& e) {
        seen.push_back(e.t);
        return e.kind != "drop";
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(fileContents(file()), *MirelaneEventLog::encodeLine(event(1)) + extra + "\n" +
                                   R"({"t":1.5,"cat":"c","kind":"k"})" + "\n" + R"({"t":3,"cat":"c"})" + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EventLogTest, FilterOnAMissingFileDoesNothing) {
    MirelaneEventLog::filter([](const MirelaneEvent&) { return false; });
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(EventLogTest, ReadSinceReturnsEachCompleteLineOnce) {
    for (int i = 1; i <= 3; ++i) MirelaneEventLog::append(event(i));
    const auto length = std::filesystem::file_size(file());
    auto r = MirelaneEventLog::readSince(0);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[2], event(3));
    EXPECT_EQ(r.newOffset, length);
    r = MirelaneEventLog::readSince(r.newOffset);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.newOffset, length);
    MirelaneEventLog::append(event(4));
    r = MirelaneEventLog::readSince(r.newOffset);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], event(4));
}

TEST_F(EventLogTest, ReadSinceSkipsBadLinesButMovesPastThem) {
    const std::string content = "garbage\n" + std::string(R"({"t":1.5,"cat":"c","kind":"k"})") + "\n\n" +
                                *MirelaneEventLog::encodeLine(event(9));
    overwriteFile(file(), content);
    const auto r = MirelaneEventLog::readSince(0);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], event(9));
    EXPECT_EQ(r.newOffset, content.size());
}

TEST_F(EventLogTest, ReadSinceHoldsBackUnterminatedLine) {
    const std::string first = *MirelaneEventLog::encodeLine(event(1));
    const std::string second = *MirelaneEventLog::encodeLine(event(2));
    overwriteFile(file(), first + second.substr(0, 10));
    auto r = MirelaneEventLog::readSince(0);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.newOffset, first.size());
    // The writer finishes the line: it is read whole, once.
    overwriteFile(file(), first + second);
    r = MirelaneEventLog::readSince(r.newOffset);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], event(2));
    EXPECT_EQ(r.newOffset, first.size() + second.size());
}

TEST_F(EventLogTest, ReadSinceStartsOverWhenTheFileShrank) {
    for (int i = 1; i <= 3; ++i) MirelaneEventLog::append(event(i));
    const auto before = MirelaneEventLog::readSince(0);
    // Rewritten shorter (as rotation or filter would): the old offset lies beyond its end.
    MirelaneEventLog::filter([](const MirelaneEvent& e) { return e.t == 3; });
    auto r = MirelaneEventLog::readSince(before.newOffset);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], event(3));
    EXPECT_EQ(r.newOffset, std::filesystem::file_size(file()));
}

TEST_F(EventLogTest, ReadSinceOnAMissingFileKeepsTheOffset) {
    const auto r = MirelaneEventLog::readSince(1234);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.newOffset, 1234u);
}

// ---- Against another local user (root only: the test acts as nobody).

constexpr uid_t kNobody = 65534;

// A process of another user that opens a side lock read-only, as anyone may
// try, and holds its flock shared until the test lets it go.
class OtherUserHolder {
public:
    enum Result { couldNotOpen = 0, couldNotLock = 1, holds = 2, didNotRun = 3 };

    explicit OtherUserHolder(const std::filesystem::path& lock) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);  // its end of file is the test's letting go
            int result = didNotRun;
            if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
                const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                result = fd < 0 ? couldNotOpen : ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? holds : couldNotLock;
            }
            (void)!::write(fromChild[1], &result, sizeof result);
            char c;
            while (::read(toChild[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        release_ = toChild[1];
        if (pid_ < 0 || ::read(fromChild[0], &result_, sizeof result_) != sizeof result_) result_ = didNotRun;
        ::close(fromChild[0]);
    }
    OtherUserHolder(const OtherUserHolder&) = delete;
    OtherUserHolder& operator=(const OtherUserHolder&) = delete;
    ~OtherUserHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    int result() const { return result_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int result_ = didNotRun;
};

struct SideLockCase {
    const char* name;
    // What happened to the side lock before the other user came (an older
    // install's loose lock, one given away).
    std::function<void(const std::filesystem::path&)> before;
    int heldBeforeTheAppend;  // an OtherUserHolder::Result
    bool trimmedAtOnce;       // the held lock is a stale one, no longer used
};

void PrintTo(const SideLockCase& c, std::ostream* os) { *os << c.name; }

class EventLogOtherUserTest : public ::testing::TestWithParam<SideLockCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        root.makeSystemFolders();
        // Open to every user down to the log, as the system's folders are.
        for (auto at = Paths::appSupport(); at.native().size() >= root.path().native().size(); at = at.parent_path())
            ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
    }
    std::filesystem::path file() const { return MirelaneEventLog::path(); }
    std::filesystem::path lock() const { return files::sideLockPath(file()); }
    TempRoot root;
};

// Any user with a shell would otherwise open the root-only log's side lock
// and hold it for ever, and every trim, and the appending thread of the
// filter, the guard or the daemon that ran it, would wait for ever. The side
// lock is root's and private (made so, repaired, replaced when given away),
// and a trim that still finds it held goes on without it and tries later.
TEST_P(EventLogOtherUserTest, AnotherUserCannotStallTheTrimThroughTheSideLock) {
    const SideLockCase& c = GetParam();
    MirelaneEventLog::append(event(1));
    struct stat st {};
    ASSERT_EQ(::stat(lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    c.before(lock());
    OtherUserHolder other(lock());
    ASSERT_NE(other.result(), OtherUserHolder::didNotRun);
    EXPECT_EQ(other.result(), c.heldBeforeTheAppend);

    growPastTheLimit(file());
    const std::string line = *MirelaneEventLog::encodeLine(event(2));
    const auto appended = testing::runInChildWithin(std::chrono::seconds(20), [] {
        MirelaneEventLog::append(event(2));
        return MirelaneEventLog::waitForTrims() ? 0 : 1;
    });
    ASSERT_TRUE(appended) << "the append waited without end for the lock another user holds";
    EXPECT_EQ(*appended, 0) << "the trim did not end";
    const std::string content = fileContents(file());
    EXPECT_TRUE(content.ends_with(line));
    EXPECT_EQ(content.size() <= MirelaneEventLog::kRotationLimit / 2 + line.size(), c.trimmedAtOnce) << content.size();

    // Whatever it was, the side lock is root's and private again: nobody
    // else may open it now.
    ASSERT_EQ(::lstat(lock().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    OtherUserHolder later(lock());
    EXPECT_EQ(later.result(), OtherUserHolder::couldNotOpen);
}

INSTANTIATE_TEST_SUITE_P(
    EventLog, EventLogOtherUserTest,
    ::testing::Values(
        SideLockCase{"AsMade", [](const std::filesystem::path&) {}, OtherUserHolder::couldNotOpen, true},
        // Held from before the repair, on the lock still in use: the trim is put off.
        SideLockCase{"Loosened", [](const std::filesystem::path& l) { ASSERT_EQ(::chmod(l.c_str(), 0644), 0); },
                     OtherUserHolder::holds, false},
        SideLockCase{"GivenAway",
                     [](const std::filesystem::path& l) {
                         ASSERT_EQ(::chown(l.c_str(), kNobody, kNobody), 0);
                         ASSERT_EQ(::chmod(l.c_str(), 0644), 0);
                     },
                     OtherUserHolder::holds, true}),
    [](const ::testing::TestParamInfo<SideLockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirelane
