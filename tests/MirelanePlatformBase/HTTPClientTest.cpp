// The one outbound HTTP client: where it goes, what it refuses, and how it
// bounds a call.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "support/FakeHttpServer.h"
#include "support/TempRoot.h"

extern char** environ;

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using Kind = HTTPClient::Error::Kind;

HTTPClient::Request get(std::string url) {
    HTTPClient::Request r;
    r.url = std::move(url);
    r.connectTimeout = 2s;
    r.totalTimeout = 5s;
    return r;
}

// A loopback listening socket that accepts nothing and never answers: the
// kernel completes the connection, and then nothing happens.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int descriptor() const { return fd_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback server that answers each connection with whatever its writer
// sends on the socket, byte for byte (FakeHttpServer always frames its body
// with a Content-Length).
class RawReplyServer {
public:
    using Writer = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit RawReplyServer(Writer writer) : writer_(std::move(writer)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::string request;
                char buf[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                writer_(fd, stop_);
                ::close(fd);
            }
        });
    }
    ~RawReplyServer() {
        stop_ = true;
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return listener_.url(); }

    // Sends all of `data`; false once the peer has gone.
    static bool send(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    struct Listener : SilentListener {
        int fd() const { return descriptor(); }
    };
    Listener listener_;
    Writer writer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class HTTPClientTest : public ::testing::Test {
protected:
    testing::TempRoot root;  // a sandbox root: only loopback may be called
    FakeHttpServer server;
};

TEST_F(HTTPClientTest, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
    server.enqueue(201, "created");
    auto call = get(server.baseUrl() + "/api/v1/thing");
    call.method = "POST";
    call.headers = {{"Content-Type", "application/json"}};
    call.body = R"({"a":1})";
    auto reply = HTTPClient::send(call);
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "created");
    EXPECT_EQ(reply->bodyBytes, 7u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/thing");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("expect"), std::nullopt);
    EXPECT_EQ(requests[0].body, R"({"a":1})");

    // A plain GET carries no body; any status is the caller's to judge.
    server.enqueue(503, "busy");
    reply = HTTPClient::send(get(server.baseUrl() + "/x"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().body, "");
}

TEST_F(HTTPClientTest, ARedirectComesBackAsItIsAndIsNotFollowed) {
    FakeHttpServer elsewhere;
    server.enqueue({.status = 302, .body = "moved", .headers = {{"Location", elsewhere.baseUrl() + "/there"}}});
    auto reply = HTTPClient::send(get(server.baseUrl() + "/here"));
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->body, "moved");
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(HTTPClientTest, AnOptedInRedirectIsFollowedOnlyToHttps) {
    FakeHttpServer elsewhere;
    server.enqueue({.status = 302, .headers = {{"Location", elsewhere.baseUrl() + "/there"}}});
    auto call = get(server.baseUrl() + "/here");
    call.followHTTPSRedirects = true;
    auto reply = HTTPClient::send(call);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::refused);
    EXPECT_EQ(reply.error().description, "refusing a redirect to a URL that is not https");
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(HTTPClientTest, RefusesWhatMayNotBeCalledWithoutSendingAnything) {
    // A host of this run alone: the once-per-host notice is process-wide.
    static int runs = 0;
    const std::string host = "run" + std::to_string(++runs) + ".example.com";
    struct Case {
        std::string url;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"not a url", "not a URL"},
        {"ftp://127.0.0.1/x", "refusing a URL that is not https (plain http only to this machine)"},
        {"http://example.com/x", "refusing a URL that is not https (plain http only to this machine)"},
        {"http://127.evil.example/x", "refusing a URL that is not https (plain http only to this machine)"},
        // Nothing leaves the machine from a sandbox root, https or not.
        {"https://" + host + "/x", "not contacting " + host + " from a sandbox root"},
    };
    std::vector<std::string> notices;
    SystemLog::setSinkForTesting([&](const SystemLogRecord& r) {
        if (r.message.starts_with("not contacting")) notices.push_back(r.message);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        for (int i = 0; i < 2; ++i) {
            auto reply = HTTPClient::send(get(c.url));
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, Kind::refused);
            EXPECT_EQ(reply.error().description, c.description);
        }
    }
    SystemLog::setSinkForTesting({});
    // Logged once per host, however often it is refused.
    EXPECT_EQ(notices, std::vector<std::string>{"not contacting " + host + " from a sandbox root"});
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HTTPClientTest, ABodyOverTheCapFailsWithAClearText) {
    server.setDefault({.status = 200, .body = std::string(2000, 'x')});
    auto call = get(server.baseUrl() + "/big");
    call.maxBodyBytes = 1000;
    auto reply = HTTPClient::send(call);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::tooLarge);
    EXPECT_EQ(reply.error().description, "response body larger than 1000 bytes");

    // A sink has the same cap, and sees nothing past it.
    std::string streamed;
    call.sink = [&](std::string_view chunk) {
        streamed += chunk;
        return true;
    };
    reply = HTTPClient::send(call);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::tooLarge);
    EXPECT_LE(streamed.size(), 1000u);

    // At the cap exactly, the body streams whole and is not kept.
    call.maxBodyBytes = 2000;
    streamed.clear();
    reply = HTTPClient::send(call);
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(streamed, std::string(2000, 'x'));
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(reply->bodyBytes, 2000u);

    // A sink that cannot store a piece ends the call.
    call.sink = [](std::string_view) { return false; };
    reply = HTTPClient::send(call);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::sinkFailed);
}

