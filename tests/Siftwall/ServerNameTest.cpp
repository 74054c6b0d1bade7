#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <memory>
#include <thread>

#include "ClientHello.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "Siftwall/ServerName.h"

using namespace mirelane;
using mirelane::testing::HelloBuilder;

namespace {

std::optional<std::string> nameOf(const std::vector<std::uint8_t>& bytes) { return extractServerName(bytes); }

// Listens on a loopback port, runs `client` against it and returns the first
// TLS record it sends.
std::vector<std::uint8_t> captureFrom(const std::function<void(int port)>& client) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(listener);
        return {};
    }
    std::thread run([&] { client(ntohs(addr.sin_port)); });
    std::vector<std::uint8_t> data;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
        timeval timeout{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::uint8_t buffer[16384];
        while (data.size() < 5 || data.size() < 5 + (std::size_t{data[3]} << 8 | data[4])) {
            const ssize_t n = ::read(conn, buffer, sizeof(buffer));
            if (n <= 0) break;
            data.insert(data.end(), buffer, buffer + n);
        }
        ::close(conn);  // the client's handshake fails and it ends
    }
    ::close(listener);
    run.join();
    return data;
}

}  // namespace

TEST(ServerName, ReadsTheNameOfCapturedClientHellos) {
    const auto hellos = mirelane::testing::capturedHellos();
    ASSERT_GE(hellos.size(), 4u);
    for (const auto& hello : hellos) EXPECT_EQ(nameOf(hello.bytes), hello.serverName) << hello.file;
}

TEST(ServerName, AnIncompleteHelloHasNoName) {
    for (const auto& hello : mirelane::testing::capturedHellos()) {
        for (std::size_t n = 0; n < hello.bytes.size(); ++n) {
            const std::vector<std::uint8_t> prefix(hello.bytes.begin(), hello.bytes.begin() + static_cast<long>(n));
            ASSERT_EQ(nameOf(prefix), std::nullopt) << hello.file << " cut to " << n;
        }
    }
}

TEST(ServerName, TheHeaderChecksComeFirst) {
    std::vector<std::uint8_t> bytes(43, 0);
    bytes[0] = 22;
    bytes[5] = 1;
    EXPECT_EQ(nameOf(bytes), std::nullopt);  // 43 bytes: too short whatever they hold
    auto hello = HelloBuilder{}.build();
    EXPECT_EQ(nameOf(hello), "blocked.test");
    auto notHandshake = hello;
    notHandshake[0] = 23;
    EXPECT_EQ(nameOf(notHandshake), std::nullopt);
    auto notClientHello = hello;
    notClientHello[5] = 2;
    EXPECT_EQ(nameOf(notClientHello), std::nullopt);
}

