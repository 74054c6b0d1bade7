// Requests per second of an empty route over the daemon's socket, against the
// same blocking client talking to a raw Unix-socket echo in this binary (one
// accept, one read of the request, the bytes written back, close): the ratio
// is what framing, the route's dispatch and the fixed reply cost (a quick
// route runs where the request is read; the pool form adds the hops to the
// handler pool and back).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "mirelaned/http/DaemonHTTPServer.h"

using namespace mirelane;

namespace {

constexpr std::string_view kRequest = "GET /empty HTTP/1.1\r\nHost: localhost\r\n\r\n";

sockaddr_un addressOf(const std::filesystem::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
}

// One request over a fresh connection; the number of reply bytes.
std::size_t exchange(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    char buf[4096];
    std::size_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

struct Folder {
    Folder() {
        std::string t = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// The reference: reads until the blank line, echoes what it read, closes.
class RawEcho {
public:
    explicit RawEcho(const std::filesystem::path& socketPath) : address_(addressOf(socketPath)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(listener_, 128) != 0) {
            throw std::runtime_error("echo listen failed");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~RawEcho() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    const sockaddr_un& address() const { return address_; }

private:
    void run() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string in;
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    sockaddr_un address_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_DaemonHTTPServerEmptyRoute(benchmark::State& state) {
    Folder folder;
    const auto socketPath = folder.path / "mirelaned.sock";
    DaemonHTTPServer server;
    if (!server.listen(socketPath)) {
        state.SkipWithError("listen failed");
        return;
    }
    server.addRoute(
        "GET", "/empty", [](const HTTPRequest&) { return HTTPResponse{200, {}}; }, std::nullopt, RouteKind::quick);
    const auto address = addressOf(socketPath);
    for (auto _ : state) benchmark::DoNotOptimize(exchange(address));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonHTTPServerEmptyRoute)->UseRealTime();

// The same route declared as one that may block: its handler runs on the
// handler pool, so the request takes two hops between threads more.
void BM_DaemonHTTPServerEmptyPoolRoute(benchmark::State& state) {
    Folder folder;
    const auto socketPath = folder.path / "mirelaned.sock";
    DaemonHTTPServer server;
    if (!server.listen(socketPath)) {
        state.SkipWithError("listen failed");
        return;
    }
    server.addRoute("GET", "/empty", [](const HTTPRequest&) { return HTTPResponse{200, {}}; });
    const auto address = addressOf(socketPath);
    for (auto _ : state) benchmark::DoNotOptimize(exchange(address));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonHTTPServerEmptyPoolRoute)->UseRealTime();

void BM_RawSocketEcho(benchmark::State& state) {
    Folder folder;
    RawEcho echo(folder.path / "echo.sock");
    for (auto _ : state) benchmark::DoNotOptimize(exchange(echo.address()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketEcho)->UseRealTime();

}  // namespace
