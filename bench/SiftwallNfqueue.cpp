// The content filter's start and stop against one iptables call; and the
// filter on real loopback traffic through NFQUEUE, in a network
// namespace of the benchmark's own: connect+close and a TLS handshake with
// the filter's queue active, against the same with no filter (the reference)
// and through the queue floor (the filter's rules read by a reader that
// accepts every packet at once: what the queue alone costs), with no other
// socket open, or while another process holds 1,000 or 10,000 (and
// connect+close with 10,000 held by the connecting process itself), so that a
// cost growing with the machine's sockets shows; and a 200 MB download with
// and without the filter; and a user's new connection while an app is
// blocked (its program running), with 10 and with 600 processes of that
// user, against the same with nothing blocked. Each benchmark reports its times (medians of
// alternating rounds), the filter's ratio to no filter and to the floor, and,
// where sockets are held, to the filter with none held (measured in the same
// rounds, so a busy moment of the machine weighs on both). The policy blocks
// a domain and a Team ID, so every flow has its process looked up. Needs root
// (a network namespace, iptables, NFQUEUE); reports an error and measures
// nothing without it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include "BenchFolders.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "MirelanePlatform/linux/NfqueueFlowSource.h"
#include "MirelanePlatform/SignerTable.h"
#include "Siftwall/FilterDataProvider.h"
#include "support/TestCgroup.h"

using namespace mirelane;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPlainPort = 9100;
constexpr std::uint16_t kTlsPort = 443;
constexpr std::uint16_t kDownloadPort = 9300;
constexpr std::uint16_t kHolderPort = 9400;
constexpr std::size_t kDownloadBytes = 200u << 20;

bool runTool(std::vector<std::string> argv) {
    ProcessRequest request;
    request.argv = std::move(argv);
    request.timeout = std::chrono::seconds(30);
    const auto result = ProcessRunner::shared().run(request);
    return result && result->succeeded();
}

// The process moves into a network namespace of its own, once, while it is
// still one thread (so every thread and child it makes later is in there too).
const std::optional<std::string>& namespaceFailure() {
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "needs root for a network namespace and NFQUEUE";
        std::size_t threads = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
        if (threads != 1) return "threads run already: the namespace would not hold them";
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        if (!runTool({"ip", "link", "set", "lo", "up"})) return "the namespace's loopback does not come up";
        if (!runTool({"iptables", "-S"})) return "iptables does not work here";
        return std::nullopt;
    }();
    return failure;
}

// A sandbox root with the filter's policy: a blocked domain and a blocked
// Team ID, so every flow has its process looked up and its host decided.
struct SandboxRoot : bench::SandboxRoot {
    SandboxRoot() {
        std::filesystem::create_directories(Paths::runDir());
        std::ofstream(Paths::appSupport() / "policy.json")
            << nlohmann::json{{"blockedDomains", {"blocked.test"}},
                              {"blockedCategories", nlohmann::json::array()},
                              {"blockedAppTeamIds", {"BLOCKED001"}},
                              {"competitionMode", false}}
                   .dump();
    }
};

NfqueueFlowSource::Options queueOptions(const CodeSigning* signing = nullptr,
                                        std::optional<std::filesystem::path> connectCgroup = std::nullopt) {
    NfqueueFlowSource::Options o;
    o.queueNumber = 3;
    o.codeSigning = signing;
    o.connectCgroup = std::move(connectCgroup);
    return o;
}

// The filter as the program wires it: the provider over the NFQUEUE source.
class RunningFilter {
public:
    explicit RunningFilter(std::optional<std::filesystem::path> connectCgroup = std::nullopt)
        : source_(ProcessRunner::shared(), queueOptions(&signing_, std::move(connectCgroup))) {
        FilterDataProvider::Environment env;
        env.flowSource = &source_;
        env.codeSigning = &signing_;
        env.fileLog = [](const std::string&, std::string_view) {};
        provider_ = FilterDataProvider::make(std::move(env));
        std::optional<std::string> failure;
        provider_->startFilter([&](std::optional<std::string> error) { failure = std::move(error); });
        if (!failure) {
            if (auto started = source_.startDelivering(*provider_, [] {}); !started) failure = started.error();
        }
        error = failure;
    }
    ~RunningFilter() {
        source_.stopDelivering();
        provider_->stopFilter(FilterStopReason::terminated, [] {});
    }
    std::optional<std::string> error;
    FilterDataProvider& provider() { return *provider_; }

private:
    LinuxCodeSigning signing_;  // before the source, which reads programs through it
    NfqueueFlowSource source_;
    std::shared_ptr<FilterDataProvider> provider_;
};