TEST(ServerName, WalksTheHelloByItsLengths) {
    struct Case {
        const char* what;
        HelloBuilder hello;
        std::optional<std::string> name;
    };
    HelloBuilder plain;
    HelloBuilder noSession;
    noSession.sessionId.clear();
    HelloBuilder manyBefore;
    manyBefore.before = {{0x000a, std::vector<std::uint8_t>(300, 1)}, {0x0017, {}}, {0x0023, std::vector<std::uint8_t>(7, 2)}};
    HelloBuilder shortExtension;
    shortExtension.serverName = "a";  // list of 1 + 2 + 1 = 4 bytes, extension data 6: still 5 or more
    HelloBuilder emptyName;
    emptyName.serverName = "";
    HelloBuilder otherType;
    otherType.nameType = 1;
    HelloBuilder none;
    none.serverName.reset();
    HelloBuilder capitals;
    capitals.serverName = "WWW.Example.COM";
    HelloBuilder notUTF8;
    notUTF8.serverName = std::string("bad\xff.test");
    HelloBuilder utf8;
    utf8.serverName = "b\xc3\xbc" "cher.test";
    const std::vector<Case> cases{
        {"plain", plain, "blocked.test"},
        {"no session id", noSession, "blocked.test"},
        {"extensions before", manyBefore, "blocked.test"},
        {"one-letter name", shortExtension, "a"},
        {"empty name", emptyName, ""},
        {"name type not host name", otherType, std::nullopt},
        {"no server_name", none, std::nullopt},
        {"capitals kept", capitals, "WWW.Example.COM"},
        {"not UTF-8", notUTF8, std::nullopt},
        {"UTF-8", utf8, "b\xc3\xbc" "cher.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(nameOf(c.hello.build()), c.name) << c.what;
}

TEST(ServerName, LengthsThatRunPastTheirBlockGiveNoName) {
    const auto hello = HelloBuilder{}.build();
    // Offsets in the built hello: session id length at 43, 32 bytes; cipher
    // suites length at 76 (4 bytes); compression length at 82 (1 byte);
    // extensions length at 84.
    ASSERT_EQ(hello[43], 32);
    ASSERT_EQ(hello[84] << 8 | hello[85], static_cast<int>(hello.size()) - 86);

    auto longerExtensions = hello;  // the extensions block claims one byte more than was delivered
    longerExtensions[85] += 1;
    EXPECT_EQ(nameOf(longerExtensions), std::nullopt);

    auto firstRunsPast = hello;  // the extension before server_name claims the rest and more
    firstRunsPast[88] = 0x40;
    EXPECT_EQ(nameOf(firstRunsPast), std::nullopt);

    auto cipherPastEnd = hello;
    cipherPastEnd[76] = 0xFF;
    EXPECT_EQ(nameOf(cipherPastEnd), std::nullopt);

    auto sessionPastEnd = hello;
    sessionPastEnd[43] = 0xFF;
    EXPECT_EQ(nameOf(sessionPastEnd), std::nullopt);

    // The server_name extension: at 92 (after the 6-byte first extension);
    // its name length at 99.
    ASSERT_EQ(hello[92] << 8 | hello[93], 0);
    auto nameTooLong = hello;
    nameTooLong[100] += 1;
    EXPECT_EQ(nameOf(nameTooLong), std::nullopt);
    auto extensionTooShort = hello;
    extensionTooShort[95] = 4;  // the server_name extension's data: 4 bytes, fewer than 5
    EXPECT_EQ(nameOf(extensionTooShort), std::nullopt);
}

TEST(ServerName, CapturesAfreshFromRealClients) {
    const std::string name = "fresh.blocked.test";
    const auto fromOpenSSL = captureFrom([&](int port) {
        ProcessRequest request;
        request.argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", name};
        request.stdinData = "";
        request.timeout = std::chrono::seconds(10);
        (void)ProcessRunner::shared().run(request);
    });
    if (fromOpenSSL.empty()) GTEST_SKIP() << "openssl s_client could not run";
    EXPECT_EQ(nameOf(fromOpenSSL), name);

    const auto fromPython = captureFrom([&](int port) {
        ProcessRequest request;
        request.argv = {"/usr/bin/python3", "-c",
                        "import socket,ssl,sys\n"
                        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),timeout=5)\n"
                        "try: ssl.create_default_context().wrap_socket(s,server_hostname='" + name + "')\n"
                        "except Exception: pass\n"};
        request.timeout = std::chrono::seconds(10);
        (void)ProcessRunner::shared().run(request);
    });
    if (fromPython.empty()) GTEST_SKIP() << "python3 could not run";
    EXPECT_EQ(nameOf(fromPython), name);
}

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A hello's handshake message cut into records of at most `size` bytes.
std::vector<std::uint8_t> inRecords(const std::vector<std::uint8_t>& record, std::size_t size) {
    const std::vector<std::uint8_t> message(record.begin() + 5, record.end());
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < message.size(); at += size) {
        const std::size_t n = std::min(size, message.size() - at);
        out.insert(out.end(), {0x16, 0x03, 0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), message.begin() + static_cast<long>(at), message.begin() + static_cast<long>(at + n));
    }
    return out;
}

const std::vector<std::uint8_t> kEmptyRecord{0x16, 0x03, 0x01, 0x00, 0x00};

}  // namespace

