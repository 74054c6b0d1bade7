#include "mirelaned/http/DaemonHTTPServer.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using Local = asio::local::stream_protocol;

namespace {

struct Route {
    std::string method;
    std::string path;
    DaemonHTTPServer::Handler handler;
};

constexpr std::size_t kReceiveChunk = 65536;
const std::string kNotFoundBody = R"({"error":"not found"})";
const std::string kTooLargeBody = R"({"error":"request too large"})";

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
          options(std::move(o)),
          handlers(std::make_unique<Dispatcher>(std::max(1u, options.handlerThreads))) {
        if (!options.diagLog) options.diagLog = [](const std::string& text) { diagLog(text); };
    }

    Strand strand;
    Local::acceptor acceptor;
    asio::steady_timer retryTimer;
    DaemonHTTPServerOptions options;
    SystemLogger log{"local.mirelane.daemon", "http"};
    // Handlers run on a pool of their own, so that slow ones never hold up
    // the server's queue or the rest of the daemon's work.
    std::unique_ptr<Dispatcher> handlers;

    std::mutex routesMutex;
    std::vector<std::shared_ptr<const Route>> routes;  // guarded by routesMutex

    // Strand only.
    bool closed = false;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

    const Clock& clock() const { return options.clock ? *options.clock : Clock::system(); }

    std::shared_ptr<const Route> findRoute(const std::string& method, const std::string& path) {
        std::lock_guard lock(routesMutex);
        for (const auto& route : routes) {
            if (route->method == method && route->path == path) return route;
        }
        return nullptr;
    }

    void accept();
    void shutdown();
};

