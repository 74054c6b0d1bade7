#include "mirelaned/http/DaemonHTTPServer.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using Local = asio::local::stream_protocol;

namespace {

// How many handlers of one route run, and the requests waiting their turn.
// Any thread: handlers finish on the pool.
class RouteLoad {
public:
    // Runs `job` on the pool now, or when a running handler of the route ends.
    void submit(Dispatcher& pool, std::size_t limit, std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (running_ >= limit) {
                waiting_.push_back(std::move(job));
                return;
            }
            ++running_;
        }
        post(pool, std::move(job));
    }

    // Drops the waiting requests (the server is going away; their connections
    // are closed already).
    void clear() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(waiting_);
    }

private:
    void post(Dispatcher& pool, std::function<void()> job) {
        pool.post([this, &pool, job = std::move(job)] {
            job();
            std::function<void()> next;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    --running_;
                    return;
                }
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            post(pool, std::move(next));
        });
    }

    std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> waiting_;
};

struct Route {
    std::string method;
    std::string path;
    DaemonHTTPServer::Handler handler;
    std::optional<std::size_t> maxBodyBytes;
    RouteKind kind = RouteKind::mayBlock;
    unsigned cost = 1;
    // Lives as long as the server's pool: routes are never removed.
    std::unique_ptr<RouteLoad> load = std::make_unique<RouteLoad>();
};

constexpr std::size_t kReceiveChunk = 65536;
const std::string kNotFoundBody = R"({"error":"not found"})";
const std::string kTooLargeBody = R"({"error":"request too large"})";
const HTTPResponse kRouteBodyTooLarge{413, kTooLargeBody};
const std::string kBadFramingBody = R"({"error":"invalid request framing"})";
const HTTPResponse kTooManyRequests{429, R"({"error":"too many requests"})"};
// What a request no route takes (404, OPTIONS) costs of its user's budget.
constexpr unsigned kUnroutedCost = 1;
// Buckets kept before the full ones (users quiet for a while) are let go.
constexpr std::size_t kBucketsKept = 1024;

std::optional<PeerCredentials> peerCredentials(int fd) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.uid, cred.pid};
}

struct Connection;

}  // namespace

struct DaemonHTTPServer::Impl : std::enable_shared_from_this<DaemonHTTPServer::Impl> {
    Impl(Strand s, DaemonHTTPServerOptions o)
        : strand(std::move(s)),
          acceptor(strand),
          retryTimer(strand),
          sweepTimer(strand),
          options(std::move(o)),
          handlers(std::make_unique<Dispatcher>(std::max(1u, options.handlerThreads))),
          scratch(kReceiveChunk) {
        if (!options.unbudgetedUsers) options.unbudgetedUsers = std::vector<uid_t>{0, ::geteuid()};
        // Its lines (a slow handler's) can be caused by any local user: one
        // a minute of each kind.
        if (!options.diagLog) options.diagLog = [](const std::string& text) { diagLogUnproven(OpLog::shared(), text); };
    }

    Strand strand;
    Local::acceptor acceptor;
    asio::steady_timer retryTimer;
    // One timer for every connection's time-out, set for the earliest of them.
    asio::steady_timer sweepTimer;
    DaemonHTTPServerOptions options;
    SystemLogger log{"local.mirelane.daemon", "http"};
    // Handlers run on a pool of their own, so that slow ones never hold up
    // the server's queue or the rest of the daemon's work.
    std::unique_ptr<Dispatcher> handlers;

    std::mutex routesMutex;
    std::vector<std::shared_ptr<const Route>> routes;  // guarded by routesMutex

    // The open connections and their count per user: a connection whose
    // reply is written from its handler's thread lets go of its place there.
    std::mutex openMutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by openMutex
    std::unordered_map<uid_t, std::size_t> openPerUser;                      // guarded by openMutex

    // Set once the server is going away; read by handler jobs on the pool.
    std::atomic<bool> stopping{false};
    // Strand only.
    bool closed = false;
    std::optional<std::chrono::steady_clock::time_point> lastRefusalLog;
    bool accepting = false;
    std::optional<std::chrono::steady_clock::time_point> sweepAt;  // when sweepTimer fires
    // What each read lands in before it is appended to its connection's request.
    std::vector<char> scratch;

    // Each budgeted user's tokens as of `at`; one who proved no identity
    // (the kernel would not say) is kept under uid -1.
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex bucketsMutex;
    std::unordered_map<uid_t, Bucket> buckets;  // guarded by bucketsMutex