TEST(ServerName, TheHandshakeIsPutTogetherAsATlsServerReadsIt) {
    using Status = NameRead::Status;
    const auto hello = HelloBuilder{}.build();
    HelloBuilder unnamedBuilder;
    unnamedBuilder.serverName.reset();
    const auto records = inRecords(hello, 50);
    const std::vector<std::uint8_t> firstRecord(records.begin(), records.begin() + 55), laterRecords(records.begin() + 55, records.end());
    auto broken = hello;
    broken[88] = 0x40;  // the extension before server_name claims more than the hello holds
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        Status status;
    };
    const std::vector<Case> cases{
        {"a hello", hello, Status::named},
        {"an empty record first", joined({kEmptyRecord, hello}), Status::named},
        {"three empty records first", joined({kEmptyRecord, kEmptyRecord, kEmptyRecord, hello}), Status::named},
        {"a hello over records of 20 bytes", inRecords(hello, 20), Status::named},
        {"an empty record between two of the hello's records",
         joined({firstRecord, kEmptyRecord, laterRecords}),
         Status::named},
        {"empty records only", joined({kEmptyRecord, kEmptyRecord}), Status::incomplete},
        {"a whole hello naming no server", unnamedBuilder.build(), Status::unnamed},
        {"an alert record first", joined({{0x15, 0x03, 0x01, 0x00, 0x02, 0x01, 0x5a}, hello}), Status::unreadable},
        {"a ChangeCipherSpec record first", joined({{0x14, 0x03, 0x01, 0x00, 0x01, 0x01}, hello}), Status::unreadable},
        {"application data first", joined({{0x17, 0x03, 0x03, 0x00, 0x01, 0x00}, hello}), Status::unreadable},
        {"bytes from inside a hello (a subflow joining mid-stream)", std::vector(hello.begin() + 40, hello.end()),
         Status::unreadable},
        {"a record of another type before the hello is whole",
         joined({firstRecord, {0x17, 0x03, 0x03, 0x00, 0x01, 0x00}}),
         Status::unreadable},
        {"a handshake message that is no ClientHello", [&] { auto h = hello; h[5] = 2; return h; }(), Status::unreadable},
        {"the same, behind an empty record", joined({kEmptyRecord, {0x16, 0x03, 0x01, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00}}),
         Status::unreadable},
        {"a whole hello whose lengths do not add up", broken, Status::unreadable},
    };
    for (const auto& c : cases) {
        const NameRead read = readTlsServerName(c.stream);
        EXPECT_EQ(read.status, c.status) << c.what;
        if (c.status == Status::named) {
            EXPECT_EQ(read.names, std::vector<std::string>{"blocked.test"}) << c.what;
        }
    }
    // However many empty records come first, what they add is bounded.
    std::vector<std::uint8_t> many;
    for (int i = 0; i < 4000; ++i) many.insert(many.end(), kEmptyRecord.begin(), kEmptyRecord.end());
    EXPECT_EQ(readTlsServerName(joined({many, hello})).status, Status::refused);
}

namespace {

// Every part of a plain HTTP stream, read as its server reads them: the
// names of its requests and how the reading ended ("end" where the bytes
// ran out between parts or inside a body).
struct HttpOutcome {
    std::vector<std::string> names;
    std::string end;
};

HttpOutcome readAllOf(const std::vector<std::uint8_t>& stream) {
    HttpOutcome out;
    HttpReading reading;
    std::size_t at = 0;
    for (;;) {
        if (reading.at == HttpReading::At::tunnel) {
            out.end = "tunnel";
            return out;
        }
        if (at >= stream.size()) {
            out.end = "end";
            return out;
        }
        const HttpPart part = readHttpPart(reading, std::span(stream).subspan(at));
        switch (part.read.status) {
            case NameRead::Status::incomplete: out.end = "incomplete"; return out;
            case NameRead::Status::refused: out.end = "refused"; return out;
            case NameRead::Status::unreadable: out.end = "unreadable"; return out;
            case NameRead::Status::named:
            case NameRead::Status::unnamed: break;
        }
        out.names.insert(out.names.end(), part.read.names.begin(), part.read.names.end());
        if (part.length >= stream.size() - at) {
            out.end = reading.at == HttpReading::At::tunnel ? "tunnel" : "end";
            return out;
        }
        at += part.length;
    }
}

std::string head(const std::string& host, const std::string& more = "") {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
}

}  // namespace

