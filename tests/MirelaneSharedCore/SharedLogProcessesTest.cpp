// Several real processes appending to the shared logs at once, with
// rotations in between: no line may be lost or torn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/ProcessIdentity.h"
#include "MirelaneSharedCore/EventLog.h"
#include "MirelaneSharedCore/FileLog.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

constexpr const char* kChildVariable = "MIRELANE_SHARED_LOG_TEST_CHILD";
constexpr int kChildren = 4;

bool allMarked(const std::string& prefix) {
    for (int c = 0; c < kChildren; ++c) {
        if (!std::filesystem::exists(Paths::root() / (prefix + "child" + std::to_string(c)))) return false;
    }
    return true;
}

// The child side: this test binary started again with kChildVariable set to
// "<role> <id> <count>". It runs before main and exits.
//
// Writers start together, write at least `count` lines, and go on writing
// until every writer has written its count, so that all of them are still
// appending during the last rotations, whose effect the parent checks. Each
// prints the number of its last line.
void runChild(const std::string& job) {
    std::istringstream in(job);
    std::string role;
    std::string id;
    int count = 0;
    in >> role >> id >> count;
    if (role == "shared") {
        MLLOG("hello from " + id);
        MLLog::shared().flush();
        return;
    }
    std::ofstream(Paths::root() / ("ready-" + id)).put('1');
    while (!allMarked("ready-")) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::function<void(int)> write;
    std::function<void()> settle = [] {};
    std::unique_ptr<MLLog> log;
    if (role == "events") {
        // 2 KiB per event: a few thousand appends cross the 2 MiB limit several times.
        write = [&, detail = std::string(2048, 'd')](int i) {
            MirelaneEventLog::append(MirelaneEvent{i, "test", "child", id, std::nullopt, detail, std::nullopt});
        };
    } else {
        // ~260 bytes per line into one shared file: several 2 MiB trims.
        log = std::make_unique<MLLog>(Paths::systemLogs() / "shared.txt", Paths::runDir() / "absent.sock", id);
        write = [&, padding = std::string(200, 'p')](int i) {
            log->log(id + " " + std::to_string(i) + " " + padding, "run()", "Child.cpp");
        };
        settle = [&] { log->flush(); };
    }
    int i = 0;
    for (; i < count; ++i) write(i);
    settle();
    std::ofstream(Paths::root() / ("done-" + id)).put('1');
    for (; !allMarked("done-") && i < 10 * count; ++i) {
        write(i);
        if (i % 50 == 0) settle();
    }
    settle();
    // The trims its appends asked for end before it does (it ends with _Exit).
    if (!MirelaneEventLog::waitForTrims()) std::_Exit(3);
    std::printf("last %d\n", i - 1);
    std::fflush(stdout);  // the child ends with _Exit
}

const bool kIsChild = [] {
    if (const char* job = std::getenv(kChildVariable)) {
        runChild(job);
        std::_Exit(0);
    }
    return false;
}();

// Runs the writers and gives the number of each one's last line.
std::map<std::string, std::int64_t> runChildren(const std::string& role, int count) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::thread> threads;
    std::vector<SysResult<ProcessResult>> results(kChildren, std::unexpected(SysError{}));
    for (int c = 0; c < kChildren; ++c) {
        threads.emplace_back([&, c] {
            ProcessRequest request;
            request.argv = {self};
            request.timeout = std::chrono::seconds(60);
            request.environment = {{kChildVariable, role + " child" + std::to_string(c) + " " + std::to_string(count)},
                                   {"MIRELANE_ROOT", Paths::root().string()}};
            results[c] = ProcessRunner::shared().run(request);
        });
    }
    for (auto& t : threads) t.join();
    std::map<std::string, std::int64_t> last;
    for (int c = 0; c < kChildren; ++c) {
        const auto& r = results[c];
        EXPECT_TRUE(r) << r.error().message();
        if (!r) continue;
        EXPECT_TRUE(r->succeeded()) << r->standardError;
        const auto at = r->standardOutput.rfind("last ");
        EXPECT_NE(at, std::string::npos) << r->standardOutput;
        if (at != std::string::npos) last["child" + std::to_string(c)] = std::stoll(r->standardOutput.substr(at + 5));
    }
    return last;
}

