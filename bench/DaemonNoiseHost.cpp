// HostCategorizer::isNoiseHost over about 100k hosts made from Debian's public
// suffix list, against the floor of any host filter: one bare hash-set probe
// per host, with no lower-casing and no shape test.
#include "mirelaned/activity/HostCategorizer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::size_t kHosts = 100'000;

std::vector<std::string> suffixes() {
    std::vector<std::string> rules;
    std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with("//")) continue;
        if (line.starts_with("*.")) line = line.substr(2);
        if (line.starts_with("!")) line = line.substr(1);
        rules.push_back(line);
    }
    if (rules.empty()) rules = {"com", "net", "org", "co.uk", "xyz", "icu", "de", "jp"};
    return rules;
}

// Mostly ordinary sites under every suffix, with a share of shapes the filter
// looks for (ads hosts, hex labels, date stamps, throwaway domains).
const std::vector<std::string>& hosts() {
    static const std::vector<std::string> list = [] {
        const auto rules = suffixes();
        std::vector<std::string> v;
        v.reserve(kHosts);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < kHosts; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const std::string& suffix = rules[x % rules.size()];
            const std::string n = std::to_string(x % 100000);
            switch (i % 10) {
                case 0: v.push_back("ads.site" + n + "." + suffix); break;
                case 1: v.push_back("x.0123456789abcdef" + n + "." + suffix); break;
                case 2: v.push_back("march" + n + "." + suffix); break;
                case 3: v.push_back("WWW.Shop" + n + "." + suffix); break;
                default: v.push_back("www.site" + n + "." + suffix); break;
            }
        }
        return v;
    }();
    return list;
}

void BM_IsNoiseHost(benchmark::State& state) {
    const auto& list = hosts();
    for (auto _ : state) {
        std::size_t noise = 0;
        for (const std::string& h : list) noise += mirelane::HostCategorizer::isNoiseHost(h) ? 1 : 0;
        benchmark::DoNotOptimize(noise);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_IsNoiseHost)->Unit(benchmark::kMillisecond);

void BM_BareHashSetProbe(benchmark::State& state) {
    const auto& list = hosts();
    const auto table = mirelane::HostCategorizer::noiseHosts();
    const std::unordered_set<std::string_view> set(table.begin(), table.end());
    for (auto _ : state) {
        std::size_t hits = 0;
        for (const std::string& h : list) hits += set.contains(h) ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_BareHashSetProbe)->Unit(benchmark::kMillisecond);

}  // namespace
