// Several real processes appending to the shared logs at once, with
// rotations in between: no line may be lost or torn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// The child side: this test binary started again with kChildVariable set to
// "<role> <id> <count>". It runs before main and exits.
void runChild(const std::string& spec) {
    std::istringstream in(spec);
    std::string role;
    std::string id;
    int count = 0;
    in >> role >> id >> count;
    // Start together, so that appends and rotations really overlap: each
    // child announces itself and waits for the others.
    if (role != "shared") {
        std::ofstream(Paths::root() / ("ready-" + id)).put('1');
        for (bool all = false; !all;) {
            all = true;
            for (int c = 0; c < kChildren; ++c) {
                all = all && std::filesystem::exists(Paths::root() / ("ready-child" + std::to_string(c)));
            }
            if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (role == "events") {
        // 2 KiB per event: a few thousand appends cross the 2 MiB limit several times.
        const std::string detail(2048, 'd');
        for (int i = 0; i < count; ++i) {
            MirelaneEventLog::append(MirelaneEvent{i, "test", "child", id, std::nullopt, detail, std::nullopt});
        }
    } else if (role == "filelog") {
        // ~260 bytes per line into one shared file: several 2 MiB trims.
        MLLog log(Paths::systemLogs() / "shared.txt", Paths::runDir() / "absent.sock", id);
        const std::string padding(200, 'p');
        for (int i = 0; i < count; ++i) log.log(id + " " + std::to_string(i) + " " + padding, "run()", "Child.cpp");
        log.flush();
    } else if (role == "shared") {
        MLLOG("hello from " + id);
        MLLog::shared().flush();
    }
}

const bool kIsChild = [] {
    if (const char* spec = std::getenv(kChildVariable)) {
        runChild(spec);
        std::_Exit(0);
    }
    return false;
}();

void runChildren(const std::string& role, int count) {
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
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->succeeded()) << r->standardError;
    }
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Rotation keeps the newest lines of the one global order of appends, and each
// writer's lines appear in it in its own order; so what survives of each
// writer is a run of consecutive numbers ending with its last. A line lost to
// a race shows as a gap.
void expectEachWriterContiguousToItsEnd(const std::map<std::string, std::vector<std::int64_t>>& seen, int count) {
    EXPECT_FALSE(seen.empty());
    for (const auto& [writer, numbers] : seen) {
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), count - 1) << writer;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << writer << " lost a line";
        }
    }
}

TEST(SharedLogProcesses, EventLogAppendsFromSeveralProcessesLoseAndTearNoLine) {
    testing::TempRoot root;
    root.makeSystemFolders();
    constexpr int kCount = 700;  // 4 x 700 x ~2.1 KiB = ~5.8 MiB: several rotations
    runChildren("events", kCount);

    const std::string content = readAll(MirelaneEventLog::path());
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
    expectEachWriterContiguousToItsEnd(seen, kCount);
    // Reading from the start gives every line of the file.
    EXPECT_EQ(MirelaneEventLog::readSince(0).events.size(), lines);
}

TEST(SharedLogProcesses, FileLogLinesFromSeveralProcessesWithTrimsLoseAndTearNoLine) {
    testing::TempRoot root;
    root.makeSystemFolders();
    constexpr int kCount = 10000;  // 4 x 10000 x ~260 B = ~10 MiB: several trims
    runChildren("filelog", kCount);

    const std::string content = readAll(Paths::systemLogs() / "shared.txt");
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
    expectEachWriterContiguousToItsEnd(seen, kCount);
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
    const std::string content = readAll(expected);
    EXPECT_NE(content.find("] SharedLogProcessesTest.runChild(): hello from child\n"), std::string::npos) << content;
    EXPECT_NE(result->standardOutput.find("[MLLOG] writing to: " + expected.string()), std::string::npos);
    if (ProcessIdentity::isRoot()) {
        EXPECT_EQ(std::filesystem::status(expected).permissions(), std::filesystem::perms(0644));
        EXPECT_EQ(std::filesystem::status(Paths::systemLogs()).permissions(), std::filesystem::perms(0755));
    }
}

}  // namespace
}  // namespace mirelane