// Rotation keeps the newest lines of the one global order of appends, and each
// writer's lines appear in it in its own order; so what survives of each
// writer is a run of consecutive numbers ending with its last. A line lost to
// a race shows as a gap.
void expectEachWriterContiguousToItsEnd(const std::map<std::string, std::vector<std::int64_t>>& seen,
                                        const std::map<std::string, std::int64_t>& last) {
    EXPECT_FALSE(seen.empty());
    for (const auto& [writer, numbers] : seen) {
        ASSERT_FALSE(numbers.empty());
        ASSERT_TRUE(last.contains(writer)) << writer;
        EXPECT_EQ(numbers.back(), last.at(writer)) << writer;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << writer << " lost a line";
        }
    }
}

TEST(SharedLogProcesses, EventLogAppendsFromSeveralProcessesLoseAndTearNoLine) {
    testing::TempRoot root;
    root.makeSystemFolders();
    constexpr int kCount = 700;  // 4 x 700 x ~2.1 KiB = ~5.8 MiB: several rotations
    const auto last = runChildren("events", kCount);

    const std::string content = testing::fileContents(MirelaneEventLog::path());
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    EXPECT_LT(content.size(), 2'200'000u);  // it was rotated
    std::map<std::string, std::vector<std::int64_t>> seen;
    std::size_t lines = 0;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        ++lines;
        const auto e = MirelaneEvent::decodeLine(line);
        ASSERT_TRUE(e) << "torn line: " << line.substr(0, 80);
        ASSERT_TRUE(e->target);
        seen[*e->target].push_back(e->t);
    }
    expectEachWriterContiguousToItsEnd(seen, last);
    // Reading from the start gives every line of the file.
    EXPECT_EQ(MirelaneEventLog::readSince(0).events.size(), lines);
}

TEST(SharedLogProcesses, FileLogLinesFromSeveralProcessesWithTrimsLoseAndTearNoLine) {
    testing::TempRoot root;
    root.makeSystemFolders();
    constexpr int kCount = 5000;  // 4 x 5000 x ~260 B = ~5 MiB: several trims
    const auto last = runChildren("filelog", kCount);

    const std::string content = testing::fileContents(Paths::systemLogs() / "shared.txt");
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    EXPECT_LT(content.size(), 2'200'000u);  // it was trimmed
    std::map<std::string, std::vector<std::int64_t>> seen;
    std::istringstream in(content);
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) {
        // "[yyyy-MM-dd HH:mm:ss.SSS] Child.run(): child<n> <i> <200 x p>"
        std::istringstream fields(line.size() > 39 ? line.substr(39) : "");
        std::string writer;
        std::int64_t number = -1;
        std::string padding;
        fields >> writer >> number >> padding;
        const bool whole = line.size() > 39 && line[0] == '[' && line.compare(25, 14, " Child.run(): ") == 0 &&
                           padding == std::string(200, 'p') && number >= 0;
        // The trim cuts by bytes, so only the first line may be a fragment.
        if (first && !whole) continue;
        ASSERT_TRUE(whole) << "torn line: " << line.substr(0, 80);
        seen[writer].push_back(number);
    }
    expectEachWriterContiguousToItsEnd(seen, last);
}

TEST(SharedLogProcesses, SharedInstanceWritesWhereTheProcessBelongs) {
    testing::TempRoot root;
    root.makeSystemFolders();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    ProcessRequest request;
    request.argv = {self};
    request.environment = {{kChildVariable, "shared child 1"}, {"MIRELANE_ROOT", Paths::root().string()}};
    const auto result = ProcessRunner::shared().run(request);
    ASSERT_TRUE(result && result->succeeded());
    const auto expected = ProcessIdentity::isRoot()
                              ? Paths::systemLogs() / "mirelane-daemon.txt"
                              : Paths::userLogs(ProcessIdentity::realUid()) / "mirelane-debug.txt";
    const std::string content = testing::fileContents(expected);
    EXPECT_NE(content.find("] SharedLogProcessesTest.runChild(): hello from child\n"), std::string::npos) << content;
    EXPECT_NE(result->standardOutput.find("[MLLOG] writing to: " + expected.string()), std::string::npos);
    if (ProcessIdentity::isRoot()) {
        EXPECT_EQ(std::filesystem::status(expected).permissions(), std::filesystem::perms(0644));
        EXPECT_EQ(std::filesystem::status(Paths::systemLogs()).permissions(), std::filesystem::perms(0755));
    }
}

}  // namespace
}  // namespace mirelane
