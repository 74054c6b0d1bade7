#include "MirelaneSharedNativeSMP/SMPTransport.h"

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneSharedNativeSMP/SMPReceiveHandler.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace mirelane {

SMPLogHook smpLogHandler;

void SMPLogHook::set(Handler handler) {
    handler_.store(handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr);
}

void SMPLogHook::operator()(const std::string& line) const {
    if (auto handler = handler_.load()) (*handler)(line);
}

namespace {

using Bytes = SMPTransport::Bytes;
using ByteView = SMPTransport::ByteView;
using Deadline = std::chrono::steady_clock::time_point;

IoError ioError(const boost::system::error_code& ec) {
    return IoError{ec.category().name(), ec.value(), ec.message()};
}

// The text of the oldest error in OpenSSL's queue for this thread, which is
// then cleared.
std::string openSslReason(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// What the pin check found, written on the event-loop thread during the
// handshake and read there when the handshake ends.
struct PinCheck {
    std::string expected;
    std::optional<TransportError> failure;
};

// The certificate check in place of the TLS library's own: the certificates of
// the presented chain whose fingerprint is the pin become the only trust
// anchors, and the leaf must verify up to one of them (signatures and validity
// times; the host name is not compared: the pin is the relay's identity).
int verifyPinnedCertificate(X509_STORE_CTX* store, void* arg) {
    auto* pin = static_cast<PinCheck*>(arg);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    const int count = chain ? sk_X509_num(chain) : 0;
    smpLogHandler("verify: chain count=" + std::to_string(count));
    STACK_OF(X509)* anchors = sk_X509_new_null();
    std::string leafFingerprint;
    for (int i = 0; i < count; ++i) {
        X509* cert = sk_X509_value(chain, i);
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        if (length <= 0) continue;
        const auto digest = crypto::sha256(ByteView(der, static_cast<std::size_t>(length)));
        OPENSSL_free(der);
        const std::string fingerprint = SMPTransport::fingerprintText(digest);
        smpLogHandler("verify: cert fp=" + fingerprint);
        if (i == 0) leafFingerprint = fingerprint;
        if (fingerprint == pin->expected && anchors) sk_X509_push(anchors, cert);
    }
    if (!anchors || sk_X509_num(anchors) == 0) {
        pin->failure = TransportError::pinMismatch(pin->expected, leafFingerprint);
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        sk_X509_free(anchors);
        return 0;
    }
    X509_STORE_CTX_set0_trusted_stack(store, anchors);
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(store), X509_V_FLAG_PARTIAL_CHAIN);
    const int verified = X509_verify_cert(store);
    if (verified <= 0) {
        pin->failure = TransportError::tlsHandshakeFailed(
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
    X509_STORE_CTX_set0_trusted_stack(store, nullptr);
    sk_X509_free(anchors);
    return verified > 0 ? 1 : 0;
}

// The TLS client settings every relay connection uses.
std::expected<void, IoError> configure(ssl::context& context, PinCheck& pin) {
    SSL_CTX* ctx = context.native_handle();
    static constexpr unsigned char alpn[] = {5, 's', 'm', 'p', '/', '1'};
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx, "ed25519:ECDSA+SHA256:rsa_pss_rsae_sha256") != 1 ||
        SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn) != 0) {
        return std::unexpected(IoError{"openssl", 0, openSslReason("TLS configuration refused")});
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPinnedCertificate, &pin);
    return {};
}

}  // namespace

// One TCP and TLS connection. Its handlers run on the event-loop thread and
// hold it alive; other threads reach it only by posting to the event loop.
class SMPConnection : public std::enable_shared_from_this<SMPConnection> {
public:
    // context must be configured already: the TLS session copies its
    // settings when it is made.
    SMPConnection(asio::io_context& io, ssl::context context, std::shared_ptr<PinCheck> pin,
                  std::shared_ptr<SMPReceiveHandler> receiver)
        : context_(std::move(context)), stream_(io, context_), resolver_(io), receiver_(std::move(receiver)),
          pin_(std::move(pin)) {
        // Asio asks OpenSSL to free its record buffers whenever they run
        // empty; a stream of blocks would then allocate (and, on this thread's
        // heap, fault in) a new read buffer for every record. A relay
        // connection keeps its two buffers (about 34 KB) instead.
        SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }

    SSL* ssl() { return stream_.native_handle(); }

    // Resolves and dials host:port, trying each address in turn.
    void dial(const std::string& host, std::uint16_t port,
              std::shared_ptr<std::promise<boost::system::error_code>> done) {
        auto self = shared_from_this();
        resolver_.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                [self, done](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                    if (ec) return done->set_value(ec);
                                    std::vector<tcp::endpoint> endpoints;
                                    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                    self->tryEndpoint(std::move(endpoints), 0, done, asio::error::host_not_found);
                                });
    }

    // Runs the TLS handshake, then reads until the connection ends.
    void start() {
        auto self = shared_from_this();
        stream_.async_handshake(ssl::stream_base::client, [self](const boost::system::error_code& ec) {
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                SmpError error = self->pin_->failure ? SmpError(*self->pin_->failure)
                                                    : SmpError(TransportError::tlsHandshakeFailed(ec.message()));
                self->receiver_->onError(std::move(error));
                self->abort();
                return;
            }
            self->readMore();
        });
    }

    void write(Bytes bytes, std::shared_ptr<std::promise<boost::system::error_code>> done) {
        writes_.push_back({std::move(bytes), std::move(done)});
        if (writes_.size() == 1) writeNext();
    }

    // The event loop, held weakly: a taking thread that resumes reading
    // while the transport closes must not post to a loop already gone.
    void setLoop(std::weak_ptr<asio::io_context> loop) { loop_ = std::move(loop); }

    // Reading goes on, on the event loop (called from a taking thread).
    void resumeReading() {
        auto loop = loop_.lock();
        if (!loop) return;
        asio::post(*loop, [self = shared_from_this()] { self->readMore(); });
    }

    // Closes the socket in both directions without waiting for the relay.
    void abort() {
        boost::system::error_code ignored;
        resolver_.cancel();
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
    }

private:
    struct PendingWrite {
        Bytes bytes;
        std::shared_ptr<std::promise<boost::system::error_code>> done;
    };

    void tryEndpoint(std::vector<tcp::endpoint> endpoints, std::size_t index,
                     std::shared_ptr<std::promise<boost::system::error_code>> done, boost::system::error_code last) {
        if (index >= endpoints.size()) return done->set_value(last);
        auto& socket = stream_.lowest_layer();
        boost::system::error_code ec;
        socket.close(ec);
        socket.open(endpoints[index].protocol(), ec);
        if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return tryEndpoint(std::move(endpoints), index + 1, std::move(done), ec);
        auto self = shared_from_this();
        const tcp::endpoint target = endpoints[index];
        socket.async_connect(target, [self, endpoints = std::move(endpoints), index, done](
                                         const boost::system::error_code& ec) mutable {
            if (!ec) return done->set_value(ec);
            if (ec == asio::error::operation_aborted) return done->set_value(ec);
            self->tryEndpoint(std::move(endpoints), index + 1, std::move(done), ec);
        });
    }

    void readMore() {
        auto self = shared_from_this();
        // Decrypted straight into the buffer the handler keeps as the chunk.
        reading_ = receiver_->readBuffer();
        stream_.async_read_some(asio::buffer(reading_), [self](const boost::system::error_code& ec,
                                                               std::size_t size) {
            if (size > 0 && !self->receiver_->onRead(std::exchange(self->reading_, {}), size)) {
                // The relay sent far more than anyone took; the handler has failed.
                self->abort();
                return;
            }
            if (!ec) {
                // Past the handler's bound the relay waits (TCP holds it back)
                // until the blocks already here have been taken.
                std::weak_ptr<SMPConnection> weak = self;
                const bool paused = self->receiver_->pauseWhileFull(SMPReceiveHandler::readSize, [weak] {
                    if (auto connection = weak.lock()) connection->resumeReading();
                });
                if (!paused) self->readMore();
                return;
            }
            if (ec == asio::error::operation_aborted) return;
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                self->receiver_->onInactive();
            } else {
                self->receiver_->onError(ioError(ec));
            }
            self->abort();
        });
    }

    void writeNext() {
        auto self = shared_from_this();
        asio::async_write(stream_, asio::buffer(writes_.front().bytes),
                          [self](const boost::system::error_code& ec, std::size_t) {
                              auto finished = std::move(self->writes_.front());
                              self->writes_.pop_front();
                              finished.done->set_value(ec);
                              if (!self->writes_.empty()) self->writeNext();
                          });
    }

    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
    tcp::resolver resolver_;
    std::shared_ptr<SMPReceiveHandler> receiver_;
    std::shared_ptr<PinCheck> pin_;  // the context's verify callback points at it
    Bytes reading_;  // the buffer the read under way fills
    std::weak_ptr<asio::io_context> loop_;
    std::deque<PendingWrite> writes_;
};

