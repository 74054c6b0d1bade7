// registrableDomain over a million hosts, against the floor any suffix lookup
// has to pay: one bare hash-set probe per label of each host, into a set of the
// same rules, with no lower-casing, normalising or result string.
#include "MirelaneApple/policy/PublicSuffixList.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t kHosts = 1'000'000;

// A deterministic mix of host shapes: plain and deep names under generic and
// country suffixes, wildcard and exception rules, unlisted suffixes, IPs.
const std::vector<std::string>& hosts() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> v;
        v.reserve(kHosts);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < kHosts; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const std::string n = std::to_string(x % 100000);
            switch (i % 8) {
                case 0: v.push_back("www.site" + n + ".com"); break;
                case 1: v.push_back("cdn.img.shop" + n + ".co.uk"); break;
                case 2: v.push_back("api.Service" + n + ".NET"); break;
                case 3: v.push_back("a.b.c.host" + n + ".example.kawasaki.jp"); break;
                case 4: v.push_back("www.city.kobe.jp"); break;
                case 5: v.push_back("printer" + n + ".lan"); break;
                case 6: v.push_back("192.0." + std::to_string(x % 256) + "." + n); break;
                default: v.push_back("m.news" + n + ".bbc.co.uk."); break;
            }
        }
        return v;
    }();
    return list;
}

// The reference set: the rules of the installed list, held as strings.
const std::unordered_set<std::string_view>& referenceRules() {
    static const std::vector<std::string> storage = [] {
        std::vector<std::string> rules;
        std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.starts_with("//")) continue;
            rules.push_back(line);
        }
        if (rules.empty()) rules = {"com", "net", "uk", "co.uk", "jp", "kawasaki.jp"};
        return rules;
    }();
    static const std::unordered_set<std::string_view> set(storage.begin(), storage.end());
    return set;
}

void BM_RegistrableDomain(benchmark::State& state) {
    const auto& list = hosts();
    for (auto _ : state) {
        for (const std::string& h : list) {
            benchmark::DoNotOptimize(mirelane::PublicSuffixList::registrableDomain(h));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_RegistrableDomain)->Unit(benchmark::kMillisecond);

void BM_BareHashProbePerLabel(benchmark::State& state) {
    const auto& list = hosts();
    const auto& rules = referenceRules();
    for (auto _ : state) {
        size_t hits = 0;
        for (const std::string& h : list) {
            const std::string_view view = h;
            for (size_t start = 0; start != std::string_view::npos;) {
                hits += rules.contains(view.substr(start)) ? 1 : 0;
                const size_t dot = view.find('.', start);
                start = dot == std::string_view::npos ? dot : dot + 1;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_BareHashProbePerLabel)->Unit(benchmark::kMillisecond);

}  // namespace