    bool budgeted(const std::optional<PeerCredentials>& peer) const {
        const auto& exempt = *options.unbudgetedUsers;
        return !peer || std::find(exempt.begin(), exempt.end(), peer->uid) == exempt.end();
    }

    // Takes `cost` from the peer's budget: how long its request waits before
    // it runs (zero: at once), or nothing when it would wait past maxWait
    // (then nothing is taken). With `owed`, the cost is taken whatever the
    // wait (what a handler has used already). Any thread.
    std::optional<std::chrono::steady_clock::duration> charge(const std::optional<PeerCredentials>& peer, double cost,
                                                              bool owed = false) {
        if (cost <= 0 || !budgeted(peer)) return std::chrono::steady_clock::duration::zero();
        const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
        const auto& budget = options.requestBudget;
        std::lock_guard lock(bucketsMutex);
        const double rate = std::max(budget.perSecond, 1e-6);
        const auto now = std::chrono::steady_clock::now();
        auto refilled = [&](const Bucket& b) {
            const double seconds = std::chrono::duration<double>(now - b.at).count();
            return std::min(budget.burst, b.tokens + std::max(seconds, 0.0) * rate);
        };
        if (buckets.size() >= kBucketsKept && !buckets.contains(uid)) {
            std::erase_if(buckets, [&](const auto& entry) { return refilled(entry.second) >= budget.burst; });
        }
        auto [it, fresh] = buckets.try_emplace(uid, Bucket{budget.burst, now});
        Bucket& bucket = it->second;
        const double left = refilled(bucket) - cost;
        // Tokens below zero are requests waiting for their turn.
        const auto wait = std::chrono::duration<double>(left < 0 ? -left / rate : 0.0);
        if (wait > budget.maxWait && !owed) return std::nullopt;
        bucket = {left, now};
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    }

    // Whether a connection from `peer` fits under the caps (openMutex held).
    bool admits(const std::optional<PeerCredentials>& peer) const {
        if (connections.size() >= options.maxConnections) return false;
        if (!peer || peer->uid == options.uncappedUser) return true;
        const auto it = openPerUser.find(peer->uid);
        return it == openPerUser.end() || it->second < options.maxConnectionsPerUser;
    }
    void countOpen(const std::optional<PeerCredentials>& peer) {
        if (peer) ++openPerUser[peer->uid];
    }
    void countClosed(const std::optional<PeerCredentials>& peer) {
        if (!peer) return;
        if (auto it = openPerUser.find(peer->uid); it != openPerUser.end() && --it->second == 0) openPerUser.erase(it);
    }
    // Gives up a closed connection's place (any thread).
    void forget(Connection* connection, const std::optional<PeerCredentials>& peer) {
        std::lock_guard lock(openMutex);
        if (connections.erase(connection) > 0) countClosed(peer);
    }

    const Clock& clock() const { return options.clock ? *options.clock : Clock::system(); }

    std::shared_ptr<const Route> findRoute(const std::string& method, const std::string& path) {
        std::lock_guard lock(routesMutex);
        for (const auto& route : routes) {
            if (route->method == method && route->path == path) return route;
        }
        return nullptr;
    }

    // Makes sure the sweep runs by `deadline` (strand only).
    void watch(std::chrono::steady_clock::time_point deadline);
    // Closes the connections past their deadline and waits for the next one.
    void sweep();
    void accept();
    void shutdown();
};

