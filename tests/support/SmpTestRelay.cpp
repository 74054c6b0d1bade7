#include "support/SmpTestRelay.h"

#include <csignal>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace mirelane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<SmpBytes> SmpRelaySession::readBlock() {
    auto block = read(static_cast<std::size_t>(blockSize()));
    if (!block) return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>((*block)[0]) << 8) | (*block)[1];
    const std::size_t end = std::min(block->size(), 2 + length);
    return SmpBytes(block->begin() + 2, block->begin() + static_cast<std::ptrdiff_t>(end));
}

namespace {

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* arg) {
    (void)ssl;
    auto* offered = static_cast<std::string*>(arg);
    offered->clear();
    for (unsigned int i = 0; i < inLength;) {
        const unsigned int length = in[i];
        if (i + 1 + length > inLength) break;
        const std::string protocol(reinterpret_cast<const char*>(in + i + 1), length);
        if (!offered->empty()) offered->push_back(',');
        offered->append(protocol);
        if (protocol == "smp/1") {
            *out = in + i + 1;
            *outLength = static_cast<unsigned char>(length);
        }
        i += 1 + length;
    }
    return offered->find("smp/1") == std::string::npos ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct SmpTestRelay::Impl {
    Script script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    int listenFd = -1;
    SSL_CTX* context = nullptr;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Observed observed;
    std::vector<int> liveFds;
    std::vector<std::thread> sessions;

    class Session;
    void runSession(tcp::socket socket);
};

class SmpTestRelay::Impl::Session : public SmpRelaySession {
public:
    Session(Impl& relay, int fd, SSL* ssl) : relay_(relay), fd_(fd), ssl_(ssl) {}

    bool sendBlock(std::span<const std::uint8_t> content) override {
        SmpBytes block(static_cast<std::size_t>(relay_.script.blockSize), '#');
        if (content.size() + 2 > block.size()) return false;
        block[0] = static_cast<std::uint8_t>(content.size() >> 8);
        block[1] = static_cast<std::uint8_t>(content.size() & 0xFF);
        if (!content.empty()) std::memcpy(block.data() + 2, content.data(), content.size());
        return writeRaw(block);
    }

    bool writeRaw(std::span<const std::uint8_t> bytes) override {
        if (closed_) return false;
        std::size_t written = 0;
        return bytes.empty() || (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1);
    }

    std::optional<SmpBytes> read(std::size_t count) override {
        SmpBytes out(count);
        std::size_t have = 0;
        while (have < count) {
            if (closed_) return std::nullopt;
            std::size_t got = 0;
            if (SSL_read_ex(ssl_, out.data() + have, count - have, &got) != 1) {
                ERR_clear_error();
                if (!relay_.stopping) peerGone_ = true;
                return std::nullopt;
            }
            have += got;
        }
        return out;
    }

    void close(bool closeNotify) override {
        if (closed_) return;
        if (closeNotify) SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_RDWR);
        closed_ = true;
    }

    const SmpBytes& sessionId() const override { return sessionId_; }
    std::int64_t blockSize() const override { return relay_.script.blockSize; }

    // Reads until the client goes (or the relay stops).
    void drain() {
        while (!closed_ && read(static_cast<std::size_t>(relay_.script.blockSize))) {
        }
    }

    SmpBytes sessionId_;
    bool peerGone_ = false;

private:
    Impl& relay_;
    int fd_;
    SSL* ssl_;
    bool closed_ = false;
};

