// Scrubbing throughput: ordinary 200-byte log lines, and adversarial runs
// ("a.a.a…", "x@y.y.y…") at several lengths up to and past 64 KiB, which must
// grow linearly (see the BigO fit). The reference is memcpy of the same bytes;
// a plain ICU search of the host expression shows the quadratic growth the
// scrubber avoids.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "MirelaneSharedCore/LogScrub.h"

namespace {

std::string line200() {
    std::string s =
        "[2026-01-02 03:04:05.678] FilterControl.applyPolicy(): blocked flow to tracker.example.org:443 for "
        "/Users/alice/Library/Caches id=0123456789abcdef user=jane@example.com via https://x.example/q?a=1";
    s.resize(200, ' ');
    return s;
}

// A line with nothing to scrub: the common case.
std::string plainLine200() {
    std::string s =
        "[2026-01-02 03:04:05.678] DaemonCore.tick(): policy unchanged, 12 rules, 3 schedules active, "
        "next check in 60 s; filter enabled, exec guard enabled, usage flushed (4 apps, 2 sites)";
    s.resize(200, ' ');
    return s;
}

std::string dotRun(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "a.";
    s.resize(n);
    return s;
}

std::string emailRun(std::size_t n) {
    std::string s = "x@";
    while (s.size() < n) s += "y.";
    s.resize(n);
    return s;
}

void BM_Memcpy200(benchmark::State& state) {
    const std::string in = line200();
    std::vector<char> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Memcpy200);

// Scrubs the same input on every iteration, counting its bytes.
void scrubEach(benchmark::State& state, const std::string& in) {
    for (auto _ : state) benchmark::DoNotOptimize(mirelane::mlLogScrub(in));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Scrubs a run of the benchmark's length made by `make`, for the complexity fit.
void scrubRun(benchmark::State& state, std::string (*make)(std::size_t)) {
    scrubEach(state, make(static_cast<std::size_t>(state.range(0))));
    state.SetComplexityN(state.range(0));
}

void BM_Scrub200ByteLine(benchmark::State& state) { scrubEach(state, line200()); }
BENCHMARK(BM_Scrub200ByteLine);

void BM_ScrubPlain200ByteLine(benchmark::State& state) { scrubEach(state, plainLine200()); }
BENCHMARK(BM_ScrubPlain200ByteLine);

void BM_ScrubDotRun(benchmark::State& state) { scrubRun(state, dotRun); }
BENCHMARK(BM_ScrubDotRun)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity(benchmark::oN);

void BM_ScrubEmailRun(benchmark::State& state) { scrubRun(state, emailRun); }
BENCHMARK(BM_ScrubEmailRun)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity(benchmark::oN);

// Non-ASCII letters inside labels: the long s (which case-insensitive [a-z]
// takes) and e-acute (which it does not).
std::string foldedRun(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "\xC5\xBF-a-\xC3\xA9-a.";
    s.resize(n - n % 10);  // whole 10-byte units: no character cut in two
    return s;
}

void BM_ScrubFoldedRun(benchmark::State& state) { scrubRun(state, foldedRun); }
BENCHMARK(BM_ScrubFoldedRun)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity(benchmark::oN);

void BM_MemcpyRun(benchmark::State& state) {
    const std::string in = dotRun(static_cast<std::size_t>(state.range(0)));
    std::vector<char> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemcpyRun)->RangeMultiplier(4)->Range(4 << 10, 256 << 10);

// What a plain search would cost on the same run (kept to small lengths: it
// grows with the square of the length).
void BM_PlainIcuHostSearchDotRun(benchmark::State& state) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(dotRun(static_cast<std::size_t>(state.range(0))));
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher m(icu::UnicodeString::fromUTF8(R"(\b([a-z0-9-]+\.)+[a-z]{2,}\b)"), UREGEX_CASE_INSENSITIVE,
                        status);
    for (auto _ : state) {
        m.reset(text);
        int found = 0;
        while (m.find()) ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlainIcuHostSearchDotRun)->RangeMultiplier(2)->Range(1 << 10, 8 << 10)->Complexity(benchmark::oNSquared);

}  // namespace