namespace {

// The processor time the calling thread has used.
std::chrono::nanoseconds threadCPUTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs a handler: an exception is a 500, a slow one is recorded, and the
// processor time it took is charged to its user's budget. Any thread.
HTTPResponse runHandler(const Route& route, const HTTPRequest& request, const Clock& clock,
                        const std::function<void(const std::string&)>& diagLog,
                        const std::weak_ptr<DaemonHTTPServer::Impl>& server) {
    // What the handler writes to the operation log for another local user
    // (any but root and the daemon's own) is charged to that user.
    std::optional<OpLog::ChargeScope> charge;
    if (!request.peer || (request.peer->uid != 0 && request.peer->uid != ::geteuid()))
        charge.emplace(request.peer ? std::optional<uid_t>(request.peer->uid) : std::nullopt);
    HTTPResponse response;
    const auto cpuBefore = threadCPUTime();
    const auto started = clock.monotonicNow();
    try {
        response = route.handler(request);
    } catch (const std::exception& e) {
        SystemLogger("local.mirelane.daemon", "http").error(std::string("handler failed: ") + e.what());
        response = HTTPResponse::error(500, "internal error");
    } catch (...) {
        response = HTTPResponse::error(500, "internal error");
    }
    const auto elapsed = clock.monotonicNow() - started;
    if (route.cost > 0) {
        if (const auto srv = server.lock()) {
            const double cpuMs = std::chrono::duration<double, std::milli>(threadCPUTime() - cpuBefore).count();
            srv->charge(request.peer, cpuMs * srv->options.requestBudget.perHandlerMillisecond, true);
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms >= 500 && diagLog) {
        diagLog("http: SLOW " + request.method + " " + request.path + " handler=" + std::to_string(ms) +
                "ms status=" + std::to_string(response.status));
    }
    return response;
}

// One accepted connection: receives until one request is framed, hands it to
// its handler, writes the reply and closes. Reading, framing and quick routes
// run on the server's strand; the reply of a handler on the pool is written
// from the handler's thread when the socket takes it whole (the usual case),
// which saves the reply a hop back through the strand.
struct Connection : std::enable_shared_from_this<Connection> {
    using TimePoint = std::chrono::steady_clock::time_point;

    Connection(std::weak_ptr<DaemonHTTPServer::Impl> s, Local::socket sock, const DaemonHTTPServerOptions& options,
               std::optional<PeerCredentials> p)
        : server(std::move(s)),
          socket(std::move(sock)),
          idleTimeout(options.idleTimeout),
          requestDeadline(options.requestDeadline),
          limits(options.limits),
          peer(p) {}

    std::weak_ptr<DaemonHTTPServer::Impl> server;
    // Its reads, writes and closing happen under `io`: a handler's thread
    // may write the reply while the strand closes every connection.
    std::mutex io;
    Local::socket socket;
    // When the server's sweep closes the connection (steady-clock ticks);
    // none (zero) while its handler runs. Read by the sweep, set on the strand.
    std::atomic<TimePoint::rep> deadline{0};
    std::atomic<bool> finished{false};
    std::chrono::milliseconds idleTimeout;
    std::chrono::milliseconds requestDeadline;
    HTTPRequestParser::Limits limits;
    std::optional<PeerCredentials> peer;
    // Strand only, and the handler's thread once the request is handed over.
    std::string buffer;
    HTTPRequestParser::Progress progress;  // how far `buffer` has been framed
    std::string outgoing;
    std::size_t sent = 0;
    // The route found when the head came in, for the dispatch.
    std::shared_ptr<const Route> route;
    bool started = false;  // the request's first byte has come
    bool bodyLimitChecked = false;
    // Set once the request has paid its user's budget; its wait for its
    // turn, when it had to (strand only).
    bool charged = false;
    std::unique_ptr<asio::steady_timer> turn;

    std::optional<TimePoint> deadlineAt() const {
        const auto ticks = deadline.load(std::memory_order_relaxed);
        if (ticks == 0) return std::nullopt;
        return TimePoint(TimePoint::duration(ticks));
    }

    void start(DaemonHTTPServer::Impl& srv) {
        // Reads and writes are tried at once (without blocking, flag by flag,
        // so no mode change is needed) and waited for only when the socket is
        // not ready: most requests are already there when accepted.
        // Nothing sent yet: the idle time-out, until the first byte starts
        // the request's deadline.
        armTimer(srv, idleTimeout);
        receive(srv);
    }

    void armTimer(DaemonHTTPServer::Impl& srv, std::chrono::milliseconds after) {
        const auto at = std::chrono::steady_clock::now() + after;
        // Never zero: that stands for no deadline.
        deadline.store(std::max<TimePoint::rep>(at.time_since_epoch().count(), 1), std::memory_order_relaxed);
        srv.watch(at);
    }

    // Reads what is there, frames it, and waits for more while the request
    // is incomplete.
    void receive(DaemonHTTPServer::Impl& srv) {
        while (!finished) {
            ssize_t n;
            int error = 0;
            {
                std::lock_guard lock(io);
                if (finished) return;
                n = ::recv(socket.native_handle(), srv.scratch.data(), srv.scratch.size(), MSG_DONTWAIT);
                if (n < 0) error = errno;
                if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
                    socket.async_wait(Local::socket::wait_read,
                                      [self = shared_from_this()](const boost::system::error_code& e) {
                                          if (self->finished) return;
                                          auto s = self->server.lock();
                                          if (!s) {
                                              self->close();
                                              return;
                                          }
                                          if (e) {
                                              self->failed(*s, e);
                                              return;
                                          }
                                          self->receive(*s);
                                      });
                    return;
                }
            }
            if (n < 0 && error == EINTR) continue;
            if (n <= 0) {
                failed(srv, n == 0 ? boost::system::error_code(asio::error::eof)
                                   : boost::system::error_code(error, boost::system::system_category()));
                return;
            }
            buffer.append(srv.scratch.data(), static_cast<std::size_t>(n));
            if (!received(srv)) return;
        }
    }

    void failed(DaemonHTTPServer::Impl& srv, const boost::system::error_code& ec) {
        // The peer finished before its request was complete: no reply.
        if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
            srv.log.error("receive error: " + ec.message());
        }
        close();
    }

