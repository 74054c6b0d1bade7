// What the summary page pays at each drawing for its top blocks: the tally
// of the event reader's 200 recent entries against 10,000 and 100,000 listed
// blocked domains (one set of the list per drawing, each site's suffixes
// probed longest first), against the same tally keyed through
// RuleMutations::matchedDomain, which sorts the whole list for every site
// (the reference, in this binary). The ratio of the two is the saving; the
// aim is well under a millisecond for the page's tally at 10,000 domains.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Mirelane/viewmodels/dashboard/TodayPanels.h"
#include "MirelaneApple/policy/RuleMutations.h"

namespace {

using mirelane::EventReader;
using mirelane::MirelaneEvent;

std::vector<std::string> domains(std::size_t count) {
    std::vector<std::string> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        switch (i % 4) {
        case 0: list.push_back("site" + std::to_string(i) + ".com"); break;
        case 1: list.push_back("ads.tracker" + std::to_string(i) + ".net"); break;
        case 2: list.push_back("Game" + std::to_string(i) + ".co.uk"); break;
        default: list.push_back("cdn" + std::to_string(i) + ".example.org"); break;
        }
    }
    return list;
}

// The reader's 200 entries: mostly site blocks (subdomains of listed
// domains and unlisted hosts), some app blocks and other kinds.
std::vector<EventReader::CountedEvent> recent(std::size_t listed) {
    std::vector<EventReader::CountedEvent> entries;
    for (std::size_t i = 0; i < EventReader::kMaxRecent; ++i) {
        MirelaneEvent event;
        event.t = 1'765'700'000 + static_cast<std::int64_t>(i);
        event.kind = i % 10 == 9 ? "status" : (i % 2 ? "block" : "drop");
        if (i % 7 == 0) {
            event.cat = "launch";
            event.target = "/Applications/App" + std::to_string(i % 5) + ".app/Contents/MacOS/app";
        } else {
            event.cat = i % 3 ? "filter" : "dns";
            const std::size_t n = (i * 37) % listed;
            event.target = i % 4 ? "www.site" + std::to_string(n - n % 4) + ".com"
                                 : "host" + std::to_string(i) + ".unlisted.io";
            if (i % 5 == 0) event.categories = std::vector<std::string>{"category:gaming"};
        }
        entries.push_back({event, static_cast<std::int64_t>(1 + i % 3)});
    }
    return entries;
}

void BM_TopBlocks(benchmark::State& state) {
    const auto list = domains(static_cast<std::size_t>(state.range(0)));
    const auto entries = recent(list.size());
    for (auto _ : state) {
        auto result = mirelane::TodayPanels::topBlocks(entries, list, 4, 4);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_TopBlocks)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The reference: the same walk and tally, each site keyed by matchedDomain.
void BM_TallyThroughMatchedDomain(benchmark::State& state) {
    const auto list = domains(static_cast<std::size_t>(state.range(0)));
    const auto entries = recent(list.size());
    for (auto _ : state) {
        std::map<std::string, std::int64_t> apps;
        std::map<std::string, std::int64_t> sites;
        for (const auto& entry : entries) {
            const auto& e = entry.event;
            if ((e.kind != "block" && e.kind != "drop") || !e.target || e.target->empty()) continue;
            if (e.cat == "launch" || e.cat == "browser") {
                apps[mirelane::TodayPanels::blockedAppName(*e.target)] += entry.count;
            } else {
                sites[mirelane::RuleMutations::matchedDomain(*e.target, list)] += entry.count;
            }
        }
        benchmark::DoNotOptimize(apps);
        benchmark::DoNotOptimize(sites);
    }
}
BENCHMARK(BM_TallyThroughMatchedDomain)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