TEST(ServerName, EveryRequestHeadOfAPlainHttpStreamIsRead) {
    const std::string upgrade = head("a.test", "Upgrade: websocket\r\nConnection: Upgrade\r\n");
    const std::string connect = "CONNECT blocked.test:443 HTTP/1.1\r\nHost: allowed.test\r\n\r\n";
    const std::string body = "GET / HTTP/1.1\r\nHost: inbody.test\r\n\r\n";
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> names;
        std::string end;
    };
    const std::vector<Case> cases{
        {"two pipelined heads", head("allowed.test") + head("blocked.test"), {"allowed.test", "blocked.test"}, "end"},
        {"a body of a given length, then a head",
         "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
             head("b.test"),
         {"a.test", "b.test"}, "end"},
        {"a chunked body with a trailer, then a head",
         "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + std::string("25;x=1\r\n") +
             body + "\r\n0\r\nX-Trailer: 1\r\n\r\n" + head("b.test"),
         {"a.test", "b.test"}, "end"},
        {"a body cut short", "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 100\r\n\r\nabc", {"a.test"}, "end"},
        {"CONNECT, judged by its target", connect, {"blocked.test", "allowed.test"}, "end"},
        {"CONNECT to an IPv6 literal", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", {"::1"}, "end"},
        {"the tunnel after CONNECT", connect + "\x16\x03\x01\x02\x00", {"blocked.test", "allowed.test"}, "tunnel"},
        {"a request inside the tunnel", connect + head("inner.test"), {"blocked.test", "allowed.test", "inner.test"},
         "end"},
        {"websocket frames after an Upgrade", upgrade + "\x81\x85\x01\x02\x03\x04hello", {"a.test"}, "tunnel"},
        {"a head after an Upgrade the server ignores", upgrade + head("b.test"), {"a.test", "b.test"}, "end"},
        {"a second head not yet whole", head("a.test") + "GET / HTTP/1.1\r\nHost: b.te", {"a.test"}, "incomplete"},
        {"a second opening that is no request", head("a.test") + "\x16\x03\x01", {"a.test"}, "unreadable"},
        {"a length that is no number", head("a.test", "Content-Length: 1x\r\n"), {}, "unreadable"},
        {"two lengths that differ", head("a.test", "Content-Length: 1\r\nContent-Length: 2\r\n"), {}, "unreadable"},
        {"a transfer coding other than chunked last", head("a.test", "Transfer-Encoding: chunked, gzip\r\n"), {},
         "unreadable"},
        {"a chunk size that is no number", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {},
         "unreadable"},
    };
    for (const auto& c : cases) {
        const auto outcome = readAllOf(bytesOf(c.stream));
        EXPECT_EQ(outcome.names, c.names) << c.what;
        EXPECT_EQ(outcome.end, c.end) << c.what;
    }
}

