// The diagnostic export's tail of a log file (read whole, checked as UTF-8,
// the last 500 newline-separated pieces cut out and copied) on a 2 MiB file
// of 20,000 lines, against reading the same file whole in this binary: the
// ratio is what the check and the cut cost over the read itself.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Mirelane/core/DiagnosticBundle.h"
#include "MirelanePlatform/base/Files.h"

using namespace mirelane;

namespace {

// 20,000 lines of 104 bytes and a newline: 2,100,000 bytes, about 2 MiB,
// with a few non-ASCII characters as real logs have.
struct LogFile {
    LogFile() {
        path = std::filesystem::temp_directory_path() / ("mirelane-bench-tail-" + std::to_string(::getpid()) + ".txt");
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 20000; ++i) {
            std::string line = "2026-12-13T23:00:00Z mirelaned[42] blocked \xE2\x80\x94 host-" + std::to_string(i);
            line.resize(104, '.');
            out << line << '\n';
        }
    }
    ~LogFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

const LogFile& logFile() {
    static const LogFile file;
    return file;
}

void BM_ReadWholeFile(benchmark::State& state) {
    const auto& path = logFile().path;
    for (auto _ : state) {
        auto content = files::readFile(path);
        if (!content) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(content->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadWholeFile);

void BM_DiagnosticTail(benchmark::State& state) {
    const auto& path = logFile().path;
    for (auto _ : state) {
        std::string tail = DiagnosticBundle::tail(path);
        if (tail.starts_with("<missing")) {
            state.SkipWithError("tail failed");
            return;
        }
        benchmark::DoNotOptimize(tail.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_DiagnosticTail);

}  // namespace

BENCHMARK_MAIN();
