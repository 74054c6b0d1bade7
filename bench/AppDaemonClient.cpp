// One exchange of the app's daemon client with the daemon's own HTTP server
// over its Unix socket (a fresh connection per request, as the app makes
// them), against two references in this binary: the daemon's empty route over
// the same socket, asked by a bare blocking exchange (connect, one send, read
// until close: what any client of this server pays), and a socketpair
// ping-pong of the same bytes (one write and one read each way, no connection
// set-up, no HTTP). The typed request against the empty route is what the
// client adds: the hops to its worker and back to the executor, the request's
// framing, the reply's reading and decoding. It is made as the app makes it,
// from the main thread whose loop then runs the completion.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Mirelane/core/DaemonClient.h"
#include "MirelaneApple/api/ScreenTimeResponse.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "mirelaned/http/DaemonHTTPServer.h"

#include "BenchSupport.h"

using namespace mirelane;

namespace {

constexpr std::string_view kBody = R"({"totalMinutes":42,"apps":[{"bundleId":"com.example.a","minutes":"12"}]})";

// The daemon's server with one route answering a small screen-time record,
// and the empty route of the reference.
struct Server : bench::ListeningServer {
    Server() {
        server.addRoute("GET", "/screen-time", [](const HTTPRequest&) { return HTTPResponse{200, std::string(kBody)}; });
        server.addRoute("GET", "/empty", [](const HTTPRequest&) { return HTTPResponse{200, {}}; });
    }
};

// The reference: the daemon's empty route over the same socket, one bare
// blocking exchange per iteration on the benchmark's thread.
void BM_DaemonEmptyRoute(benchmark::State& state) {
    Server server;
    const auto address = bench::unixAddress(server.socketPath);
    constexpr std::string_view request = "GET /empty HTTP/1.1\r\nHost: mirelaned\r\nConnection: close\r\n\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(bench::exchange(address, request));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonEmptyRoute)->UseRealTime();

void BM_DaemonClientSendBlocking(benchmark::State& state) {
    Server server;
    const auto& socketPath = server.socketPath;
    for (auto _ : state) {
        auto body = DaemonClient::sendBlocking(socketPath, "GET", "/screen-time", std::nullopt, std::nullopt, 3);
        if (!body) {
            state.SkipWithError(body.error().errorDescription().c_str());
            return;
        }
        benchmark::DoNotOptimize(body->size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonClientSendBlocking)->UseRealTime();

// The app's main thread: its event loop runs what is posted to it, and the
// client delivers every completion there. Here the benchmark's thread is that
// main thread: it makes the request and runs its loop until the completion
// has run, as the app's poll does (no hop to another waiting thread).
class MainThreadLoop final : public MainExecutor {
public:
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        ready_.notify_one();
    }
    std::shared_ptr<Scheduled> postAfter(std::chrono::nanoseconds, std::function<void()>) override {
        std::abort();  // the request's path schedules nothing
    }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    std::chrono::nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
    // Runs posted work until `done` holds.
    void runUntil(const bool& done) {
        while (!done) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

void BM_DaemonClientTypedRequest(benchmark::State& state) {
    Server server;
    const auto& socketPath = server.socketPath;
    auto loop = std::make_shared<MainThreadLoop>();
    SimAdminPrompt prompt;
    DaemonClient client(loop, prompt, socketPath);
    for (auto _ : state) {
        bool done = false;
        bool ok = false;
        client.get<ScreenTimeResponse>("/screen-time", [&](DaemonClient::Result<ScreenTimeResponse> r) {
            ok = r.has_value() && r->totalMinutes == 42;
            done = true;
        });
        loop->runUntil(done);
        if (!ok) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonClientTypedRequest)->UseRealTime();

// The reference: the request's bytes one way and the reply's the other over a
// connected socketpair, with a thread answering.
void BM_SocketpairPingPong(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::string request = "GET /screen-time HTTP/1.1\r\nHost: mirelaned\r\nConnection: close\r\n\r\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
    std::thread peer([&] {
        std::vector<char> in(request.size());
        for (;;) {
            std::size_t have = 0;
            while (have < in.size()) {
                const ssize_t n = ::recv(fds[1], in.data() + have, in.size() - have, 0);
                if (n <= 0) return;
                have += static_cast<std::size_t>(n);
            }
            ::send(fds[1], reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    });
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        ::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL);
        std::size_t have = 0;
        while (have < reply.size()) {
            const ssize_t n = ::recv(fds[0], buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(have);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketpairPingPong)->UseRealTime();

}  // namespace