struct SMPTransport::Impl {
    mutable std::mutex mutex;  // guards every field below
    std::shared_ptr<asio::io_context> group;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::shared_ptr<SMPConnection> channel;
    std::shared_ptr<SMPReceiveHandler> receiver;
    bool isOpen = false;
    std::uint16_t negotiatedVersion = 0;
    Bytes sessionIdentifier;

    // Runs fn(connection) on the event loop, if there is one.
    template <typename Fn>
    bool post(Fn fn) {
        std::lock_guard guard(mutex);
        if (!group || !channel) return false;
        asio::post(*group, [connection = channel, fn = std::move(fn)]() mutable { fn(*connection); });
        return true;
    }

    // Writes bytes on the open connection and waits, at most until deadline;
    // then the connection is aborted (the write may be half done) and the
    // call fails with `late`.
    SmpResult<void> write(ByteView bytes, std::optional<Deadline> deadline,
                          TransportError late = TransportError::handshakeTimeout()) {
        auto done = std::make_shared<std::promise<boost::system::error_code>>();
        auto future = done->get_future();
        {
            std::lock_guard guard(mutex);
            if (!channel || !isOpen) return std::unexpected(TransportError::closed());
            asio::post(*group, [connection = channel, copy = Bytes(bytes.begin(), bytes.end()), done]() mutable {
                connection->write(std::move(copy), std::move(done));
            });
        }
        if (deadline && future.wait_until(*deadline) == std::future_status::timeout) {
            post([](SMPConnection& connection) { connection.abort(); });
            return std::unexpected(std::move(late));
        }
        try {
            const auto ec = future.get();
            if (ec) return std::unexpected(TransportError::send(ec.message()));
        } catch (const std::future_error&) {
            // The event loop was stopped with the write still queued.
            return std::unexpected(TransportError::send("connection closed"));
        }
        return {};
    }

    // The next block's content, waiting at most until deadline; then nothing
    // is taken and the call fails with `late`.
    SmpResult<Bytes> receive(std::int64_t blockSize, std::optional<Deadline> deadline,
                             TransportError late = TransportError::handshakeTimeout()) {
        std::shared_ptr<SMPReceiveHandler> handler;
        {
            std::lock_guard guard(mutex);
            if (!receiver || !isOpen) return std::unexpected(TransportError::closed());
            handler = receiver;
        }
        // The content alone, copied once out of what the connection read.
        auto content = deadline ? handler->takeBlock(blockSize, *deadline) : handler->takeBlock(blockSize);
        if (!content) {
            if (const auto* transport = std::get_if<TransportError>(&content.error());
                deadline && transport && transport->kind == TransportError::Kind::handshakeTimeout) {
                return std::unexpected(std::move(late));
            }
        }
        return content;
    }
};

SMPTransport::SMPTransport(Config config, std::chrono::milliseconds handshakeTimeLimit)
    : config_(std::move(config)), handshakeTimeLimit_(handshakeTimeLimit), impl_(std::make_unique<Impl>()) {}

SMPTransport::~SMPTransport() {
    close();
}

std::uint16_t SMPTransport::negotiatedVersion() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->negotiatedVersion;
}

SMPTransport::Bytes SMPTransport::sessionIdentifier() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->sessionIdentifier;
}