    // Frames what has come so far; true while more is wanted.
    bool received(DaemonHTTPServer::Impl& srv) {
        if (!started && !buffer.empty()) {
            started = true;
            armTimer(srv, requestDeadline);
        }
        auto& result = HTTPRequestParser::parse(buffer, limits, progress);
        if (result.headComplete && !bodyLimitChecked && result.status != HTTPRequestParser::Status::invalid) {
            // The route's own limit, once, as soon as the head is in: a body
            // it would refuse is not waited for.
            bodyLimitChecked = true;
            route = srv.findRoute(result.request.method, result.request.path);
            if (route && route->maxBodyBytes && result.contentLength > *route->maxBodyBytes) {
                buffer = {};
                send(srv, kRouteBodyTooLarge);
                return false;
            }
        }
        switch (result.status) {
            case HTTPRequestParser::Status::incomplete:
                return true;
            case HTTPRequestParser::Status::tooLarge:
                buffer = {};
                send(srv, {400, kTooLargeBody});
                return false;
            case HTTPRequestParser::Status::invalid:
                buffer = {};
                send(srv, {400, kBadFramingBody});
                return false;
            case HTTPRequestParser::Status::complete:
                buffer = {};
                result.request.peer = peer;
                dispatch(srv, std::move(result.request));
                return false;
        }
        return false;
    }

    void dispatch(DaemonHTTPServer::Impl& srv, HTTPRequest request) {
        // Routes added after the head came in are served as well.
        if (!route && request.method != "OPTIONS") route = srv.findRoute(request.method, request.path);
        if (!charged) {
            charged = true;
            const auto wait = srv.charge(peer, route ? route->cost : kUnroutedCost);
            if (!wait) {
                send(srv, kTooManyRequests);
                return;
            }
            if (*wait > std::chrono::steady_clock::duration::zero()) {
                // Its turn comes later: no time-out meanwhile (the wait is
                // bounded), and a client that leaves still frees its place.
                deadline.store(0, std::memory_order_relaxed);
                turn = std::make_unique<asio::steady_timer>(srv.strand, *wait);
                turn->async_wait([self = shared_from_this(), request = std::move(request)](
                                     const boost::system::error_code& ec) mutable {
                    auto s = self->server.lock();
                    if (ec || !s || s->closed || self->finished) return self->close();
                    // Nothing to do for a reader who has gone meanwhile.
                    const bool answerOnly = request.method == "GET" || request.method == "HEAD" ||
                                            (self->route && self->route->kind == RouteKind::answerOnly);
                    if (answerOnly && self->peerLeft()) return self->close();
                    self->dispatch(*s, std::move(request));
                });
                return;
            }
        }
        if (request.method == "OPTIONS") {
            send(srv, {204, {}});
            return;
        }
        if (!route) {
            send(srv, {404, kNotFoundBody});
            return;
        }
        if (route->kind == RouteKind::quick) {
            send(srv, runHandler(*route, request, srv.clock(), srv.options.diagLog, srv.weak_from_this()));
            return;
        }
        // The handler may take long (an update install); the idle clock
        // starts again when its reply is written. The handler thread holds no
        // reference to the server: only the connection and what it needs.
        deadline.store(0, std::memory_order_relaxed);
        auto job = [route = route, request = std::move(request), clock = &srv.clock(), diagLog = srv.options.diagLog,
                    weak = srv.weak_from_this(), self = shared_from_this()]() mutable {
            // A client that gave up while its request waited for a handler
            // starts nothing when the answer was all the request was for (an
            // update check queued behind others). Any other request was
            // received whole and is carried out (a posted log line whose
            // sender stopped waiting), unless the server is going away.
            if (self->peerLeft()) {
                const bool answerOnly = route->kind == RouteKind::answerOnly || request.method == "GET" ||
                                        request.method == "HEAD";
                const auto srv = weak.lock();
                if (answerOnly || !srv || srv->stopping.load()) {
                    self->close();
                    return;
                }
            }
            auto response = runHandler(*route, request, *clock, diagLog, weak);
            self->replyFromHandler(std::move(weak), response);
        };
        route->load->submit(*srv.handlers, std::max(1u, srv.options.maxHandlersPerRoute), std::move(job));
    }