// Heads that servers read differently from one another (RFC 9112 has each
// refused or read one way, and servers differ on which): none is read, so the
// flow is refused, whatever names it seems to carry. What they would have
// served is shown in the filter's namespace tests against real servers.
TEST(ServerName, AHeadServersReadDifferentlyIsNotRead) {
    struct Case {
        const char* what;
        std::string stream;
    };
    const std::vector<Case> unread{
        {"a bare CR between two fields", "GET / HTTP/1.1\r\nX-A: 1\rHost: blocked.test\r\nHost: ok.test\r\n\r\n"},
        {"a bare CR ending a value", "GET / HTTP/1.1\r\nHost: ok.test\r\r\n\r\n"},
        {"a bare CR in the request line", "GET /\rx HTTP/1.1\r\nHost: ok.test\r\n\r\n"},
        {"a bare CR before the request line", "\rGET / HTTP/1.1\r\nHost: ok.test\r\n\r\n"},
        {"a bare CR among the empty lines before it", "\r\n\r\r\nGET / HTTP/1.1\r\nHost: ok.test\r\n\r\n"},
        {"a value folded onto the next line", "GET / HTTP/1.1\r\nHost:\r\n blocked.test\r\n\r\n"},
        {"a folded line after another field",
         "GET / HTTP/1.1\r\nHost: ok.test\r\nX-A: 1\r\n\tHost: blocked.test\r\n\r\n"},
        {"two spaces before an absolute target", "GET  http://blocked.test/ HTTP/1.1\r\nHost: ok.test\r\n\r\n"},
        {"two spaces before the version", "GET http://ok.test/  HTTP/1.1\r\nHost: ok.test\r\n\r\n"},
        {"a space inside the target", "GET /a http://blocked.test/ HTTP/1.1\r\nHost: ok.test\r\n\r\n"},
        {"a tab before the version", "GET /\tHTTP/1.1\r\nHost: ok.test\r\n\r\n"},
        {"a version that is no HTTP version", "GET / HTTP/1.1x\r\nHost: ok.test\r\n\r\n"},
        {"no version", "GET http://blocked.test/\r\nHost: ok.test\r\n\r\n"},
        {"a space before a colon", "GET / HTTP/1.1\r\nHost : blocked.test\r\nHost: ok.test\r\n\r\n"},
        {"a tab before a colon", "GET / HTTP/1.1\r\nHost\t: blocked.test\r\n\r\n"},
        {"a field line without a colon", "GET / HTTP/1.1\r\nHost blocked.test\r\nHost: ok.test\r\n\r\n"},
        {"a second head with a bare CR", head("ok.test") + "GET / HTTP/1.1\r\nX: 1\rHost: blocked.test\r\n\r\n"},
    };
    for (const auto& c : unread) {
        const auto outcome = readAllOf(bytesOf(c.stream));
        EXPECT_EQ(outcome.end, "unreadable") << c.what;
        const auto first = readHttpHost(bytesOf(c.stream));
        if (c.stream.starts_with(head("ok.test"))) continue;
        EXPECT_EQ(first.status, NameRead::Status::unreadable) << c.what;
    }
    // What every server reads alike is still read.
    struct Read {
        const char* what;
        std::string stream;
        std::vector<std::string> names;
    };
    const std::vector<Read> read{
        {"spaces and tabs around a value", "GET / HTTP/1.1\r\nHost: \t blocked.test \t\r\n\r\n", {"blocked.test"}},
        {"no space after the colon", "GET / HTTP/1.1\r\nHost:blocked.test\r\n\r\n", {"blocked.test"}},
        {"lines ended by a bare LF, empty lines before", "\n\r\nGET / HTTP/1.1\nHost: blocked.test\n\n",
         {"blocked.test"}},
        {"an absolute target", "GET http://blocked.test/x HTTP/1.0\r\n\r\n", {"blocked.test"}},
    };
    for (const auto& c : read) {
        const auto outcome = readAllOf(bytesOf(c.stream));
        EXPECT_EQ(outcome.names, c.names) << c.what;
        EXPECT_EQ(outcome.end, "end") << c.what;
    }
}

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::vector<std::uint8_t> frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                const std::vector<std::uint8_t>& payload) {
    const std::size_t n = payload.size();
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n), type, flags,
                                  static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
                                  static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Header blocks as an HTTP/2 client makes them: nghttp2's own encoder, whose
// table carries over from one block to the next.
class HeaderEncoder {
public:
    HeaderEncoder() {
        nghttp2_hd_deflater* made = nullptr;
        if (nghttp2_hd_deflate_new(&made, 4096) == 0) deflater_.reset(made);
    }
    std::vector<std::uint8_t> block(const std::vector<std::pair<std::string, std::string>>& headers) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : headers)
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                           value.size(), NGHTTP2_NV_FLAG_NONE});
        std::vector<std::uint8_t> out(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()));
        const auto n = nghttp2_hd_deflate_hd(deflater_.get(), out.data(), out.size(), nva.data(), nva.size());
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

private:
    struct Delete {
        void operator()(nghttp2_hd_deflater* d) const { nghttp2_hd_deflate_del(d); }
    };
    std::unique_ptr<nghttp2_hd_deflater, Delete> deflater_;
};

std::vector<std::pair<std::string, std::string>> request(const std::string& authority) {
    return {{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/"},
            {"user-agent", "test"}};
}

constexpr std::uint8_t kHeaders = 1, kContinuation = 9, kData = 0, kSettings = 4;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

}  // namespace

