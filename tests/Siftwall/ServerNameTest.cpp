#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