    // On the handler's thread: writes what the socket takes now and closes;
    // a reply too large for the socket's buffer is finished from the strand.
    void replyFromHandler(std::weak_ptr<DaemonHTTPServer::Impl> weak, const HTTPResponse& response) {
        std::string bytes = response.serialize();
        std::size_t written = 0;
        {
            std::lock_guard lock(io);
            // Closed meanwhile: the server is going away.
            if (finished) return;
            if (writeSome(bytes, written) != Progress::wouldBlock) closeLocked();
        }
        if (written == bytes.size() || finished) {
            if (auto srv = weak.lock()) srv->forget(this, peer);
            return;
        }
        asio::post(socket.get_executor(),
                   [self = shared_from_this(), weak, bytes = std::move(bytes), written]() mutable {
                       auto srv = weak.lock();
                       if (!srv) {
                           self->close();
                           return;
                       }
                       if (self->finished) return;
                       self->outgoing = std::move(bytes);
                       self->sent = written;
                       self->armTimer(*srv, self->idleTimeout);
                       self->write();
                   });
    }

    void send(DaemonHTTPServer::Impl& srv, const HTTPResponse& response) {
        if (finished) return;
        outgoing = response.serialize();
        sent = 0;
        armTimer(srv, idleTimeout);
        write();
    }

    enum class Progress { done, wouldBlock, failed };

    // Writes from `sent` on what the socket takes now (`io` held).
    Progress writeSome(const std::string& bytes, std::size_t& sentSoFar) {
        while (sentSoFar < bytes.size()) {
            const ssize_t n = ::send(socket.native_handle(), bytes.data() + sentSoFar, bytes.size() - sentSoFar,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                sentSoFar += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::wouldBlock;
            // Not sent: the connection is done with all the same.
            return Progress::failed;
        }
        return Progress::done;
    }

    // Writes what the socket takes now and waits for room for the rest (strand).
    void write() {
        {
            std::lock_guard lock(io);
            if (finished) return;
            if (writeSome(outgoing, sent) == Progress::wouldBlock) {
                socket.async_wait(Local::socket::wait_write,
                                  [self = shared_from_this()](const boost::system::error_code& e) {
                                      if (e) {
                                          self->close();
                                          return;
                                      }
                                      self->write();
                                  });
                return;
            }
        }
        close();
    }

    // Any thread.
    // Whether the peer has closed its socket: a hang-up, not a half-close
    // (a client that only ended its sending still takes its reply).
    bool peerLeft() {
        std::lock_guard lock(io);
        if (finished) return true;
        pollfd p{socket.native_handle(), 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
    }

    void close() {
        {
            std::lock_guard lock(io);
            if (finished) return;
            closeLocked();
        }
        if (auto srv = server.lock()) srv->forget(this, peer);
    }

    // Closes the socket (`io` held).
    void closeLocked() {
        finished = true;
        deadline.store(0, std::memory_order_relaxed);
        boost::system::error_code ignored;
        socket.shutdown(Local::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

}  // namespace

void DaemonHTTPServer::Impl::watch(std::chrono::steady_clock::time_point deadline) {
    if (closed || (sweepAt && *sweepAt <= deadline)) return;
    sweepAt = deadline;
    sweepTimer.expires_at(deadline);
    sweepTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;  // set again for an earlier deadline, or cancelled
        if (auto self = weak.lock()) self->sweep();
    });
}

void DaemonHTTPServer::Impl::sweep() {
    sweepAt.reset();
    if (closed) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Connection>> expired;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lock(openMutex);
        for (const auto& [raw, weak] : connections) {
            const auto connection = weak.lock();
            if (!connection) continue;
            const auto deadline = connection->deadlineAt();
            if (!deadline) continue;
            if (*deadline <= now) {
                expired.push_back(connection);
            } else if (!next || *deadline < *next) {
                next = deadline;
            }
        }
    }
    for (const auto& connection : expired) connection->close();
    if (next) watch(*next);
}

void DaemonHTTPServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, Local::socket socket) {
        if (self->closed) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors and the like: try again shortly rather than spin.
            self->log.error("accept error: " + ec.message());
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](const boost::system::error_code& e) {
                if (!e && !self->closed) self->accept();
            });
            return;
        }
        const auto peer = peerCredentials(socket.native_handle());
        std::unique_lock open(self->openMutex);
        if (!self->admits(peer)) {
            open.unlock();
            // Over a cap: closed at once, before anything is read or held.
            // Logged at most once a minute: the refusals themselves may be a flood.
            const auto now = std::chrono::steady_clock::now();
            if (!self->lastRefusalLog || now - *self->lastRefusalLog >= std::chrono::minutes(1)) {
                self->log.error("connection refused: too many open connections" +
                                (peer ? " (uid " + std::to_string(peer->uid) + ")" : std::string()));
                self->lastRefusalLog = now;
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            self->accept();
            return;
        }
        auto connection = std::make_shared<Connection>(self, std::move(socket), self->options, peer);
        self->connections.emplace(connection.get(), connection);
        self->countOpen(peer);
        open.unlock();
        connection->start(*self);
        self->accept();
    });
}

