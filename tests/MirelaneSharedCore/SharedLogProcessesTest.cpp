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
#include <vector>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelaneSharedCore/EventLog.h"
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
    if (role == "events") {
        // 2 KiB per event: a few thousand appends cross the 2 MiB limit several times.
        const std::string detail(2048, 'd');
        for (int i = 0; i < count; ++i) {
            MirelaneEventLog::append(MirelaneEvent{i, "test", "child", id, std::nullopt, detail, std::nullopt});
        }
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

}  // namespace
}  // namespace mirelane
