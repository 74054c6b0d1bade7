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
#include "MirelanePlatform/base/LocalCalendar.h"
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

// The trim of the largest window it reads (16 MiB: eight times the 2 MiB
// limit), one site's flood beside 120,000 other sites' blocks of the day,
// against reading the same file whole. Target: under a second.
const mirelane::Date kTrimNow = mirelane::fromUnixSeconds(1767268800);  // 2026-01-01 12:00 UTC

std::string floodBesideManySites() {
    std::string content;
    auto block = [](std::int64_t t, std::string target) {
        return *mirelane::MirelaneEventLog::encodeLine(
            {t, "filter", "block", std::move(target), std::nullopt, std::nullopt, std::nullopt});
    };
    const std::int64_t today = mirelane::toUnixSecondsFloor(mirelane::LocalCalendar::startOfDay(kTrimNow)) + 1;
    for (int i = 0; i < 120000; ++i) content += block(today, "s" + std::to_string(i) + ".x");
    const std::string flood = block(today + 1, "f.x");
    while (content.size() <= 8 * mirelane::MirelaneEventLog::kRotationLimit - flood.size()) content += flood;
    return content;
}

void writeWhole(const std::filesystem::path& file, const std::string& content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (std::size_t at = 0; at < content.size();) {
        const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void BM_ReadSixteenMiBReference(benchmark::State& state) {
    const auto folder = mirelane::bench::makeTempFolder();
    const auto file = folder / "events.jsonl";
    writeWhole(file, floodBesideManySites());
    std::string buffer(16u << 20, '\0');
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t got = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;) got += static_cast<std::size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(got);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReadSixteenMiBReference)->Unit(benchmark::kMillisecond);

void BM_TrimFloodBesideManySites(benchmark::State& state) {
    const auto root = mirelane::bench::makeTempFolder();
    mirelane::Paths::setRootForTesting(root);
    std::filesystem::create_directories(mirelane::Paths::appSupport());
    const auto file = mirelane::MirelaneEventLog::path();
    const std::string content = floodBesideManySites();
    for (auto _ : state) {
        state.PauseTiming();
        writeWhole(file, content);
        state.ResumeTiming();
        benchmark::DoNotOptimize(mirelane::MirelaneEventLog::trimIfNeeded(mirelane::MirelaneEventLog::kRotationLimit, kTrimNow));
    }
    mirelane::Paths::setRootForTesting({});
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_TrimFloodBesideManySites)->Unit(benchmark::kMillisecond);

void BM_EncodeLine(benchmark::State& state) {
    const auto event = sampleEvent();
    for (auto _ : state) benchmark::DoNotOptimize(mirelane::MirelaneEventLog::encodeLine(event));
}
BENCHMARK(BM_EncodeLine);

}  // namespace
