// A rule switched in the app, from the request to the rules that show it:
// the change sent to the daemon's own HTTP server over its Unix socket, then,
// once accepted, the rules fetched and published to the app's observers, as
// the rule editor does. The reference in this binary is the change alone, the
// daemon's answer: the difference is what showing the result adds after it
// (one more exchange and the decoding of a typical list of rules), which the
// app keeps far below 300 ms.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Mirelane/core/DaemonClient.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "mirelaned/http/DaemonHTTPServer.h"

#include "BenchSupport.h"

using namespace mirelane;

namespace {

// Twenty rules of the daemon's wire form, as a parent's list may hold.
std::string rulesBody() {
    std::string body = R"({"rules":[)";
    for (int i = 0; i < 20; ++i) {
        if (i) body += ',';
        body += R"({"id":"R)" + std::to_string(i) + R"(","type":"domain","target":"site)" + std::to_string(i) +
                R"(.example","action":"block","enabled":true})";
    }
    return body + "]}";
}

struct Server : bench::ListeningServer {
    Server() {
        server.addRoute("POST", "/rules/toggle",
                        [](const HTTPRequest&) { return HTTPResponse{200, R"({"success":true})"}; });
        server.addRoute("GET", "/rules", [body = rulesBody()](const HTTPRequest&) { return HTTPResponse{200, body}; });
    }
};

// The app's main thread: the benchmark's thread runs what the client posts to
// it until the work in hand has ended.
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
        std::abort();  // nothing on this path is scheduled
    }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    std::chrono::nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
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

// The reference: the change and the daemon's answer.
void BM_RuleToggleAnswered(benchmark::State& state) {
    Server server;
    auto loop = std::make_shared<MainThreadLoop>();
    SimAdminPrompt prompt;
    DaemonClient client(loop, prompt, server.socketPath);
    bool on = false;
    for (auto _ : state) {
        bool done = false;
        bool ok = false;
        client.toggleRule("R1", on = !on, std::string("token"), [&](DaemonClient::Result<void> r) {
            ok = r.has_value();
            done = true;
        });
        loop->runUntil(done);
        if (!ok) {
            state.SkipWithError("toggle failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleToggleAnswered)->UseRealTime();

// The change, then the rules fetched and published: what the row waits for.
void BM_RuleToggleShown(benchmark::State& state) {
    Server server;
    auto loop = std::make_shared<MainThreadLoop>();
    SimAdminPrompt prompt;
    DaemonClient client(loop, prompt, server.socketPath);
    std::size_t published = 0;
    client.addObserver([&](DaemonClient::Field field) {
        if (field == DaemonClient::Field::rules) ++published;
    });
    bool on = false;
    for (auto _ : state) {
        bool done = false;
        const std::size_t before = published;
        client.toggleRule("R1", on = !on, std::string("token"), [&](DaemonClient::Result<void> r) {
            if (!r) {
                done = true;
                return;
            }
            client.refreshRules([&] { done = true; });
        });
        loop->runUntil(done);
        if (published != before + 1) {
            state.SkipWithError("rules not published");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleToggleShown)->UseRealTime();

}  // namespace
