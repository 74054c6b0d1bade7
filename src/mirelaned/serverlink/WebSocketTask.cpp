#include "mirelaned/serverlink/WebSocketTask.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <type_traits>

#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kConnectTimeout = std::chrono::seconds(30);

bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

template <bool TLS>
class BeastTask final : public WebSocketTask {
    using Next = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
    using Stream = websocket::stream<Next>;

public:
    BeastTask(Strand strand, Endpoint endpoint, Headers headers)
        : strand_(strand),
          endpoint_(std::move(endpoint)),
          headers_(std::move(headers)),
          resolver_(strand),
          writeStallTimer_(strand),
          closeTimer_(strand) {
        if constexpr (TLS) {
            // A context per connection, so the trust store (the system's, or
            // the file SSL_CERT_FILE names) is read as it is now.
            tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            tls_->set_default_verify_paths();
            tls_->set_verify_mode(asio::ssl::verify_peer);
            ws_.emplace(strand_, *tls_);
        } else {
            ws_.emplace(strand_);
        }
    }

    void open(OpenHandler handler) override {
        openHandler_ = std::move(handler);
        if (endpoint_.refused) {
            asio::post(strand_, [self = self()] { self->failOpen(self->endpoint_.refusal); });
            return;
        }
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = self()](const beast::error_code& ec, tcp::resolver::results_type results) {
                                    self->onResolved(ec, std::move(results));
                                });
    }

    void read(ReadHandler handler) override {
        ws_->async_read(buffer_, [self = self(), handler = std::move(handler)](const beast::error_code& ec, std::size_t) {
            if (ec) {
                self->state_ = State::completed;
                self->open_ = false;
                self->writeStallTimer_.cancel();
                self->closeTimer_.cancel();
                if (!self->failure_) self->failure_ = self->describe(ec);
                handler(std::unexpected(self->describe(ec)));
                return;
            }
            Frame frame{self->ws_->got_binary(), beast::buffers_to_string(self->buffer_.data())};
            self->buffer_.consume(self->buffer_.size());
            handler(std::move(frame));
        });
    }

    void write(bool binary, std::string data, WriteHandler handler) override {
        queuedBytes_ += data.size();
        writes_.push_back(PendingWrite{binary, std::move(data), std::move(handler)});
        if ((failure_ && !open_) || giveUpReason_) {
            failQueuedWrites(giveUpReason_ ? *giveUpReason_ : *failure_);
            return;
        }
        // A server that does not read would otherwise make the queue grow
        // without end.
        if (writes_.size() > kMaxQueuedWrites || queuedBytes_ > kMaxQueuedWriteBytes) {
            giveUp("the server does not read (" + std::to_string(writes_.size()) + " frames, " +
                   std::to_string(queuedBytes_) + " bytes waiting)");
            return;
        }
        pumpWrites();
    }

    void cancel(int closeCode) override {
        if (state_ == State::running) state_ = State::cancelling;
        if (!cancelCode_) cancelCode_ = closeCode;
        cancelled_ = true;
        resolver_.cancel();
        writeStallTimer_.cancel();
        closeTimer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    int closeCode() const override {
        if (cancelCode_) return *cancelCode_;
        return static_cast<int>(ws_->reason().code);
    }

private:
    struct PendingWrite {
        bool binary;
        std::string data;
        WriteHandler handler;
    };

    std::shared_ptr<BeastTask> self() { return std::static_pointer_cast<BeastTask>(shared_from_this()); }
    std::weak_ptr<BeastTask> weakSelf() { return self(); }

    // Ends a connection the server does not serve as it should: cancelled
    // with 1006, the reason becomes every pending operation's error, and the
    // writes still waiting are failed at once (the one in flight fails as
    // the socket closes).
    void giveUp(std::string reason) {
        if (giveUpReason_ || cancelled_) return;
        giveUpReason_ = std::move(reason);
        cancel(1006);
        std::deque<PendingWrite> inFlight;
        if (writing_ && !writes_.empty()) {
            inFlight.push_back(std::move(writes_.front()));
            writes_.pop_front();
        }
        failQueuedWrites(*giveUpReason_);
        writes_ = std::move(inFlight);
        queuedBytes_ = writes_.empty() ? 0 : writes_.front().data.size();
    }

    std::string describe(const beast::error_code& ec) const {
        if (giveUpReason_) return *giveUpReason_;
        if (cancelled_ && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor))
            return "cancelled";
        if (ec == websocket::error::closed) {
            const auto& r = ws_->reason();
            return "closed by the server (code " + std::to_string(static_cast<int>(r.code)) +
                   (r.reason.empty() ? std::string() : ", \"" + std::string(r.reason.c_str()) + "\"") + ")";
        }
        return ec.message();
    }

    void onResolved(const beast::error_code& ec, tcp::resolver::results_type results) {
        if (cancelled_) return failOpen("cancelled");
        if (ec) return failOpen("cannot resolve " + endpoint_.host + ": " + ec.message());
        auto& lowest = beast::get_lowest_layer(*ws_);
        lowest.expires_after(kConnectTimeout);
        lowest.async_connect(results, [self = self()](const beast::error_code& e, const tcp::endpoint&) {
            self->onConnected(e);
        });
    }

    void onConnected(const beast::error_code& ec) {
        if (cancelled_) return failOpen("cancelled");
        if (ec) return failOpen(describe(ec));
        if constexpr (TLS) {
            auto& tls = ws_->next_layer();
            if (!isIPAddress(endpoint_.host) &&
                !SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str()))
                return failOpen("cannot set the TLS server name");
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
            beast::get_lowest_layer(*ws_).expires_after(kConnectTimeout);
            tls.async_handshake(asio::ssl::stream_base::client,
                                [self = self()](const beast::error_code& e) { self->onSecured(e); });
        } else {
            onSecured({});
        }
    }

    void onSecured(const beast::error_code& ec) {
        if (cancelled_) return failOpen("cancelled");
        if (ec) return failOpen("TLS: " + describe(ec));
        beast::get_lowest_layer(*ws_).expires_never();
        ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_->read_message_max(kMaxMessageBytes);
        // Once the server has sent its close, it has kCloseWait to end the
        // connection; pings it sends meanwhile do not extend that.
        ws_->control_callback([weak = weakSelf()](websocket::frame_type kind, beast::string_view) {
            auto self = weak.lock();
            if (!self || kind != websocket::frame_type::close || self->closing_) return;
            self->closing_ = true;
            self->closeTimer_.expires_after(kCloseWait);
            self->closeTimer_.async_wait([weak](const beast::error_code& ec) {
                auto task = weak.lock();
                if (ec || !task) return;
                task->giveUp("the server did not end the connection after its close");
            });
        });
        ws_->set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        std::string host = endpoint_.host.find(':') != std::string::npos ? "[" + endpoint_.host + "]" : endpoint_.host;
        const bool defaultPort = endpoint_.port == (TLS ? "443" : "80");
        if (!defaultPort) host += ":" + endpoint_.port;
        ws_->async_handshake(response_, host, endpoint_.target,
                             [self = self()](const beast::error_code& e) { self->onUpgraded(e); });
    }

    void onUpgraded(const beast::error_code& ec) {
        if (cancelled_) return failOpen("cancelled");
        if (ec == websocket::error::upgrade_declined)
            return failOpen("the server declined the upgrade: HTTP " + std::to_string(response_.result_int()));
        if (ec) return failOpen(describe(ec));
        // The client offers no extension and no subprotocol, so an answer
        // that selects one must fail the connection (RFC 6455 section 4.1).
        if (response_.find(beast::http::field::sec_websocket_extensions) != response_.end())
            return failOpen("the server selected an extension the client did not offer");
        if (response_.find(beast::http::field::sec_websocket_protocol) != response_.end())
            return failOpen("the server selected a subprotocol the client did not offer");
        open_ = true;
        if (auto h = std::exchange(openHandler_, nullptr)) h(std::nullopt);
        pumpWrites();
    }

    void failOpen(const std::string& error) {
        state_ = State::completed;
        failure_ = error;
        writeStallTimer_.cancel();
        closeTimer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        if (auto h = std::exchange(openHandler_, nullptr)) h(error);
        failQueuedWrites(error);
    }

    void failQueuedWrites(const std::string& error) {
        // A write in flight keeps its place and its buffer until its own
        // completion reports it: failing it here freed the bytes the socket
        // was still sending, and its completion then took an empty queue's
        // front (a command flood that outran the server's reading crashed
        // the daemon).
        const std::size_t keep = writing_ && !writes_.empty() ? 1 : 0;
        std::vector<WriteHandler> failed;
        while (writes_.size() > keep) {
            failed.push_back(std::move(writes_.back().handler));
            writes_.pop_back();
        }
        queuedBytes_ = keep ? writes_.front().data.size() : 0;
        for (auto it = failed.rbegin(); it != failed.rend(); ++it)
            asio::post(strand_, [h = std::move(*it), error] { h(error); });
    }

    void pumpWrites() {
        if (!open_ || writing_ || writes_.empty()) return;
        writing_ = true;
        auto& front = writes_.front();
        // A write the server does not take in time means it does not read.
        writeStallTimer_.expires_after(kWriteStall);
        writeStallTimer_.async_wait([weak = weakSelf()](const beast::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || !self->writing_) return;
            self->giveUp("the server does not read (a frame waited " + std::to_string(kWriteStall.count()) + " s)");
        });
        ws_->binary(front.binary);
        ws_->async_write(asio::buffer(front.data), [self = self()](const beast::error_code& ec, std::size_t) {
            self->writing_ = false;
            self->writeStallTimer_.cancel();
            auto done = std::move(self->writes_.front());
            self->writes_.pop_front();
            self->queuedBytes_ -= std::min(self->queuedBytes_, done.data.size());
            if (ec) {
                done.handler(self->describe(ec));
            } else {
                done.handler(std::nullopt);
            }
            self->pumpWrites();
        });
    }

    Strand strand_;
    Endpoint endpoint_;
    Headers headers_;
    tcp::resolver resolver_;
    std::unique_ptr<asio::ssl::context> tls_;
    std::optional<Stream> ws_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    OpenHandler openHandler_;
    std::deque<PendingWrite> writes_;
    std::size_t queuedBytes_ = 0;  // the frames of writes_
    bool writing_ = false;
    bool cancelled_ = false;
    bool closing_ = false;  // the server's close has arrived
    std::optional<int> cancelCode_;
    std::optional<std::string> failure_;
    std::optional<std::string> giveUpReason_;
    asio::steady_timer writeStallTimer_;
    asio::steady_timer closeTimer_;
};

}  // namespace

std::shared_ptr<WebSocketTask> WebSocketTask::make(SerialQueue& queue, Endpoint endpoint, Headers headers) {
    auto& strand = *static_cast<Strand*>(queue.nativeStrand());
    if (endpoint.tls) return std::make_shared<BeastTask<true>>(strand, std::move(endpoint), std::move(headers));
    return std::make_shared<BeastTask<false>>(strand, std::move(endpoint), std::move(headers));
}

}  // namespace mirelane
