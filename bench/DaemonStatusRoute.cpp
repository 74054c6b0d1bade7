// GET /status, as the daemon registers it, with 500 rules, under 1, 8 and 32
// clients at once, each making one request per fresh connection: the p50 and
// p99 latency of a request and the requests per second, beside the raw
// Unix-socket echo in this binary under the same clients (one thread
// accepting, reading the request and echoing it). The goal: p99 under 10 ms
// at 32 clients, and at least half the echo's rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/AdminAuthorization.h"
#include "mirelaned/http/StateRoutes.h"

using namespace mirelane;
using namespace mirelane::bench;

namespace {

constexpr std::string_view kRequest = "GET /status HTTP/1.1\r\nHost: mirelaned\r\n\r\n";
// Requests per benchmark iteration, spread over the clients.
constexpr std::size_t kRequestsPerRound = 320;

// The daemon's state with 500 rules and its state routes, under a root of its own.
struct StatusDaemon {
    StatusDaemon() {
        Paths::setRootForTesting(root.path);
        SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
        std::filesystem::create_directories(Paths::appSupport());
        state = std::make_unique<DaemonState>();
        state->update([](DaemonState::Fields& f) {
            const auto created = fromUnixSeconds(1'767'225'600);
            for (int i = 0; i < 500; ++i) {
                PolicyRule r;
                r.id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
                r.type = i % 3 == 0 ? PolicyRule::RuleType::app : PolicyRule::RuleType::domain;
                r.target = "site" + std::to_string(i) + ".example.com";
                r.action = i % 5 == 0 ? PolicyRule::RuleAction::allow : PolicyRule::RuleAction::block;
                r.createdAt = created;
                f.rules.push_back(std::move(r));
            }
        });
        opLog = std::make_unique<OpLog>();
        authorization = std::make_unique<AdminAuthorization>();
        listening = std::make_unique<ListeningServer>();
        table = std::make_unique<RouteTable>(listening->server, *authorization);
        registerStateRoutes(*table, StateRouteServices{*state, *opLog, Paths::eventsFile()});
    }
    ~StatusDaemon() {
        table.reset();
        listening.reset();
        authorization.reset();
        opLog.reset();
        state.reset();
        SystemLog::setSinkForTesting({});
        Paths::setRootForTesting({});
    }

    TempFolder root;
    std::unique_ptr<DaemonState> state;
    std::unique_ptr<OpLog> opLog;
    std::unique_ptr<AdminAuthorization> authorization;
    std::unique_ptr<ListeningServer> listening;
    std::unique_ptr<RouteTable> table;
};

// Each of `clients` threads makes its share of a round's requests; every
// request's latency in microseconds is kept.
void measure(benchmark::State& state, const sockaddr_un& address) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    const std::size_t perClient = kRequestsPerRound / clients;
    std::vector<double> latencies;
    std::size_t requests = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> each(clients);
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (std::size_t c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                each[c].reserve(perClient);
                for (std::size_t i = 0; i < perClient; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(exchange(address, kRequest));
                    each[c].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        const double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(round);
        seconds += round;
        for (const auto& list : each) latencies.insert(latencies.end(), list.begin(), list.end());
        requests += clients * perClient;
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["requests_per_s"] = static_cast<double>(requests) / seconds;
}

void BM_DaemonStatusRoute(benchmark::State& state) {
    StatusDaemon daemon;
    measure(state, unixAddress(daemon.listening->socketPath));
}
BENCHMARK(BM_DaemonStatusRoute)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RawSocketEchoClients(benchmark::State& state) {
    RawEcho echo;
    measure(state, echo.address());
}
BENCHMARK(BM_RawSocketEchoClients)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
