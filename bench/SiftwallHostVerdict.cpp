// The host verdict on its allow path: a million hosts of 2 to 6 labels, none
// of them on any list, decided against a policy of 10,000 blocked and 1,000
// allowed domains and two server lists. The reference probes a bare hash set
// once per label-suffix of the same hosts; the goal is at most 3 times that.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "MirelanePlatform/base/SystemLog.h"
#include "Siftwall/FilterDataProvider.h"
#include "Siftwall/HostVerdict.h"

namespace {

using namespace mirelane;

std::string label(std::mt19937& random) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    const int length = 3 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) out.push_back(kLetters[random() % 36]);
    return out;
}

std::vector<std::string> hosts(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int labels = 2 + static_cast<int>(random() % 5);
        std::string host;
        for (int l = 0; l < labels; ++l) host += (l ? "." : "") + label(random);
        out.push_back(std::move(host));
    }
    return out;
}

const std::vector<std::string>& testHosts() {
    static const auto all = hosts(1'000'000, 7);
    return all;
}

std::shared_ptr<FilterDataProvider> provider() {
    static std::shared_ptr<FilterDataProvider> p = [] {
        SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
        FilterDataProvider::Environment env;
        auto made = FilterDataProvider::make(env);
        FilterPolicySnapshot snapshot(*FilterPolicySnapshot::initial());
        for (const auto& h : hosts(10'000, 11)) snapshot.blockedDomains.insert(h);
        for (const auto& h : hosts(1'000, 13)) snapshot.allowedDomains.insert(h);
        snapshot.blockedCategories = {"adult", "gaming"};
        for (const auto& h : hosts(50'000, 17)) snapshot.serverBlocklists["adult"].insert(h);
        made->replacePolicyForTesting(std::move(snapshot));
        return made;
    }();
    return p;
}

void BM_ShouldAllowHostAllowPath(benchmark::State& state) {
    auto p = provider();
    const auto& all = testHosts();
    const CodeInfo tool{std::nullopt, "curl"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p->shouldAllowHost(all[i], tool, "newFlow"));
        if (++i == all.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ShouldAllowHostAllowPath);

// One probe of a bare set per label-suffix of the host (the host itself and
// each parent suffix), for each of the sets the allow path consults.
void BM_BareHashProbePerLabel(benchmark::State& state) {
    std::unordered_set<std::string_view> set;
    static const auto blocked = hosts(10'000, 11);
    for (const auto& h : blocked) set.insert(h);
    const auto& all = testHosts();
    std::size_t i = 0;
    for (auto _ : state) {
        std::string_view host = all[i];
        bool found = false;
        while (true) {
            found |= set.contains(host);
            const auto dot = host.find('.');
            if (dot == std::string_view::npos) break;
            host.remove_prefix(dot + 1);
        }
        benchmark::DoNotOptimize(found);
        if (++i == all.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BareHashProbePerLabel);

}  // namespace