SmpResult<void> SMPTransport::connect() {
    {
        std::lock_guard guard(impl_->mutex);
        if (impl_->group || impl_->channel || impl_->isOpen) {
            return std::unexpected(TransportError::connectFailed("transport not closed"));
        }
    }
    smpLogHandler("connect: building tls config");
    const std::string expected(stripFill(config_.pinnedCAFingerprint));
    // The pin must be a SHA-256 digest before anything is dialled.
    const auto pinBytes = decodeBase64URL(expected);
    if (!pinBytes || pinBytes->size() != 32) {
        return std::unexpected(TransportError::tlsHandshakeFailed("invalid pinnedCAFingerprint"));
    }
    const Deadline deadline = std::chrono::steady_clock::now() + handshakeTimeLimit_;

    auto group = std::make_shared<asio::io_context>(1);
    auto receiver = std::make_shared<SMPReceiveHandler>();
    auto pin = std::make_shared<PinCheck>();
    pin->expected = expected;
    std::shared_ptr<SMPConnection> connection;
    try {
        ssl::context context(ssl::context::tls_client);
        if (auto configured = configure(context, *pin); !configured) return std::unexpected(configured.error());
        connection = std::make_shared<SMPConnection>(*group, std::move(context), pin, receiver);
        connection->setLoop(group);
    } catch (const boost::system::system_error& e) {
        return std::unexpected(ioError(e.code()));
    }
    if (SSL_set_tlsext_host_name(connection->ssl(), config_.host.c_str()) != 1) {
        return std::unexpected(IoError{"openssl", 0, openSslReason("server name refused")});
    }

    // Dialing: the event loop and the receive handler exist, the channel not yet.
    {
        std::lock_guard guard(impl_->mutex);
        impl_->group = group;
        impl_->work.emplace(group->get_executor());
        impl_->receiver = receiver;
        impl_->thread = std::thread([group] { group->run(); });
    }

    smpLogHandler("connect: dialing " + config_.host + ":" + std::to_string(config_.port));
    auto dialled = std::make_shared<std::promise<boost::system::error_code>>();
    auto dialFuture = dialled->get_future();
    asio::post(*group, [connection, host = config_.host, port = config_.port, dialled] {
        connection->dial(host, port, dialled);
    });
    if (dialFuture.wait_until(deadline) == std::future_status::timeout) {
        asio::post(*group, [connection] { connection->abort(); });
        return std::unexpected(TransportError::handshakeTimeout());
    }
    if (const auto ec = dialFuture.get()) return std::unexpected(ioError(ec));

    {
        std::lock_guard guard(impl_->mutex);
        impl_->channel = connection;
        impl_->isOpen = true;
    }
    smpLogHandler("connect: channel active");
    smpLogHandler("connect: waiting for server hello block");
    asio::post(*group, [connection] { connection->start(); });

    auto helloContent = impl_->receive(config_.blockSize, deadline);
    if (!helloContent) {
        if (const auto* transport = std::get_if<TransportError>(&helloContent.error());
            transport && transport->kind == TransportError::Kind::handshakeTimeout) {
            impl_->post([](SMPConnection& c) { c.abort(); });
        }
        return std::unexpected(helloContent.error());
    }
    smpLogHandler("connect: got server hello " + std::to_string(helloContent->size()) + " bytes");
    auto hello = ServerHello::parse(*helloContent);
    if (!hello) return std::unexpected(hello.error());
    smpLogHandler("connect: parsed hello min=" + std::to_string(hello->minVersion) +
                  " max=" + std::to_string(hello->maxVersion) +
                  " sidBytes=" + std::to_string(hello->sessionIdentifier.size()));
    if (hello->minVersion > SMPProtocolVersion::current || hello->maxVersion < hello->minVersion) {
        smpLogHandler("connect: no common version min=" + std::to_string(hello->minVersion) +
                      " max=" + std::to_string(hello->maxVersion));
        return std::unexpected(TransportError::serverHelloMalformed("no common version"));
    }
    const std::uint16_t version = std::min(hello->maxVersion, SMPProtocolVersion::current);
    {
        std::lock_guard guard(impl_->mutex);
        impl_->sessionIdentifier = hello->sessionIdentifier;
        impl_->negotiatedVersion = version;
    }

    Bytes clientHello = SMPWire::encodeUInt16(version);
    auto fingerprint = SMPWire::shortString(*pinBytes);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    clientHello.insert(clientHello.end(), fingerprint->begin(), fingerprint->end());
    auto block = SMPWire::padBlock(clientHello, config_.blockSize);
    if (!block) return std::unexpected(block.error());
    smpLogHandler("connect: sending client hello");
    if (auto written = impl_->write(*block, deadline); !written) return written;
    smpLogHandler("connect: handshake done");
    return {};
}

