// A cache hit of DaemonState::appUsageMinutesToday() from 8 threads at once
// (ten apps in the answer), against one uncontended lock and unlock of a
// std::mutex. The ratio is the cost of the hit: the lock under contention and
// the copy of the answer.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include "DaemonStateBench.h"

namespace {

using mirelane::DaemonState;

struct Fixture : mirelane::bench::DaemonStateRoot {
    Fixture() { refresh(); }
    // An answer that stays fresh for far longer than the run.
    void refresh() {
        state->withUsageCache([](DaemonState::UsageCache& c) {
            std::map<std::string, std::int64_t> usage;
            for (int i = 0; i < 10; ++i) usage["com.example.App" + std::to_string(i)] = 10 + i;
            c.usageCache = usage;
            c.usageCacheAt = mirelane::Clock::system().now();
            c.usageCacheTTL = 1e9;
        });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_UsageCacheHit(benchmark::State& s) {
    DaemonState& state = *fixture().state;
    for (auto _ : s) benchmark::DoNotOptimize(state.appUsageMinutesToday());
}
BENCHMARK(BM_UsageCacheHit)->Threads(8)->UseRealTime();

void BM_ReferenceUncontendedMutex(benchmark::State& s) {
    std::mutex m;
    for (auto _ : s) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_ReferenceUncontendedMutex);

}  // namespace

BENCHMARK_MAIN();