// The queue's own cost: the filter's rules, read by a reader that accepts
// every packet at once, with no parsing, no lookup and no judging. It
// remembers nothing either, so a connection's later packets that the rules
// queue (its reset, here) come to it too, where the filter's verdict on the
// first has them skip the queue.
class QueueFloor {
public:
    QueueFloor() : rules_(ProcessRunner::shared(), queueOptions()) {
        FilterSettings settings;
        settings.rules = FilterDataProvider::localTrafficRules();
        std::optional<std::string> failure;
        rules_.applySettings(settings, [&](std::optional<std::string> e) { failure = std::move(e); });
        if (failure) {
            error = failure;
            return;
        }
        socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
        if (!socket_ || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
            error = "could not open the queue's socket";
            return;
        }
        const auto number = queueOptions().queueNumber;
        alignas(nlmsghdr) char buffer[1024];
        nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number);
        nfq_nlmsg_cfg_put_cmd(message, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
        if (!configure(message)) {
            error = "could not bind the queue";
            return;
        }
        // Whole packets, as the filter asks for them: their copy is the queue's cost too.
        message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number);
        nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 0xFFFF);
        nfq_nlmsg_cfg_put_qmaxlen(message, queueOptions().queueMaxLength);
        if (!configure(message)) {
            error = "could not configure the queue";
            return;
        }
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        reader_ = std::thread([this] { read(); });
    }
    ~QueueFloor() {
        if (reader_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof(one));
            reader_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        if (socket_) mnl_socket_close(socket_);
        rules_.stopDelivering();  // takes the rules out
    }
    std::optional<std::string> error;

private:
    bool configure(nlmsghdr* message) {
        message->nlmsg_flags |= NLM_F_ACK;
        message->nlmsg_seq = ++sequence_;
        if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) return false;
        alignas(nlmsghdr) char reply[8192];
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(socket_, reply, sizeof(reply));
            if (n < 0) return false;
            int remaining = static_cast<int>(n);
            for (auto* r = reinterpret_cast<nlmsghdr*>(reply); mnl_nlmsg_ok(r, remaining);
                 r = mnl_nlmsg_next(r, &remaining)) {
                if (r->nlmsg_type == NLMSG_ERROR && r->nlmsg_seq == message->nlmsg_seq)
                    return static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(r))->error == 0;
            }
        }
    }

    void read() {
        const int fd = mnl_socket_get_fd(socket_);
        std::vector<char> buffer(256 * 1024), verdicts;
        const auto number = queueOptions().queueNumber;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) return;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            verdicts.clear();
            int remaining = static_cast<int>(n);
            for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(m, remaining);
                 m = mnl_nlmsg_next(m, &remaining)) {
                if (m->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
                nlattr* attributes[NFQA_MAX + 1] = {};
                if (nfq_nlmsg_parse(m, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) continue;
                const auto* header =
                    static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
                const std::size_t at = verdicts.size();
                verdicts.resize(at + 128);
                nlmsghdr* verdict = nfq_nlmsg_put(verdicts.data() + at, NFQNL_MSG_VERDICT, number);
                nfq_nlmsg_verdict_put(verdict, static_cast<int>(ntohl(header->packet_id)), NF_ACCEPT);
                verdicts.resize(at + MNL_ALIGN(verdict->nlmsg_len));
            }
            if (!verdicts.empty()) (void)mnl_socket_sendto(socket_, verdicts.data(), verdicts.size());
        }
    }

    NfqueueFlowSource rules_;
    mnl_socket* socket_ = nullptr;
    unsigned sequence_ = 0;
    int stop_ = -1;
    std::thread reader_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int listenOn(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in a = loopback(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 4096) != 0) std::abort();
    return s;
}

