// The caller's cost of one mllog call (format the line, queue the write and
// the post) against one write(2) of the same line to an O_APPEND file: the
// file log must cost the caller no more than a plain write would.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "BenchFolders.h"
#include "MirelaneSharedCore/FileLog.h"

namespace {

const std::string kMessage = "applyPolicy: 12 rules, 3 schedules, filter enabled, exec guard enabled";
constexpr int kBatch = 1000;  // the background catches up between batches, untimed

void BM_RawWriteOfTheLine(benchmark::State& state) {
    const auto folder = mirelane::bench::makeTempFolder();
    const auto file = folder / "raw.txt";
    const std::string line =
        mirelane::MLLog::formatLine(std::chrono::system_clock::now(), kMessage, "applyPolicy()", "FilterControl.cpp");
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        if (++n % kBatch == 0) {
            state.PauseTiming();
            (void)::ftruncate(fd, 0);
            state.ResumeTiming();
        }
    }
    ::close(fd);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RawWriteOfTheLine);

void BM_MLLogCallerCost(benchmark::State& state) {
    const auto folder = mirelane::bench::makeTempFolder();
    // No daemon listens: each post fails at connect, on the post thread.
    mirelane::MLLog log(folder / "log.txt", folder / "absent.sock", "bench");
    int n = 0;
    for (auto _ : state) {
        log.log(kMessage, "applyPolicy()", "FilterControl.cpp");
        if (++n % kBatch == 0) {
            state.PauseTiming();
            log.flush();
            log.flushPosts();
            state.ResumeTiming();
        }
    }
    log.flush();
    log.flushPosts();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_MLLogCallerCost);

}  // namespace
