// Requests per second of an empty route over the daemon's socket, against the
// same blocking client talking to a raw Unix-socket echo in this binary (one
// accept, one read of the request, the bytes written back, close): the ratio
// is what framing, the route's dispatch and the fixed reply cost (a quick
// route runs where the request is read; the pool form adds the hops to the
// handler pool and back).

#include <benchmark/benchmark.h>

#include <string_view>

#include "BenchSupport.h"

using namespace mirelane;
using namespace mirelane::bench;

namespace {

constexpr std::string_view kRequest = "GET /empty HTTP/1.1\r\nHost: localhost\r\n\r\n";

void emptyRoute(benchmark::State& state, RouteKind kind) {
    ListeningServer listening;
    listening.server.addRoute(
        "GET", "/empty", [](const HTTPRequest&) { return HTTPResponse{200, {}}; }, std::nullopt, kind);
    const auto address = unixAddress(listening.socketPath);
    for (auto _ : state) benchmark::DoNotOptimize(exchange(address, kRequest));
    state.SetItemsProcessed(state.iterations());
}

void BM_DaemonHTTPServerEmptyRoute(benchmark::State& state) { emptyRoute(state, RouteKind::quick); }
BENCHMARK(BM_DaemonHTTPServerEmptyRoute)->UseRealTime();

// The same route declared as one that may block: its handler runs on the
// handler pool, so the request takes two hops between threads more.
void BM_DaemonHTTPServerEmptyPoolRoute(benchmark::State& state) { emptyRoute(state, RouteKind::mayBlock); }
BENCHMARK(BM_DaemonHTTPServerEmptyPoolRoute)->UseRealTime();

void BM_RawSocketEcho(benchmark::State& state) {
    RawEcho echo;
    for (auto _ : state) benchmark::DoNotOptimize(exchange(echo.address(), kRequest));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketEcho)->UseRealTime();

}  // namespace
