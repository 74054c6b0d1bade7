#include "support/FakeHttpServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirelane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
}  // namespace

std::optional<std::string> FakeHttpServer::Request::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == wanted) return v;
    }
    return std::nullopt;
}

struct FakeHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Request> received;      // guarded by mutex
    std::deque<Response> script;        // guarded by mutex
    Handler handler;                    // guarded by mutex
    Response fallback;                  // guarded by mutex

    Response answerFor(const Request& request) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            received.push_back(request);
            arrived.notify_all();
            if (!script.empty()) {
                Response r = std::move(script.front());
                script.pop_front();
                return r;
            }
            if (!handler) return fallback;
            h = handler;
        }
        return h(request);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64ull << 20);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto& msg = parser.get();
            Request request;
            request.method = std::string(msg.method_string());
            request.target = std::string(msg.target());
            for (const auto& field : msg) {
                request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
            }
            request.body = std::move(msg.body());
            const bool keepAlive = msg.keep_alive();

            Response answer = answerFor(request);
            if (answer.delay.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), answer.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (answer.dropConnection) {
                beast::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(answer.status), msg.version()};
            for (const auto& [k, v] : answer.headers) res.set(k, v);
            res.body() = std::move(answer.body);
            res.keep_alive(keepAlive);
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !keepAlive) {
                beast::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeHttpServer::~FakeHttpServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeHttpServer::enqueue(Response response) {
    std::lock_guard lock(impl_->mutex);
    impl_->script.push_back(std::move(response));
}

void FakeHttpServer::enqueue(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    enqueue(std::move(r));
}

void FakeHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void FakeHttpServer::setDefault(Response response) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(response);
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t FakeHttpServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
}

}  // namespace mirelane::testing