namespace {

// One accepted connection: receives until one request is framed, hands it to
// its handler, writes the reply and closes. Every member is touched on the
// server's strand only.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::weak_ptr<DaemonHTTPServer::Impl> s, Local::socket sock, const Strand& strand,
               std::chrono::milliseconds idle, HTTPRequestParser::Limits l)
        : server(std::move(s)), socket(std::move(sock)), timer(strand), idleTimeout(idle), limits(l) {}

    std::weak_ptr<DaemonHTTPServer::Impl> server;
    Local::socket socket;
    asio::steady_timer timer;
    std::chrono::milliseconds idleTimeout;
    HTTPRequestParser::Limits limits;
    std::optional<PeerCredentials> peer;
    std::string buffer;
    std::string outgoing;
    bool finished = false;

    void start() {
        peer = peerCredentials(socket.native_handle());
        receive();
    }

    void armTimer() {
        timer.expires_after(idleTimeout);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;  // re-armed or cancelled
            if (auto self = weak.lock()) self->close();
        });
    }

    void receive() {
        armTimer();
        const std::size_t used = buffer.size();
        buffer.resize(used + kReceiveChunk);
        socket.async_read_some(asio::buffer(buffer.data() + used, kReceiveChunk),
                               [self = shared_from_this(), used](const boost::system::error_code& ec, std::size_t n) {
                                   self->buffer.resize(used + n);
                                   self->received(ec);
                               });
    }

    void received(const boost::system::error_code& ec) {
        if (finished) return;
        auto srv = server.lock();
        if (!srv) {
            close();
            return;
        }
        if (ec == asio::error::eof) {
            // The peer finished before its request was complete: no reply.
            close();
            return;
        }
        if (ec) {
            if (ec != asio::error::operation_aborted) srv->log.error("receive error: " + ec.message());
            close();
            return;
        }
        auto result = HTTPRequestParser::parse(buffer, limits);
        switch (result.status) {
            case HTTPRequestParser::Status::incomplete:
                receive();
                return;
            case HTTPRequestParser::Status::tooLarge:
                buffer = {};
                send({400, kTooLargeBody});
                return;
            case HTTPRequestParser::Status::complete:
                buffer = {};
                result.request.peer = peer;
                dispatch(*srv, std::move(result.request));
                return;
        }
    }

    void dispatch(DaemonHTTPServer::Impl& srv, HTTPRequest request) {
        if (request.method == "OPTIONS") {
            send({204, {}});
            return;
        }
        auto route = srv.findRoute(request.method, request.path);
        if (!route) {
            send({404, kNotFoundBody});
            return;
        }
        // The handler may take long (an update install); the idle clock
        // starts again when its reply is written. The handler thread holds no
        // reference to the server: only the connection and what it needs.
        timer.cancel();
        srv.handlers->post([route, request = std::move(request), clock = &srv.clock(), diagLog = srv.options.diagLog,
                            weak = srv.weak_from_this(), self = shared_from_this()]() mutable {
            HTTPResponse response;
            const auto started = clock->monotonicNow();
            try {
                response = route->handler(request);
            } catch (const std::exception& e) {
                SystemLogger("local.mirelane.daemon", "http").error(std::string("handler failed: ") + e.what());
                response = HTTPResponse::error(500, "internal error");
            } catch (...) {
                response = HTTPResponse::error(500, "internal error");
            }
            const auto elapsed = clock->monotonicNow() - started;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            if (ms >= 500 && diagLog) {
                diagLog("http: SLOW " + request.method + " " + request.path + " handler=" + std::to_string(ms) +
                        "ms status=" + std::to_string(response.status));
            }
            asio::post(self->socket.get_executor(), [self, weak, response = std::move(response)]() mutable {
                if (weak.expired()) {
                    self->close();
                    return;
                }
                self->send(std::move(response));
            });
        });
    }

    void send(HTTPResponse response) {
        if (finished) return;
        outgoing = response.serialize();
        armTimer();
        asio::async_write(socket, asio::buffer(outgoing),
                          [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                              // Sent or not, the connection is done with.
                              self->close();
                          });
    }

    void close() {
        if (finished) return;
        finished = true;
        timer.cancel();
        boost::system::error_code ignored;
        socket.shutdown(Local::socket::shutdown_both, ignored);
        socket.close(ignored);
        if (auto srv = server.lock()) srv->connections.erase(this);
    }
};

}  // namespace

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
        auto connection = std::make_shared<Connection>(self, std::move(socket), self->strand,
                                                       self->options.idleTimeout, self->options.limits);
        self->connections.emplace(connection.get(), connection);
        connection->start();
        self->accept();
    });
}

void DaemonHTTPServer::Impl::shutdown() {
    closed = true;
    boost::system::error_code ignored;
    retryTimer.cancel();
    acceptor.close(ignored);
    auto open = std::move(connections);
    connections.clear();
    for (auto& [raw, weak] : open) {
        if (auto connection = weak.lock()) connection->close();
    }
}

DaemonHTTPServer::DaemonHTTPServer(Dispatcher& dispatcher, DaemonHTTPServerOptions options)
    : queue_(std::make_unique<SerialQueue>("local.mirelane.daemon.http", dispatcher)),
      impl_(std::make_shared<Impl>(*static_cast<Strand*>(queue_->nativeStrand()), std::move(options))) {}

DaemonHTTPServer::~DaemonHTTPServer() {
    queue_->sync([impl = impl_] { impl->shutdown(); });
    // Waits for handlers still running; their replies find the connections closed.
    impl_->handlers->stop();
}

SysResult<void> DaemonHTTPServer::listen(const std::filesystem::path& unixSocketPath) {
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
        impl_->accept();
    });
    return result;
}

void DaemonHTTPServer::addRoute(std::string method, std::string path, Handler handler) {
    for (char& c : method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto route = std::make_shared<const Route>(Route{std::move(method), std::move(path), std::move(handler)});
    std::lock_guard lock(impl_->routesMutex);
    impl_->routes.push_back(std::move(route));
}

SerialQueue& DaemonHTTPServer::queue() { return *queue_; }

}  // namespace mirelane