TEST_F(HTTPClientTest, AListenerThatNeverAnswersTimesOutWithAClearText) {
    SilentListener silent;
    auto call = get(silent.url());
    call.totalTimeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto reply = HTTPClient::send(call);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().timedOut());
    EXPECT_NE(reply.error().description.find("timed out"), std::string::npos) << reply.error().description;

    // Nobody listening at all (the discard port): a transport failure, not a time-out.
    auto refused = HTTPClient::send(get("http://127.0.0.1:9/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::transport);
    EXPECT_FALSE(refused.error().description.empty());
}

TEST_F(HTTPClientTest, TheCancelHookAbandonsACallInFlight) {
    server.setDefault({.status = 200, .body = "late", .delay = 10s});
    std::atomic<bool> cancelled{false};
    auto call = get(server.baseUrl() + "/slow");
    call.cancelled = [&] { return cancelled.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto reply = HTTPClient::send(call);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "not the call's five-second time-out";
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::cancelled);
}

// openssl s_server on loopback with a certificate nobody vouches for.
class SelfSignedServer {
public:
    explicit SelfSignedServer(const std::filesystem::path& folder) {
        cert_ = folder / "cert.pem";
        key_ = folder / "key.pem";
        auto made = ProcessRunner::shared().run(ProcessRequest{
            .argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout",
                     key_.string(), "-out", cert_.string()},
            .timeout = 20s});
        if (!made || made->exitStatus != 0) {
            why_ = "openssl cannot make a certificate";
            return;
        }
        {
            SilentListener probe;  // a free port, given back at once
            port_ = probe.port();
        }
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert", cert_.string(),
                                         "-key", key_.string(), "-www", "-quiet"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            why_ = "cannot start openssl s_server";
            return;
        }
        if (!waitUntilListening()) why_ = "openssl s_server did not start listening";
    }
    ~SelfSignedServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& unavailable() const { return why_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    bool waitUntilListening() const {
        for (int i = 0; i < 250; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port_);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (up) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::filesystem::path cert_, key_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string why_;
};

TEST_F(HTTPClientTest, ASelfSignedHttpsServerOnLoopbackIsRefused) {
    testing::TempDir folder;
    SelfSignedServer tls(folder.path());
    if (!tls.unavailable().empty()) GTEST_SKIP() << tls.unavailable();
    // The handshake's refusal, not a time-out: time enough for it beside
    // the whole suite (a 5-second call timed out there).
    auto request = get(tls.url());
    request.connectTimeout = 20s;
    request.totalTimeout = 20s;
    auto reply = HTTPClient::send(request);
    ASSERT_FALSE(reply) << "status " << reply->status;
    EXPECT_EQ(reply.error().kind, Kind::transport);
    EXPECT_NE(reply.error().description.find("certificate"), std::string::npos) << reply.error().description;
}

}  // namespace
}  // namespace mirelane