int connectTo(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Closes with a reset, so that thousands of closed connections leave no
// TIME_WAIT behind to take the ports.
void closeNow(int s) {
    const linger l{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(s);
}

// Another process holding `count` open sockets (half as many loopback
// connections, both ends), until it is killed.
class SocketHolder {
public:
    explicit SocketHolder(int count) {
        int ready[2];
        if (::pipe(ready) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            rlimit limit{static_cast<rlim_t>(count + 256), static_cast<rlim_t>(count + 256)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const int listener = listenOn(kHolderPort);
            // Both ends reset as the holder dies: no TIME_WAIT is left for
            // the rounds with no socket held.
            const linger reset{1, 0};
            for (int i = 0; i < count / 2; ++i) {
                const int c = connectTo(kHolderPort), a = ::accept(listener, nullptr, nullptr);
                if (c < 0 || a < 0) ::_exit(1);
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                ::setsockopt(a, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            }
            const char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ok_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~SocketHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// The same sockets held by this process, the one that connects: its own
// descriptor table is then the large one the filter must find sockets in.
class OwnSockets {
public:
    explicit OwnSockets(int count) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const auto wanted = static_cast<rlim_t>(count + 1024);
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            if (limit.rlim_max < wanted) limit.rlim_max = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        }
        const int listener = listenOn(kHolderPort + 1);
        for (int i = 0; i < count / 2; ++i) {
            const int c = connectTo(kHolderPort + 1);
            const int a = ::accept(listener, nullptr, nullptr);
            if (c < 0 || a < 0) return;
            fds_.push_back(c);
            fds_.push_back(a);
        }
        ::close(listener);
        ok_ = true;
    }
    ~OwnSockets() {
        for (const int fd : fds_) closeNow(fd);
    }
    bool ok() const { return ok_; }

private:
    std::vector<int> fds_;
    bool ok_ = false;
};

// A server thread: accepts and hands each connection to `serve`.
class Server {
public:
    template <class Serve>
    Server(std::uint16_t port, Serve serve) : listener_(listenOn(port)) {
        thread_ = std::thread([this, serve] {
            for (;;) {
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) {
                    if (stopping_) return;
                    continue;
                }
                serve(c);
                ::close(c);
            }
        });
    }
    ~Server() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Microseconds per call of `once`, over `count` calls or `limit`, whichever
// ends first; aborts when a call fails.
template <class Once>
double microsecondsEach(Once once, int count, std::chrono::seconds limit) {
    const auto start = Clock_::now();
    int done = 0;
    while (done < count && Clock_::now() - start < limit) {
        if (!once()) std::abort();
        ++done;
    }
    return std::chrono::duration<double, std::micro>(Clock_::now() - start).count() / done;
}

bool connectAndClose() {
    const int s = connectTo(kPlainPort);
    if (s < 0) return false;
    closeNow(s);
    return true;
}

struct Tls {
    Tls(const std::filesystem::path& folder) {
        const auto key = folder / "key.pem", cert = folder / "cert.pem";
        if (!runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=bench", "-days", "1"}))
            std::abort();
        server = SSL_CTX_new(TLS_server_method());
        client = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_use_certificate_file(server, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(server, key.c_str(), SSL_FILETYPE_PEM) != 1)
            std::abort();
        SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(server, 0);
    }
    ~Tls() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
    // One full handshake naming an allowed server.
    bool handshake() const {
        const int s = connectTo(kTlsPort);
        if (s < 0) return false;
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, s);
        SSL_set_tlsext_host_name(ssl, "allowed.test");
        const bool ok = SSL_connect(ssl) == 1;
        SSL_free(ssl);
        closeNow(s);
        return ok;
    }
    void serve(int c) const {
        // A phase's last client may end while the queue between them goes
        // away (a queue that nobody reads drops what it would show): its
        // last packets never come, and the next phase's first handshake
        // would wait behind it for good.
        const timeval patience{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            char byte;
            (void)SSL_read(ssl, &byte, 1);  // until the client goes
        }
        SSL_free(ssl);
    }
    SSL_CTX* server;
    SSL_CTX* client;
};

bool download() {
    const int s = connectTo(kDownloadPort);
    if (s < 0) return false;
    std::vector<char> buffer(1 << 20);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(s);
    return total == kDownloadBytes;
}

void serveDownload(int c) {
    static const std::vector<char> block(1 << 20, 'x');
    for (std::size_t sent = 0; sent < kDownloadBytes;) {
        const ssize_t n = ::send(c, block.data(), std::min(block.size(), kDownloadBytes - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The sockets held while a round measures: by another process, or by this
// one when `own`; none when `count` is 0. False when they could not be opened.
class HeldSockets {
public:
    bool hold(int count, bool own) {
        release();
        if (count == 0) return true;
        if (own) {
            own_ = std::make_unique<OwnSockets>(count);
            return own_->ok();
        }
        holder_ = std::make_unique<SocketHolder>(count);
        return holder_->ok();
    }
    void release() {
        own_.reset();
        holder_.reset();
    }

private:
    std::unique_ptr<OwnSockets> own_;
    std::unique_ptr<SocketHolder> holder_;
};

// Times `once` with no filter, through the queue floor (when `withFloor`) and
// with the filter's queue active, in `rounds` alternating rounds of `count`
// calls (so a busy moment of the shared machine weighs on all), with
// `openSockets` held meanwhile by another process, or by this one when
// `ownSockets`; with sockets held, each round also times the filter once they
// are closed again. Reports the medians of the rounds and their ratios.
template <class Once>
void compare(benchmark::State& state, int openSockets, Once once, int count, int rounds, bool ownSockets = false,
             bool withFloor = true) {
    if (const auto& failure = namespaceFailure()) {
        state.SkipWithError(failure->c_str());
        return;
    }
    SandboxRoot root;
    HeldSockets held;
    std::vector<double> reference, floor, filtered, noneHeld;
    std::int64_t flows = 0;
    const auto filteredRound = [&](std::vector<double>& into) {
        RunningFilter filter;
        if (filter.error) {
            state.SkipWithError(filter.error->c_str());
            return false;
        }
        once();
        into.push_back(microsecondsEach(once, count, std::chrono::seconds(20)));
        flows += filter.provider().counters().flowsTotal.load();
        return true;
    };
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (!held.hold(openSockets, ownSockets)) {
                state.SkipWithError("could not open the sockets");
                return;
            }
            once();  // warm
            reference.push_back(microsecondsEach(once, count, std::chrono::seconds(10)));
            if (withFloor) {
                QueueFloor queue;
                if (queue.error) {
                    state.SkipWithError(queue.error->c_str());
                    return;
                }
                once();
                floor.push_back(microsecondsEach(once, count, std::chrono::seconds(20)));
            }
            if (!filteredRound(filtered)) return;
            if (openSockets > 0) {
                held.release();
                if (!filteredRound(noneHeld)) return;
            }
        }
    }
    const double unfilteredUs = median(reference), filteredUs = median(filtered);
    state.counters["unfiltered_us"] = unfilteredUs;
    state.counters["filtered_us"] = filteredUs;
    state.counters["overhead_us"] = filteredUs - unfilteredUs;
    state.counters["ratio"] = filteredUs / unfilteredUs;
    if (withFloor) {
        const double floorUs = median(floor);
        state.counters["floor_us"] = floorUs;
        // What the filter costs beyond the queue itself: its reading,
        // lookups and judging.
        state.counters["beyond_floor_us"] = filteredUs - floorUs;
        state.counters["ratio_vs_floor"] = filteredUs / floorUs;
    }
    if (openSockets > 0) {
        const double noneHeldUs = median(noneHeld);
        state.counters["none_held_us"] = noneHeldUs;
        state.counters["ratio_vs_none_held"] = filteredUs / noneHeldUs;
    }
    state.counters["flows_decided"] = static_cast<double>(flows);
}

void BM_ConnectClose(benchmark::State& state) {
    if (namespaceFailure()) return compare(state, 0, [] { return true; }, 1, 1);
    Server server(kPlainPort, [](int) {});
    compare(state, static_cast<int>(state.range(0)), connectAndClose, 700, 3);
}

// The same with the sockets in the connecting process's own table.
void BM_ConnectCloseOwnSockets(benchmark::State& state) {
    if (namespaceFailure()) return compare(state, 0, [] { return true; }, 1, 1);
    Server server(kPlainPort, [](int) {});
    compare(state, static_cast<int>(state.range(0)), connectAndClose, 700, 3, true);
}

void BM_TlsHandshake(benchmark::State& state) {
    if (namespaceFailure()) return compare(state, 0, [] { return true; }, 1, 1);
    const auto folder = std::filesystem::temp_directory_path() / ("mirelane-bench-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Tls tls(folder);
    std::filesystem::remove_all(folder);
    Server server(kTlsPort, [&tls](int c) { tls.serve(c); });
    compare(state, static_cast<int>(state.range(0)), [&tls] { return tls.handshake(); }, 100, 3);
}

void BM_Download200MB(benchmark::State& state) {
    if (namespaceFailure()) return compare(state, 0, [] { return true; }, 1, 1);
    Server server(kDownloadPort, serveDownload);
    compare(state, 0, download, 2, 9, false, false);
}

// The filter's start, from nothing to reading flows (its rules installed,
// its queues bound), and its stop (the rules taken out), against one
// iptables call that adds a rule: the rules go in as one restore per family,
// so a start costs a few such calls, not one per rule.
void BM_FilterStartStop(benchmark::State& state) {
    if (const auto& failure = namespaceFailure()) {
        state.SkipWithError(failure->c_str());
        return;
    }
    SandboxRoot root;
    const auto millisecondsOf = [](auto&& what) {
        const auto start = Clock_::now();
        what();
        return std::chrono::duration<double, std::milli>(Clock_::now() - start).count();
    };
    std::vector<double> oneCall, starts, stops;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            bool added = false;
            oneCall.push_back(millisecondsOf([&] {
                added = runTool({"iptables", "-w", "-A", "OUTPUT", "-p", "tcp", "--dport", "9", "-j", "RETURN"});
            }));
            if (!added || !runTool({"iptables", "-w", "-D", "OUTPUT", "-p", "tcp", "--dport", "9", "-j", "RETURN"})) {
                state.SkipWithError("iptables could not add and remove a rule");
                return;
            }
            std::unique_ptr<RunningFilter> filter;
            starts.push_back(millisecondsOf([&] { filter = std::make_unique<RunningFilter>(); }));
            if (filter->error) {
                state.SkipWithError(filter->error->c_str());
                return;
            }
            stops.push_back(millisecondsOf([&] { filter.reset(); }));
        }
    }
    const double callMs = median(oneCall), startMs = median(starts), stopMs = median(stops);
    state.counters["one_call_ms"] = callMs;
    state.counters["start_ms"] = startMs;
    state.counters["stop_ms"] = stopMs;
    state.counters["start_ratio"] = startMs / callMs;
    state.counters["stop_ratio"] = stopMs / callMs;
}

// A user's new connection while an app the policy blocks runs as that user,
// beside other processes of the same user (N in all, the connecting one
// among them), against the same with no app blocked (the reference: the
// filter's quick look). The connects are recorded by the kernel (a cgroup
// of the benchmark's own), and only the blocked program's table is read
// besides; the user's processes and their programs are kept current by the
// kernel's process events, so what remains is the hand-over to the user's
// search thread and that reading, whatever the number of processes.
class UserProcesses {
public:
    static constexpr uid_t kUser = 65529;
    explicit UserProcesses(int count) {
        const auto folder = std::filesystem::temp_directory_path() / ("mirelane-bench-user-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        blocked_ = folder / "blocked-sleep";
        std::filesystem::copy_file("/bin/sleep", blocked_);
        std::ofstream(blocked_, std::ios::app) << '\n';
        std::filesystem::permissions(blocked_, std::filesystem::perms(0755));
        const auto digest = SignerTable::contentDigest(blocked_);
        if (!digest) std::abort();
        std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
        std::ofstream(Paths::codeSignerTable()) << nlohmann::json{{*digest, {{"teamId", "BLOCKED001"}}}}.dump();
        for (int i = 0; i + 1 < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
                const std::string program = i == 0 ? blocked_.string() : std::string("/bin/sleep");
                ::execl(program.c_str(), program.c_str(), "3600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            pids_.push_back(pid);
        }
        // The connecting one: told how many connects to make, it answers
        // with the microseconds each took.
        int ask[2], tell[2];
        if (::pipe(ask) != 0 || ::pipe(tell) != 0) std::abort();
        client_ = ::fork();
        if (client_ == 0) {
            if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
            int count = 0;
            while (::read(ask[0], &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) {
                const auto start = Clock_::now();
                for (int i = 0; i < count; ++i)
                    if (!connectAndClose()) ::_exit(2);
                const double each = std::chrono::duration<double, std::micro>(Clock_::now() - start).count() / count;
                (void)!::write(tell[1], &each, sizeof(each));
            }
            ::_exit(0);
        }
        ::close(ask[0]);
        ::close(tell[1]);
        ask_ = ask[1];
        tell_ = tell[0];
    }
    ~UserProcesses() {
        ::close(ask_);
        ::close(tell_);
        pids_.push_back(client_);
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(blocked_.parent_path());
    }
    // The user's connects, each: none when the client failed.
    std::optional<double> connectEach(int count) {
        double each = 0;
        if (::write(ask_, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count)) ||
            ::read(tell_, &each, sizeof(each)) != static_cast<ssize_t>(sizeof(each)))
            return std::nullopt;
        return each;
    }

private:
    std::filesystem::path blocked_;
    std::vector<pid_t> pids_;
    pid_t client_ = -1;
    int ask_ = -1, tell_ = -1;
};

void writeBenchPolicy(bool blockApp) {
    std::ofstream(Paths::appSupport() / "policy.json")
        << nlohmann::json{{"blockedDomains", {"blocked.test"}},
                          {"blockedCategories", nlohmann::json::array()},
                          {"blockedAppTeamIds", blockApp ? nlohmann::json{"BLOCKED001"} : nlohmann::json::array()},
                          {"competitionMode", false}}
               .dump();
}

void BM_UserConnectBesideABlockedApp(benchmark::State& state) {
    if (const auto& failure = namespaceFailure()) return state.SkipWithError(failure->c_str());
    mirelane::testing::TestCgroup cgroup("mirelane-bench");
    if (cgroup.path().empty()) return state.SkipWithError("no cgroup v2 of the benchmark's own");
    Server server(kPlainPort, [](int) {});
    SandboxRoot root;
    UserProcesses user(static_cast<int>(state.range(0)));
    std::vector<double> blocked, reference;
    const auto round = [&](bool blockApp, std::vector<double>& into) {
        writeBenchPolicy(blockApp);
        RunningFilter filter(cgroup.path());
        if (filter.error) return false;
        if (!user.connectEach(20)) return false;  // warm
        const auto each = user.connectEach(300);
        if (!each) return false;
        into.push_back(*each);
        return true;
    };
    // Pairs of rounds side by side, which of the two goes first taking
    // turns: this machine's pace drifts over seconds, and a pair's ratio is
    // of two rounds run at the same pace.
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int i = 0; i < 7; ++i) {
            const bool blockedFirst = i % 2 == 1;
            if (!round(blockedFirst, blockedFirst ? blocked : reference) ||
                !round(!blockedFirst, blockedFirst ? reference : blocked))
                return state.SkipWithError("a round failed");
            ratios.push_back(blocked.back() / reference.back());
        }
    }
    state.counters["nothing_blocked_us"] = median(reference);
    state.counters["app_blocked_us"] = median(blocked);
    state.counters["ratio"] = median(ratios);
}

}  // namespace

BENCHMARK(BM_FilterStartStop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UserConnectBesideABlockedApp)->Arg(10)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectClose)->Arg(0)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectCloseOwnSockets)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsHandshake)->Arg(0)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download200MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