void SmpTestRelay::Impl::runSession(tcp::socket socket) {
    const int fd = socket.native_handle();
    SSL* ssl = nullptr;
    bool peerGone = false;
    std::string alpnOffered;
    if (script.start == Start::tcpSilent) {
        char byte;
        while (!stopping) {
            const auto n = ::recv(fd, &byte, 1, 0);
            if (n <= 0) {
                peerGone = !stopping;
                break;
            }
        }
    } else {
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_app_data(ssl, &alpnOffered);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            std::lock_guard guard(mutex);
            ++observed.handshakesFailed;
            peerGone = !stopping;
        } else {
            Session session(*this, fd, ssl);
            {
                std::lock_guard guard(mutex);
                const unsigned char* chosen = nullptr;
                unsigned int length = 0;
                SSL_get0_alpn_selected(ssl, &chosen, &length);
                observed.alpn = chosen ? std::string(reinterpret_cast<const char*>(chosen), length) : "";
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                observed.serverName = name ? name : "";
            }
            if (script.start == Start::tlsSilent) {
                session.drain();
            } else {
                session.sessionId_.resize(32);
                RAND_bytes(session.sessionId_.data(), 32);
                SmpBytes hello(5 + session.sessionId_.size());
                hello[0] = static_cast<std::uint8_t>(script.minVersion >> 8);
                hello[1] = static_cast<std::uint8_t>(script.minVersion & 0xFF);
                hello[2] = static_cast<std::uint8_t>(script.maxVersion >> 8);
                hello[3] = static_cast<std::uint8_t>(script.maxVersion & 0xFF);
                hello[4] = static_cast<std::uint8_t>(session.sessionId_.size());
                std::copy(session.sessionId_.begin(), session.sessionId_.end(), hello.begin() + 5);
                {
                    std::lock_guard guard(mutex);
                    observed.sessionIds.push_back(session.sessionId_);
                }
                if (session.sendBlock(hello)) {
                    if (auto clientHello = session.read(static_cast<std::size_t>(script.blockSize))) {
                        {
                            std::lock_guard guard(mutex);
                            observed.clientHelloBlocks.push_back(*clientHello);
                        }
                        if (script.afterHello) script.afterHello(session);
                    }
                }
                session.drain();
            }
            peerGone = session.peerGone_;
        }
    }
    std::lock_guard guard(mutex);
    std::erase(liveFds, fd);
    if (ssl) SSL_free(ssl);
    boost::system::error_code ignored;
    socket.close(ignored);
    ++observed.sessionsEnded;
    if (peerGone) ++observed.clientClosed;
    changed.notify_all();
}

SmpTestRelay::SmpTestRelay(Script script) : impl_(std::make_unique<Impl>()) {
    static const bool ignoringSigpipe = [] {
        std::signal(SIGPIPE, SIG_IGN);  // a write to a client that has gone must not end the tests
        return true;
    }();
    (void)ignoringSigpipe;
    if (!script.identity) script.identity = &SmpTestPki::shared().ed25519;
    impl_->script = std::move(script);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    const auto& identity = *impl_->script.identity;
    SSL_CTX_use_certificate(ctx, identity.chain.front().get());
    for (std::size_t i = 1; i < identity.chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, identity.chain[i].get());
    SSL_CTX_use_PrivateKey(ctx, identity.key.get());
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
           unsigned int inLength, void*) {
            return selectAlpn(ssl, out, outLength, in, inLength, SSL_get_app_data(ssl));
        },
        nullptr);
    impl_->context = ctx;

    impl_->acceptor.open(tcp::v4());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    impl_->acceptor.listen();
    impl_->listenFd = impl_->acceptor.native_handle();
    port_ = impl_->acceptor.local_endpoint().port();

    impl_->acceptThread = std::thread([impl = impl_.get()] {
        while (!impl->stopping) {
            tcp::socket socket(impl->io);
            boost::system::error_code ec;
            impl->acceptor.accept(socket, ec);
            if (ec) {
                if (impl->stopping) break;
                continue;
            }
            std::lock_guard guard(impl->mutex);
            if (impl->stopping) break;
            ++impl->observed.connections;
            impl->liveFds.push_back(socket.native_handle());
            impl->sessions.emplace_back([impl, s = std::move(socket)]() mutable { impl->runSession(std::move(s)); });
        }
    });
}

SmpTestRelay::~SmpTestRelay() {
    impl_->stopping = true;
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    impl_->acceptThread.join();
    std::vector<std::thread> sessions;
    {
        std::lock_guard guard(impl_->mutex);
        for (int fd : impl_->liveFds) ::shutdown(fd, SHUT_RDWR);
        sessions = std::move(impl_->sessions);
    }
    for (auto& t : sessions) t.join();
    SSL_CTX_free(impl_->context);
}

SmpTestRelay::Observed SmpTestRelay::observed() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->observed;
}

bool SmpTestRelay::waitSessionsEnded(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->observed.sessionsEnded >= count; });
}

}  // namespace mirelane::testing