namespace mirelane {
namespace {

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

// Chunked replies, sent in pieces: decoded whole, extensions and trailers
// skipped, into the body or through the sink.
TEST_F(HTTPClientTest, AChunkedReplyIsDecodedWhateverItsPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"two chunks", {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, "hello world"},
        {"extensions, capitals and a trailer",
         {"A;name=value;x\r\n0123456789\r\n0;last\r\nX-Trailer: t\r\n\r\n"}, "0123456789"},
        {"split everywhere", {"3", "\r", "\nab", "c\r", "\n1", ";e", "xt\r\nd\r\n0\r", "\n\r\n"}, "abcd"},
        {"an empty body", {"0\r\n\r\n"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawReplyServer raw([&c](int fd, const std::atomic<bool>&) {
            RawReplyServer::send(fd, kChunkedHead);
            for (const auto& piece : c.pieces) {
                RawReplyServer::send(fd, piece);
                std::this_thread::sleep_for(5ms);
            }
        });
        auto reply = HTTPClient::send(get(raw.url()));
        ASSERT_TRUE(reply) << reply.error().description;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(reply->bodyBytes, c.body.size());

        std::string sunk;
        auto call = get(raw.url());
        call.sink = [&sunk](std::string_view piece) {
            sunk.append(piece);
            return true;
        };
        auto streamed = HTTPClient::send(call);
        ASSERT_TRUE(streamed) << streamed.error().description;
        EXPECT_EQ(sunk, c.body);
    }
}

// A chunk size line that never ends (an endless extension) is refused after
// a few kilobytes; it used to be read until the time-out, gigabytes of it.
TEST_F(HTTPClientTest, AnEndlessChunkLineIsRefusedAtOnce) {
    std::atomic<std::uint64_t> sent{0};
    RawReplyServer raw([&sent](int fd, const std::atomic<bool>& stop) {
        RawReplyServer::send(fd, kChunkedHead);
        RawReplyServer::send(fd, "5;ext=");
        const std::string filler(64 * 1024, 'a');
        while (!stop.load() && sent.load() < (8ull << 30) && RawReplyServer::send(fd, filler)) sent += filler.size();
    });
    auto call = get(raw.url());
    call.totalTimeout = 30s;
    auto reply = HTTPClient::send(call);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::transport) << reply.error().description;
    EXPECT_EQ(reply.error().description, "chunk line longer than 4096 bytes");
    EXPECT_LT(sent.load(), 64ull << 20);

    // Finite but too long, and malformed size lines, are refused too.
    for (std::string line : {"5;" + std::string(5000, 'x'), std::string("zz"), std::string("5x")}) {
        RawReplyServer bad([&line](int fd, const std::atomic<bool>&) {
            RawReplyServer::send(fd, kChunkedHead);
            RawReplyServer::send(fd, line + "\r\nhello\r\n0\r\n\r\n");
        });
        auto refused = HTTPClient::send(get(bad.url()));
        ASSERT_FALSE(refused) << line.substr(0, 10);
        EXPECT_EQ(refused.error().kind, Kind::transport) << line.substr(0, 10);
    }
}


// After the last chunk, a server that sends short trailer lines without end
// is refused after a few of them (it was read until the time-out, gigabytes
// of lines), and one-byte chunks reach the sink in blocks, not one call (one
// file write) per byte.
TEST_F(HTTPClientTest, TrailersAreBoundedAndSmallChunksReachTheSinkInBlocks) {
    std::atomic<std::uint64_t> sent{0};
    RawReplyServer endless([&sent](int fd, const std::atomic<bool>& stop) {
        RawReplyServer::send(fd, kChunkedHead);
        RawReplyServer::send(fd, "5\r\nhello\r\n0\r\n");
        std::string lines;
        while (lines.size() < 64 * 1024) lines += "X-T: t\r\n";
        while (!stop.load() && sent.load() < (8ull << 30) && RawReplyServer::send(fd, lines)) sent += lines.size();
    });
    auto call = get(endless.url());
    call.totalTimeout = 30s;
    const auto started = std::chrono::steady_clock::now();
    auto reply = HTTPClient::send(call);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::transport) << reply.error().description;
    EXPECT_LT(sent.load(), 16ull << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    constexpr std::size_t kBytes = 200'000;
    RawReplyServer tiny([](int fd, const std::atomic<bool>&) {
        RawReplyServer::send(fd, kChunkedHead);
        std::string body;
        for (std::size_t i = 0; i < kBytes; ++i) body += "1\r\nz\r\n";
        RawReplyServer::send(fd, body + "0\r\n\r\n");
    });
    std::size_t calls = 0, got = 0;
    auto streamed = get(tiny.url());
    streamed.maxBodyBytes = 1u << 20;
    streamed.sink = [&](std::string_view piece) {
        ++calls;
        got += piece.size();
        return true;
    };
    auto done = HTTPClient::send(streamed);
    ASSERT_TRUE(done) << done.error().description;
    EXPECT_EQ(got, kBytes);
    EXPECT_LT(calls, kBytes / 100) << "decoded bytes are handed on in blocks";
}

// A server that dribbles its body, one-byte chunks each in a packet of its
// own (or a plain body a few bytes a packet), still reaches the sink, and so
// the file behind it, in blocks: a write per few bytes received cost one
// system call per 4.6 bytes of a categories map.
TEST_F(HTTPClientTest, ADribbledBodyReachesTheSinkInBlocks) {
    constexpr std::size_t kBytes = 40'000;
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "one-byte chunks" : "a plain body in small packets");
        RawReplyServer dribbling([chunked](int fd, const std::atomic<bool>& stop) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            RawReplyServer::send(fd, chunked ? std::string(kChunkedHead)
                                             : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBytes) +
                                                   "\r\nConnection: close\r\n\r\n");
            for (std::size_t i = 0; i < kBytes && !stop.load(); i += chunked ? 1 : 4) {
                if (!RawReplyServer::send(fd, chunked ? std::string_view("1\r\nz\r\n") : std::string_view("zzzz")))
                    return;
                if (i % 64 == 0) std::this_thread::sleep_for(20us);
            }
            if (chunked) RawReplyServer::send(fd, "0\r\n\r\n");
        });
        std::size_t calls = 0;
        std::string got;
        auto call = get(dribbling.url());
        call.totalTimeout = 60s;
        call.sink = [&](std::string_view piece) {
            ++calls;
            got.append(piece);
            return true;
        };
        auto done = HTTPClient::send(call);
        ASSERT_TRUE(done) << done.error().description;
        EXPECT_EQ(got, std::string(kBytes, 'z'));
        EXPECT_LE(calls, kBytes / (16 * 1024) + 1) << "one sink call per 16 KiB of body at the most";
    }
}

}  // namespace
}  // namespace mirelane
