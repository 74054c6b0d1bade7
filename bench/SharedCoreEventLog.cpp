// One event append (encode, rotation check, shared side lock, one O_APPEND
// write, close) against one raw write(2) of the same line to an open
// O_APPEND descriptor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "BenchFolders.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"

namespace {

mirelane::MirelaneEvent sampleEvent() {
    return {1767225600, "filter", "flowBlocked", "tracker.example.org", "com.example.Browser", "rule=ads",
            std::vector<std::string>{"ads"}};
}

void BM_RawAppendWrite(benchmark::State& state) {
    const auto folder = mirelane::bench::makeTempFolder();
    const auto line = *mirelane::MirelaneEventLog::encodeLine(sampleEvent());
    int fd = ::open((folder / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        if (++n % 10000 == 0) {
            state.PauseTiming();
            (void)::ftruncate(fd, 0);
            state.ResumeTiming();
        }
    }
    ::close(fd);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RawAppendWrite);

// The whole append, rotation included: at 2 MiB the file is cut to its
// newest whole lines. The trim runs beside the appends, on a thread of its
// own; what it costs the appending thread (its lock, the file opened anew,
// the process's second thread) is amortised over the appends in between.
void BM_EventAppend(benchmark::State& state) {
    const auto root = mirelane::bench::makeTempFolder();
    mirelane::Paths::setRootForTesting(root);
    std::filesystem::create_directories(mirelane::Paths::appSupport());
    const auto event = sampleEvent();
    for (auto _ : state) mirelane::MirelaneEventLog::append(event);
    mirelane::MirelaneEventLog::waitForTrims();
    mirelane::Paths::setRootForTesting({});
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_EventAppend);

// The append between rotations: the file is cut in place (untimed) as the
// reference's is, so the ratio to BM_RawAppendWrite is what the lock, the
// checks and the encoding add to the one write.
void BM_EventAppendBetweenRotations(benchmark::State& state) {
    const auto root = mirelane::bench::makeTempFolder();
    mirelane::Paths::setRootForTesting(root);
    std::filesystem::create_directories(mirelane::Paths::appSupport());
    const auto file = mirelane::MirelaneEventLog::path();
    const auto event = sampleEvent();
    int n = 0;
    for (auto _ : state) {
        mirelane::MirelaneEventLog::append(event);
        if (++n % 10000 == 0) {
            state.PauseTiming();
            (void)::truncate(file.c_str(), 0);
            state.ResumeTiming();
        }
    }
    mirelane::Paths::setRootForTesting({});
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_EventAppendBetweenRotations);

void BM_EncodeLine(benchmark::State& state) {
    const auto event = sampleEvent();
    for (auto _ : state) benchmark::DoNotOptimize(mirelane::MirelaneEventLog::encodeLine(event));
}
BENCHMARK(BM_EncodeLine);

}  // namespace