void DaemonHTTPServer::Impl::shutdown() {
    closed = true;
    stopping.store(true);
    boost::system::error_code ignored;
    retryTimer.cancel();
    sweepTimer.cancel();
    sweepAt.reset();
    acceptor.close(ignored);
    std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
    {
        std::lock_guard lock(openMutex);
        open.swap(connections);
        openPerUser.clear();
    }
    for (auto& [raw, weak] : open) {
        if (auto connection = weak.lock()) connection->close();
    }
}

DaemonHTTPServer::DaemonHTTPServer(DaemonHTTPServerOptions options)
    : loop_(std::make_unique<Dispatcher>(1)),
      queue_(std::make_unique<SerialQueue>("local.mirelane.daemon.http", *loop_)),
      impl_(std::make_shared<Impl>(*static_cast<Strand*>(queue_->nativeStrand()), std::move(options))) {}

DaemonHTTPServer::~DaemonHTTPServer() {
    queue_->sync([impl = impl_] { impl->shutdown(); });
    // Waits for handlers still running; their replies find the connections closed.
    impl_->handlers->stop();
    {
        std::lock_guard lock(impl_->routesMutex);
        for (const auto& route : impl_->routes) route->load->clear();
    }
    // Replies still queued find the connections closed; then the loop ends.
    queue_->sync([] {});
    loop_->stop();
}

SysResult<void> DaemonHTTPServer::listen(const std::filesystem::path& unixSocketPath) {
    auto bound = bind(unixSocketPath);
    if (bound) startAccepting();
    return bound;
}

void DaemonHTTPServer::startAccepting() {
    queue_->async([impl = impl_] {
        if (impl->acceptor.is_open() && !impl->closed && !impl->accepting) {
            impl->accepting = true;
            impl->accept();
        }
    });
}

SysResult<void> DaemonHTTPServer::bind(const std::filesystem::path& unixSocketPath) {
    SysResult<void> result;
    queue_->sync([&] {
        auto& acceptor = impl_->acceptor;
        if (acceptor.is_open()) {
            result = std::unexpected(SysError{EALREADY, "listen on " + unixSocketPath.string()});
            return;
        }
        boost::system::error_code ec;
        acceptor.open(Local(), ec);
        if (!ec) acceptor.bind(Local::endpoint(unixSocketPath.string()), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            result = std::unexpected(SysError{ec.value(), "listen on " + unixSocketPath.string()});
            return;
        }
        impl_->log.info("listener ready");
        // Every local user may talk to the daemon; the routes decide what each may do.
        if (::chmod(unixSocketPath.c_str(), 0666) != 0) {
            impl_->log.error("could not set the socket's mode: " + SysError::fromErrno("chmod").message());
        }
    });
    return result;
}

void DaemonHTTPServer::addRoute(std::string method, std::string path, Handler handler,
                                std::optional<std::size_t> maxBodyBytes, RouteKind kind, unsigned cost) {
    for (char& c : method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto route = std::make_shared<Route>();
    route->method = std::move(method);
    route->path = std::move(path);
    route->handler = std::move(handler);
    route->maxBodyBytes = maxBodyBytes;
    route->kind = kind;
    route->cost = cost;
    std::lock_guard lock(impl_->routesMutex);
    impl_->routes.push_back(std::move(route));
}

SerialQueue& DaemonHTTPServer::queue() { return *queue_; }

}  // namespace mirelane