void SMPTransport::close() {
    std::shared_ptr<asio::io_context> group;
    std::shared_ptr<SMPConnection> channel;
    std::shared_ptr<SMPReceiveHandler> receiver;
    std::thread thread;
    {
        std::lock_guard guard(impl_->mutex);
        group = std::move(impl_->group);
        channel = std::move(impl_->channel);
        receiver = std::move(impl_->receiver);
        thread = std::move(impl_->thread);
        impl_->work.reset();
        impl_->group.reset();
        impl_->channel.reset();
        impl_->receiver.reset();
        impl_->isOpen = false;
    }
    // A take still waiting (on another thread) ends now.
    if (receiver) receiver->onError(TransportError::closed());
    const bool onEventLoop = thread.joinable() && thread.get_id() == std::this_thread::get_id();
    if (group) {
        if (channel) asio::post(*group, [channel] { channel->abort(); });
        if (onEventLoop) {
            group->stop();
        } else {
            asio::post(*group, [loop = group.get()] { loop->stop(); });
        }
    }
    channel.reset();
    if (thread.joinable()) {
        if (onEventLoop) {
            thread.detach();  // the loop ends when the handler that called us returns
        } else {
            thread.join();
        }
    }
    // Destroying the event loop releases the handlers it still holds, and with
    // them the connection.
    group.reset();
}

SmpResult<void> SMPTransport::sendBlock(ByteView content) {
    auto block = SMPWire::padBlock(content, config_.blockSize);
    if (!block) return std::unexpected(block.error());
    return writeRaw(*block);
}

SmpResult<SMPTransport::Bytes> SMPTransport::receiveBlock() {
    return impl_->receive(config_.blockSize, std::nullopt);
}

SmpResult<void> SMPTransport::writeRaw(ByteView bytes) {
    return impl_->write(bytes, std::nullopt);
}

SmpResult<SMPTransport::Bytes> SMPTransport::receiveBlock(std::chrono::steady_clock::time_point deadline) {
    return impl_->receive(config_.blockSize, deadline, TransportError::timedOut("no block from the relay in time"));
}

SmpResult<void> SMPTransport::writeRaw(ByteView bytes, std::chrono::steady_clock::time_point deadline) {
    return impl_->write(bytes, deadline, TransportError::timedOut("the relay did not take the block in time"));
}

std::expected<SMPTransport::ServerHello, WireError> SMPTransport::ServerHello::parse(ByteView content) {
    ServerHello hello;
    std::int64_t position = 0;
    auto minVersion = SMPWire::readUInt16(content, position);
    if (!minVersion) return std::unexpected(minVersion.error());
    auto maxVersion = SMPWire::readUInt16(content, position);
    if (!maxVersion) return std::unexpected(maxVersion.error());
    auto session = SMPWire::readShortString(content, position);
    if (!session) return std::unexpected(session.error());
    hello.minVersion = *minVersion;
    hello.maxVersion = *maxVersion;
    hello.sessionIdentifier = std::move(*session);
    const auto left = [&] { return static_cast<std::int64_t>(content.size()) - position; };
    if (left() >= 2) {
        if (auto cert = SMPWire::readLargeString(content, position)) hello.serverCert = std::move(*cert);
    }
    if (left() >= 2) {
        if (auto key = SMPWire::readLargeString(content, position)) hello.signedServerKey = std::move(*key);
    }
    return hello;
}

std::string SMPTransport::encodeBase64URL(ByteView bytes) {
    std::string text = base64::encode(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::optional<SMPTransport::Bytes> SMPTransport::decodeBase64URL(std::string_view text) {
    return base64::decodeUrl(text);
}

std::string SMPTransport::fingerprintText(ByteView digest) {
    return std::string(stripFill(encodeBase64URL(digest)));
}

std::string_view SMPTransport::stripFill(std::string_view text) {
    const auto first = text.find_first_not_of('=');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('=');
    return text.substr(first, last - first + 1);
}

}  // namespace mirelane
