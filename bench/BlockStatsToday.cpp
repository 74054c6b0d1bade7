// Today's blocked-attempt statistics over a full event log (2 MiB, the
// rotation limit) against jq re-printing the same file (`jq -c .`): both read
// and decode every line. The target is under 30 ms per call; the ratio to jq
// is reported as "vs_jq".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchFolders.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/channel/ReportInputs.h"

namespace {

// A sandbox root whose events.jsonl holds just under 2 MiB of today's block
// events over a few hundred targets, as a busy day leaves it.
struct EventLogFixture {
    std::filesystem::path root = mirelane::bench::makeTempFolder();
    EventLogFixture() {
        mirelane::Paths::setRootForTesting(root);
        std::filesystem::create_directories(mirelane::Paths::appSupport());
        const std::int64_t now = mirelane::toUnixSecondsFloor(mirelane::Clock::system().now());
        std::string text;
        for (int i = 0; text.size() < mirelane::MirelaneEventLog::kRotationLimit - 300; ++i) {
            mirelane::MirelaneEvent e;
            e.t = now - (i % 600);
            e.cat = i % 3 == 0 ? "launch" : (i % 3 == 1 ? "filter" : "category:social");
            e.kind = "block";
            e.target = "target" + std::to_string(i % 400) + ".example";
            e.app = "com.example.Browser";
            e.detail = "blocked by rule " + std::to_string(i % 17);
            if (i % 5 == 0) e.categories = std::vector<std::string>{"games", "category:video"};
            text += *mirelane::MirelaneEventLog::encodeLine(e);
        }
        if (!mirelane::files::writeFileAtomically(mirelane::MirelaneEventLog::path(), text, 0600)) std::abort();
    }
    ~EventLogFixture() {
        mirelane::Paths::setRootForTesting({});
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

double jqSeconds = 0;

void BM_JqReprint(benchmark::State& state) {
    EventLogFixture fixture;
    mirelane::ProcessRequest request;
    request.argv = {"jq", "-c", ".", mirelane::MirelaneEventLog::path().string()};
    request.maxOutputBytes = 8u << 20;
    auto& runner = mirelane::ProcessRunner::shared();
    if (auto probe = runner.run(request); !probe || !probe->succeeded()) {
        state.SkipWithError("jq is not available");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto r = runner.run(request);
        benchmark::DoNotOptimize(r);
        ++runs;
    }
    jqSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(runs);
}
BENCHMARK(BM_JqReprint)->Unit(benchmark::kMillisecond);

void BM_BlockStatsToday(benchmark::State& state) {
    EventLogFixture fixture;
    const mirelane::ReportInputs inputs(mirelane::ReportInputs::Dependencies{});
    const auto start = std::chrono::steady_clock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto stats = inputs.blockStatsToday();
        benchmark::DoNotOptimize(stats);
        ++runs;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(runs);
    state.counters["ms_per_call"] = seconds * 1000;
    state.counters["under_30ms"] = seconds < 0.030 ? 1 : 0;
    if (jqSeconds > 0) state.counters["vs_jq"] = seconds / jqSeconds;
}
BENCHMARK(BM_BlockStatsToday)->Unit(benchmark::kMillisecond);

}  // namespace
