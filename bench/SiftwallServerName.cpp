// extractServerName on the captured ClientHellos (tests/Siftwall/fixtures),
// against one memchr pass over the same bytes. The goal: under 1 µs a hello.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Siftwall/ServerName.h"

namespace {

std::vector<std::vector<std::uint8_t>> hellos() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(MIRELANE_SOURCE_DIR) /
                                                                 "tests/Siftwall/fixtures")) {
        if (entry.path().extension() != ".hex") continue;
        std::ifstream in(entry.path());
        std::string hex;
        std::getline(in, hex);
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(bytes));
    }
    return out;
}

void BM_ExtractServerName(benchmark::State& state) {
    const auto all = hellos();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mirelane::extractServerName(all[i]));
        if (++i == all.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ExtractServerName);

void BM_MemchrPass(benchmark::State& state) {
    const auto all = hellos();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(all[i].data(), 0xEE, all[i].size()));
        if (++i == all.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MemchrPass);

}  // namespace