TEST(ServerName, PriorKnowledgeHttp2IsReadByItsHeaderBlocks) {
    const auto preface = bytesOf(kH2Preface);
    const auto settings = frame(kSettings, 0, 0, {0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
    auto opening = [&](const std::vector<std::uint8_t>& rest) { return joined({preface, settings, rest}); };
    HeaderEncoder plain;
    const auto blocked = plain.block(request("blocked.test"));
    const auto other = plain.block(request("other.test:80"));  // after the first: indexes its table
    HeaderEncoder hostOnly;
    const auto withHost = hostOnly.block({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "blocked.test"}});
    HeaderEncoder unnamed;
    const auto noName = unnamed.block({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}});
    HeaderEncoder trailers;
    const auto trailer = trailers.block({{"x-checksum", "1"}});
    std::vector<std::uint8_t> padded{3};
    padded.insert(padded.end(), blocked.begin(), blocked.end());
    padded.insert(padded.end(), {0, 0, 0});
    std::vector<std::uint8_t> prioritised{0, 0, 0, 0, 16};
    prioritised.insert(prioritised.end(), blocked.begin(), blocked.end());
    const std::vector<std::uint8_t> firstHalf(blocked.begin(), blocked.begin() + 4), secondHalf(blocked.begin() + 4, blocked.end());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::vector<std::string> names;
        std::string end;
    };
    const std::vector<Case> cases{
        {"a request", opening(frame(kHeaders, kEndHeaders | kEndStream, 1, blocked)), {"blocked.test"}, "end"},
        {"two requests, the second through the table",
         opening(joined({frame(kHeaders, kEndHeaders | kEndStream, 1, blocked),
                         frame(kHeaders, kEndHeaders | kEndStream, 3, other)})),
         {"blocked.test", "other.test"}, "end"},
        {"a host header in place of :authority", opening(frame(kHeaders, kEndHeaders | kEndStream, 1, withHost)),
         {"blocked.test"}, "end"},
        {"a block over HEADERS and CONTINUATION",
         opening(joined({frame(kHeaders, kEndStream, 1, firstHalf), frame(kContinuation, kEndHeaders, 1, secondHalf)})),
         {"blocked.test"}, "end"},
        {"padding and priority", opening(joined({frame(kHeaders, kEndHeaders | kPadded, 1, padded),
                                                 frame(kHeaders, kEndHeaders | kPriority, 3, prioritised)})),
         {"blocked.test", "blocked.test"}, "end"},
        {"a request line inside DATA is no request",
         opening(joined({frame(kHeaders, kEndHeaders, 1, blocked), frame(kData, kEndStream, 1, bytesOf(head("x.test")))})),
         {"blocked.test"}, "end"},
        {"trailers name nothing and need not",
         opening(joined({frame(kHeaders, kEndHeaders, 1, blocked), frame(kHeaders, kEndHeaders | kEndStream, 1, trailer)})),
         {"blocked.test"}, "end"},
        {"a request naming no host", opening(frame(kHeaders, kEndHeaders | kEndStream, 1, noName)), {}, "unreadable"},
        {"a block that is no HPACK", opening(frame(kHeaders, kEndHeaders, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff})), {},
         "unreadable"},
        {"CONTINUATION without HEADERS", opening(frame(kContinuation, kEndHeaders, 1, blocked)), {}, "unreadable"},
        {"another frame inside a block",
         opening(joined({frame(kHeaders, 0, 1, firstHalf), frame(kSettings, 0, 0, {})})), {}, "unreadable"},
        {"a block not yet whole", opening(frame(kHeaders, 0, 1, firstHalf)), {}, "incomplete"},
        {"the preface cut short", std::vector<std::uint8_t>(preface.begin(), preface.begin() + 10), {}, "incomplete"},
    };
    for (const auto& c : cases) {
        const auto outcome = readAllOf(c.stream);
        EXPECT_EQ(outcome.names, c.names) << c.what;
        EXPECT_EQ(outcome.end, c.end) << c.what;
    }
    // Each HTTP/2 stream read keeps its decoder: only so many at once.
    std::vector<HttpReading> open(kMaxHttp2Decoders);
    for (auto& reading : open) ASSERT_EQ(readHttpPart(reading, preface).read.status, NameRead::Status::unnamed);
    HttpReading oneMore;
    EXPECT_EQ(readHttpPart(oneMore, preface).read.status, NameRead::Status::refused);
    open.pop_back();
    EXPECT_EQ(readHttpPart(oneMore, preface).read.status, NameRead::Status::unnamed) << "one ended: room again";
    open.clear();
    // The first read of the stream gives the first request's names.
    const NameRead first = readHttpHost(opening(frame(kHeaders, kEndHeaders | kEndStream, 1, blocked)));
    EXPECT_EQ(first.status, NameRead::Status::named);
    EXPECT_EQ(first.names, std::vector<std::string>{"blocked.test"});
}
