// The session-file parser over a 10 MB file made by repeating the real
// Chromium fixture's commands. Reference, in the same binary over the same
// file: read(2) of the whole file plus a memcpy of it, the least a reader
// that looks at every byte must do. Target: at least 200 MB/s for the parse
// (read included); the parse benchmark reports its ratio to the reference
// as "x_reference" (the reference's time over the parse's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "Execwarden/opentabs/SNSSParser.h"

using namespace mirelane::execwarden;

namespace {

constexpr std::size_t kFileBytes = 10u << 20;

struct SessionFile {
    SessionFile() {
        const auto fixture = std::filesystem::path(MIRELANE_SOURCE_DIR) /
                             "tests/Execwarden/fixtures/chromium/profile/Default/Sessions/Session_fixture";
        std::ifstream in(fixture, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() <= 8) std::abort();
        const std::string commands = bytes.substr(8);
        std::string data = bytes.substr(0, 8);
        while (data.size() + commands.size() <= kFileBytes) data += commands;
        std::string templ = (std::filesystem::temp_directory_path() / "mirelane-snss-XXXXXX").string();
        const int fd = ::mkstemp(templ.data());
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
        ::close(fd);
        path = templ;
        size = data.size();
    }
    ~SessionFile() { std::filesystem::remove(path); }
    std::string read() const {
        std::string out(size, '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t have = 0;
        while (have < size) {
            const ssize_t n = ::read(fd, out.data() + have, size - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return out;
    }
    std::filesystem::path path;
    std::size_t size = 0;
};

const SessionFile& file() {
    static const SessionFile f;
    return f;
}

double referenceSecondsPerPass() {
    static const double seconds = [] {
        std::vector<char> copy(file().size);
        for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(file().read());  // warm the page cache
        const auto start = std::chrono::steady_clock::now();
        constexpr int passes = 50;
        for (int i = 0; i < passes; ++i) {
            const std::string data = file().read();
            std::memcpy(copy.data(), data.data(), data.size());
            benchmark::DoNotOptimize(copy.data());
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / passes;
    }();
    return seconds;
}

void BM_ReadAndMemcpy(benchmark::State& state) {
    std::vector<char> copy(file().size);
    for (auto _ : state) {
        const std::string data = file().read();
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file().size));
}
BENCHMARK(BM_ReadAndMemcpy)->Unit(benchmark::kMillisecond);

void BM_ReadAndParse(benchmark::State& state) {
    const double reference = referenceSecondsPerPass();
    std::size_t tabs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto parsed = SNSSParser::parse(file().read());
        tabs = parsed ? parsed->size() : 0;
        benchmark::DoNotOptimize(tabs);
    }
    const double perPass = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file().size));
    state.counters["MB_per_s"] = static_cast<double>(file().size) / perPass / 1e6;
    state.counters["x_reference"] = reference / perPass;
    state.counters["tabs"] = static_cast<double>(tabs);
}
BENCHMARK(BM_ReadAndParse)->Unit(benchmark::kMillisecond);

}  // namespace
