#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <functional>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "mirelaned/http/DaemonHTTPServer.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

bool eventuallyTrue(const std::function<bool()>& pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
}

// Echoes what the parser made of the request, so tests over the socket can
// see every field.
HTTPResponse echo(const HTTPRequest& r) {
    json j;
    j["method"] = r.method;
    j["path"] = r.path;
    j["rawPath"] = r.rawPath;
    j["body"] = r.body ? json(*r.body) : json(nullptr);
    j["adminAuth"] = r.adminAuth ? json(*r.adminAuth) : json(nullptr);
    if (r.peer) {
        j["uid"] = r.peer->uid;
        j["pid"] = r.peer->pid;
    }
    return {200, j.dump()};
}

class DaemonHTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeSystemFolders();
        socket = Paths::daemonSocket();
    }

    void start(std::chrono::milliseconds idle = 5s, HTTPRequestParser::Limits limits = {}) {
        DaemonHTTPServerOptions options;
        options.idleTimeout = idle;
        options.limits = limits;
        start(std::move(options));
    }

    void start(DaemonHTTPServerOptions options) {
        options.clock = &clock;
        options.diagLog = [this](const std::string& text) {
            std::lock_guard lock(diagMutex);
            diag.push_back(text);
        };
        server = std::make_unique<DaemonHTTPServer>(options);
        ASSERT_TRUE(server->listen(socket).has_value());
    }

    std::vector<std::string> diagTexts() {
        std::lock_guard lock(diagMutex);
        return diag;
    }

    TempRoot root;
    FakeClock clock;
    std::filesystem::path socket;
    std::mutex diagMutex;
    std::vector<std::string> diag;
    std::unique_ptr<DaemonHTTPServer> server;
};

}  // namespace

TEST_F(DaemonHTTPServerTest, FramesRequestsAsTheLocalAPIDoes) {
    start();
    server->addRoute("get", "/status", echo);
    server->addRoute("POST", "/post", echo);
    const std::string nbsp = "\xC2\xA0";
    struct Case {
        std::string raw;
        int status;
        json expect;  // members the echo must hold
    };
    const std::vector<Case> cases = {
        {"get /status HTTP/1.1\r\n\r\n", 200, {{"method", "GET"}, {"path", "/status"}, {"body", nullptr}}},
        {"GET /Status HTTP/1.1\r\n\r\n", 404, {}},
        {"GET /status/ HTTP/1.1\r\n\r\n", 404, {}},
        {"DELETE /status HTTP/1.1\r\n\r\n", 404, {}},
        {"POST /status HTTP/1.1\r\n\r\n", 404, {}},
        {"GET /status?verbose=1 HTTP/1.1\r\n\r\n", 200, {{"path", "/status"}, {"rawPath", "/status?verbose=1"}}},
        {"GET  /status\r\n\r\n", 200, {{"path", "/status"}}},
        {"GET /status SOMETHING/9.9 extra words\r\n\r\n", 200, {{"path", "/status"}}},
        {"POST /post HTTP/1.1\r\nContent-Length: 0\r\n\r\nxyz", 200, {{"body", nullptr}}},
        {"POST /post HTTP/1.1\r\ncontent-length:3\r\n\r\nabc", 200, {{"body", "abc"}}},
        {"POST /post HTTP/1.1\r\nContent-Length: 003\r\n\r\nabc", 200, {{"body", "abc"}}},
        {"POST /post HTTP/1.1\r\nContent-Length:\t 3 " + nbsp + "\r\n\r\nabc", 200, {{"body", "abc"}}},
        {"POST /post HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", 200, {{"body", nullptr}}},
        // Anything but one plain decimal length, and any Transfer-Encoding, is refused.
        {"POST /post HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: -3\r\n\r\nxyz", 400, {}},
        {"POST /post HTTP/1.1\r\nCONTENT-LENGTH: +3\r\n\r\nabc", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length:\r\n\r\nabc", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: 3 3\r\n\r\nabc", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nxyz", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nabc", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400, {}},
        {"POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding:identity\r\n\r\nabc", 400, {}},
        {"POST /post HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdefGET /status HTTP/1.1\r\n\r\n", 200, {{"body", "abc"}}},
        {"POST /post HTTP/1.1\r\nX-Admin-Auth: one\r\nx-admin-auth:  two \r\n\r\n", 200, {{"adminAuth", "two"}}},
        {"POST /post HTTP/1.1\r\nX-Admin-Auth:\r\n\r\n", 200, {{"adminAuth", ""}}},
        {"POST /post HTTP/1.1\r\nX-Admin-Auth:" + nbsp + "a:b\t\r\n\r\n", 200, {{"adminAuth", "a:b"}}},
        {"POST /post HTTP/1.1\r\nHost: x\r\n\r\n", 200, {{"adminAuth", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto reply = exchangeHTTP(socket, c.raw);
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 404) {
            EXPECT_EQ(reply.body, R"({"error":"not found"})");
            continue;
        }
        if (c.status == 400) {
            EXPECT_EQ(reply.body, R"({"error":"invalid request framing"})");
            continue;
        }
        const auto body = json::parse(reply.body);
        for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(body.at(key), value) << key;
    }
}

TEST_F(DaemonHTTPServerTest, WritesTheFixedHeadOnEveryReply) {
    start();
    server->addRoute("POST", "/refuse", [](const HTTPRequest&) { return HTTPResponse{403, "{}"}; });
    // OPTIONS is answered before any matching route exists, whatever the path.
    auto reply = exchangeHTTP(socket, "OPTIONS /nowhere HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.head,
              "HTTP/1.1 204 No Content\r\n"
              "Content-Type: application/json\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n"
              "Connection: close\r\n"
              "Content-Length: 0");
    EXPECT_EQ(reply.body, "");
    reply = exchangeHTTP(socket, "POST /refuse HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 403 Error");
    EXPECT_NE(reply.head.find("\r\nContent-Length: 2"), std::string::npos);
    reply = exchangeHTTP(socket, "GET /missing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(reply.body, R"({"error":"not found"})");
}

TEST_F(DaemonHTTPServerTest, AnswersOneRequestPerConnection) {
    start();
    server->addRoute("GET", "/status", echo);
    UnixSocketClient client(socket);
    client.send("GET /status HTTP/1.1\r\n\r\nGET /status HTTP/1.1\r\n\r\n");
    const std::string raw = client.readUntilClosed();
    EXPECT_TRUE(client.closedByPeer());
    const auto reply = parseHTTPReply(raw);
    EXPECT_TRUE(reply.complete);  // exactly one reply: nothing after its body
    EXPECT_EQ(reply.status, 200);
}

TEST_F(DaemonHTTPServerTest, WaitsForTheWholeBodyAndDropsUnfinishedRequests) {
    start();
    server->addRoute("POST", "/post", echo);
    {
        UnixSocketClient client(socket);
        client.send("POST /post HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc");
        EXPECT_EQ(client.readAvailable(100ms), "");
        client.send("de");
        const auto reply = parseHTTPReply(client.readUntilClosed());
        EXPECT_EQ(json::parse(reply.body).at("body"), "abcde");
    }
    // Heads that never complete: the peer finishing ends them without a reply.
    const std::vector<std::string> unfinished = {
        "POST /post HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc",
        "GET /status HTTP/1.1\n\n",
        "GET /st\xFFus HTTP/1.1\r\n\r\n",
        "GET\r\n\r\n",
        "\r\n\r\n",
    };
    for (const auto& raw : unfinished) {
        SCOPED_TRACE(raw);
        UnixSocketClient client(socket);
        client.send(raw);
        EXPECT_EQ(client.readAvailable(50ms), "");
        client.finishSending();
        EXPECT_EQ(client.readUntilClosed(), "");
        EXPECT_TRUE(client.closedByPeer());
    }
}

TEST_F(DaemonHTTPServerTest, RefusesOversizedHeadsAndBodies) {
    start();
    server->addRoute("POST", "/post", [](const HTTPRequest& r) {
        return HTTPResponse{200, std::to_string(r.body ? r.body->size() : 0)};
    });
    const std::string tooLarge = R"({"error":"request too large"})";
    // A head past 64 KiB, its blank line never sent.
    {
        UnixSocketClient client(socket);
        client.send("POST /post HTTP/1.1\r\nX-Filler: " + std::string(70 * 1024, 'a'));
        const auto raw = client.readUntilClosed();
        EXPECT_TRUE(client.closedByPeer());
        const auto reply = parseHTTPReply(raw);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, tooLarge);
    }
    // A body announced past 1 MiB is refused as soon as the head is in.
    auto reply = exchangeHTTP(socket, "POST /post HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, tooLarge);
    // A route's own, smaller limit answers 413 as soon as the head is in,
    // without waiting for the body.
    server->addRoute("POST", "/small", [](const HTTPRequest& r) { return HTTPResponse{200, *r.body}; }, 10);
    {
        UnixSocketClient client(socket);
        client.send("POST /small HTTP/1.1\r\nContent-Length: 11\r\n\r\n");
        const auto refused = parseHTTPReply(client.readUntilClosed());
        EXPECT_EQ(refused.status, 413);
        EXPECT_EQ(refused.body, tooLarge);
    }
    EXPECT_EQ(exchangeHTTP(socket, "POST /small HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789").body, "0123456789");
    // Exactly at the limits is fine.
    const std::string head = "POST /post HTTP/1.1\r\nContent-Length: 1048576\r\nX-Filler: ";
    const std::string filler(64 * 1024 - head.size(), 'b');
    reply = exchangeHTTP(socket, head + filler + "\r\n\r\n" + std::string(1048576, 'c'));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "1048576");
}

TEST_F(DaemonHTTPServerTest, ClosesIdleConnectionsWithoutReply) {
    start(100ms);
    server->addRoute("GET", "/status", echo);
    UnixSocketClient client(socket);
    EXPECT_EQ(client.readUntilClosed(5s), "");
    EXPECT_TRUE(client.closedByPeer());
    // A connection that sends its request within the time-out is served.
    UnixSocketClient steady(socket);
    steady.send("GET /status HTTP/1.1\r\n");
    EXPECT_EQ(steady.readAvailable(40ms), "");
    steady.send("\r\n");
    EXPECT_EQ(parseHTTPReply(steady.readUntilClosed()).status, 200);
}

TEST_F(DaemonHTTPServerTest, ARequestMustArriveWholeWithinItsDeadline) {
    DaemonHTTPServerOptions options;
    options.idleTimeout = 2s;
    options.requestDeadline = 300ms;
    start(options);
    server->addRoute("GET", "/status", echo);
    // One byte every 50 ms would keep an idle time-out from ever firing; the
    // deadline from the first byte ends it all the same.
    UnixSocketClient dripping(socket);
    const auto began = std::chrono::steady_clock::now();
    const std::string head = "GET /status HTTP/1.1\r\nX-Filler: " + std::string(100, 'a');
    for (char c : head) {
        dripping.send(std::string(1, c));
        if (!dripping.readAvailable(50ms).empty() || dripping.closedByPeer()) break;
    }
    EXPECT_TRUE(dripping.closedByPeer());
    const auto lasted = std::chrono::steady_clock::now() - began;
    // Dripped whole, the head would last over six seconds.
    EXPECT_GE(lasted, 250ms);
    EXPECT_LT(lasted, 3s);
    // Until its first byte a connection has the idle time-out, not the deadline.
    UnixSocketClient quiet(socket);
    EXPECT_EQ(quiet.readAvailable(500ms), "");
    EXPECT_FALSE(quiet.closedByPeer());
    quiet.send("GET /status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parseHTTPReply(quiet.readUntilClosed()).status, 200);
}

TEST_F(DaemonHTTPServerTest, CapsOpenConnectionsPerUserAndInAll) {
    struct Case {
        const char* name;
        std::optional<uid_t> uncapped;
        std::size_t perUser;
        std::size_t total;
        std::size_t admitted;
    };
    // The caller's own uid stands for an ordinary user, then for the uncapped one.
    const std::vector<Case> cases = {
        {"per user", std::nullopt, 3, 10, 3},
        {"in all", ::getuid(), 3, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHTTPServerOptions options;
        options.uncappedUser = c.uncapped;
        options.maxConnectionsPerUser = c.perUser;
        options.maxConnections = c.total;
        server.reset();
        std::filesystem::remove(socket);
        start(options);
        server->addRoute("GET", "/status", echo);
        std::vector<std::unique_ptr<UnixSocketClient>> open;
        for (std::size_t i = 0; i < c.admitted; ++i) {
            open.push_back(std::make_unique<UnixSocketClient>(socket));
            open.back()->send("GET /status HTTP/1.1\r\n");  // never finished
        }
        // One more is closed at once, without a reply.
        UnixSocketClient over(socket);
        EXPECT_EQ(over.readUntilClosed(2s), "");
        EXPECT_TRUE(over.closedByPeer());
        for (const auto& client : open) {
            EXPECT_EQ(client->readAvailable(10ms), "");
            EXPECT_FALSE(client->closedByPeer());
        }
        // A place that frees up is taken again, and served.
        open.front()->finishSending();
        EXPECT_EQ(open.front()->readUntilClosed(), "");
        HTTPReply reply;
        for (int attempt = 0; attempt < 100 && reply.status != 200; ++attempt) {
            reply = requestHTTP(socket, "GET", "/status");
            if (reply.status != 200) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(reply.status, 200);
    }
}

TEST_F(DaemonHTTPServerTest, ABurstOnOneRouteLeavesHandlersForTheOthers) {
    DaemonHTTPServerOptions options;
    options.handlerThreads = 4;
    options.maxHandlersPerRoute = 2;
    start(options);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    server->addRoute("POST", "/wait", [&, released](const HTTPRequest&) {
        const int now = ++running;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        released.wait();
        --running;
        return HTTPResponse::success();
    });
    server->addRoute("GET", "/status", echo);
    std::vector<std::unique_ptr<UnixSocketClient>> burst;
    for (int i = 0; i < 12; ++i) {
        burst.push_back(std::make_unique<UnixSocketClient>(socket));
        burst.back()->send("POST /wait HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < 5; ++i) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(requestHTTP(socket, "GET", "/status").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    }
    EXPECT_LE(mostAtOnce.load(), 2);
    release.set_value();
    // The waiting requests of the burst are all served in turn.
    for (const auto& client : burst) EXPECT_EQ(parseHTTPReply(client->readUntilClosed()).status, 200);
}

TEST_F(DaemonHTTPServerTest, ABoundServerHoldsRequestsUntilItAccepts) {
    server = std::make_unique<DaemonHTTPServer>();
    ASSERT_TRUE(server->bind(socket).has_value());
    UnixSocketClient early(socket);
    ASSERT_TRUE(early.connected());
    early.send("GET /status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(early.readAvailable(100ms), "");
    // Routes first, then accepting: the early request is never a 404.
    server->addRoute("GET", "/status", echo);
    server->startAccepting();
    EXPECT_EQ(parseHTTPReply(early.readUntilClosed()).status, 200);
}

TEST_F(DaemonHTTPServerTest, RecordsSlowHandlersFrom500Milliseconds) {
    start();
    server->addRoute("POST", "/slow", [this](const HTTPRequest& r) {
        clock.advance(std::chrono::milliseconds(std::stoi(*r.body)));
        return HTTPResponse{403, "{}"};
    });
    requestHTTP(socket, "POST", "/slow?x=1", "499");
    EXPECT_TRUE(diagTexts().empty());
    requestHTTP(socket, "POST", "/slow?x=1", "500");
    EXPECT_EQ(diagTexts(), std::vector<std::string>{"http: SLOW POST /slow handler=500ms status=403"});
}

TEST_F(DaemonHTTPServerTest, RecordsThePeersCredentials) {
    start();
    server->addRoute("GET", "/status", echo);
    const auto body = json::parse(requestHTTP(socket, "GET", "/status").body);
    EXPECT_EQ(body.at("uid"), ::getuid());
    EXPECT_EQ(body.at("pid"), ::getpid());
}

TEST_F(DaemonHTTPServerTest, ASlowHandlerHoldsUpOnlyItsOwnConnection) {
    start();
    std::promise<void> release;
    auto released = release.get_future().share();
    server->addRoute("POST", "/wait", [released](const HTTPRequest&) {
        released.wait();
        return HTTPResponse::success();
    });
    server->addRoute("GET", "/status", echo);
    UnixSocketClient waiting(socket);
    waiting.send("POST /wait HTTP/1.1\r\n\r\n");
    EXPECT_EQ(requestHTTP(socket, "GET", "/status").status, 200);
    release.set_value();
    EXPECT_EQ(parseHTTPReply(waiting.readUntilClosed()).body, R"({"success":true})");
}

TEST_F(DaemonHTTPServerTest, ServesRoutesAddedAfterListening) {
    start();
    EXPECT_EQ(requestHTTP(socket, "GET", "/status").status, 404);
    server->addRoute("GET", "/status", echo);
    EXPECT_EQ(requestHTTP(socket, "GET", "/status").status, 200);
}

TEST_F(DaemonHTTPServerTest, ListensWithMode0666AndNeverTakesOverAPath) {
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    DaemonHTTPServer second;
    const auto result = second.listen(socket);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, EADDRINUSE);
    // The first server still answers.
    EXPECT_EQ(requestHTTP(socket, "OPTIONS", "/").status, 204);
}

TEST_F(DaemonHTTPServerTest, AnswersCurl) {
    start();
    server->addRoute("POST", "/post", echo);
    const auto result = ProcessRunner::shared().run(
        {.argv = {"curl", "-sS", "--unix-socket", socket.string(), "-H", "X-Admin-Auth: abc:def", "--data-binary",
                  R"({"a":1})", "http://localhost/post?q=1"},
         .timeout = 10s});
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->succeeded()) << result->standardError;
    const auto body = json::parse(result->standardOutput);
    EXPECT_EQ(body.at("method"), "POST");
    EXPECT_EQ(body.at("rawPath"), "/post?q=1");
    EXPECT_EQ(body.at("body"), R"({"a":1})");
    EXPECT_EQ(body.at("adminAuth"), "abc:def");
}

TEST_F(DaemonHTTPServerTest, AThrowingHandlerIsA500AndTheServerCarriesOn) {
    start();
    server->addRoute("GET", "/throw", [](const HTTPRequest&) -> HTTPResponse { throw std::runtime_error("boom"); });
    server->addRoute("GET", "/status", echo);
    const auto reply = requestHTTP(socket, "GET", "/throw");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"internal error"})");
    EXPECT_EQ(requestHTTP(socket, "GET", "/status").status, 200);
}


// Requests queued behind a slow handler whose clients gave up: one whose
// answer is all it is for (a read, an update check: forty abandoned checks
// each started a fetch of their own minutes later) is not run when its turn
// comes; any other request received whole is (a file log's post, which
// waits a second for its answer and then closes, was lost while the daemon
// was busy).
TEST_F(DaemonHTTPServerTest, AnAbandonedRequestIsRunUnlessItsAnswerIsAllItDoes) {
    DaemonHTTPServerOptions options;
    options.handlerThreads = 2;
    options.maxHandlersPerRoute = 1;
    start(options);
    struct Case {
        const char* method;
        const char* path;
        RouteKind kind;
        bool runsAbandoned;
    };
    const std::vector<Case> cases = {
        {"POST", "/oplog/append", RouteKind::mayBlock, true},
        {"DELETE", "/rules", RouteKind::mayBlock, true},
        {"GET", "/events", RouteKind::mayBlock, false},
        {"POST", "/update/check", RouteKind::answerOnly, false},
    };
    constexpr int kAbandoned = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> runs{0};
        server->addRoute(c.method, c.path, [&runs, released](const HTTPRequest&) {
            ++runs;
            released.wait();
            return HTTPResponse::success();
        }, std::nullopt, c.kind);
        const std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
        UnixSocketClient first(socket);
        first.send(request);
        ASSERT_TRUE(eventuallyTrue([&] { return runs.load() == 1; }));
        for (int i = 0; i < kAbandoned; ++i) {
            UnixSocketClient gaveUp(socket);
            gaveUp.send(request);
            std::this_thread::sleep_for(5ms);
        }  // each closed at once, before its turn
        UnixSocketClient waiting(socket);
        waiting.send(request);
        std::this_thread::sleep_for(50ms);
        release.set_value();
        EXPECT_EQ(parseHTTPReply(first.readUntilClosed()).status, 200);
        // The route runs one at a time in order: the last reply comes after
        // every abandoned request had its turn.
        EXPECT_EQ(parseHTTPReply(waiting.readUntilClosed()).status, 200);
        EXPECT_EQ(runs.load(), 2 + (c.runsAbandoned ? kAbandoned : 0));
    }
}

namespace {

// A raw connection to the daemon's socket that can tell when the server has
// read everything sent so far.
struct Dribbler {
    int fd = -1;
    explicit Dribbler(const std::filesystem::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Dribbler() {
        if (fd >= 0) ::close(fd);
    }
    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits until the server has taken every byte sent.
    void waitUntilRead() const {
        for (int unread = 1; unread > 0;) {
            if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return;
            if (unread > 0) std::this_thread::yield();
        }
    }
    std::string reply() const {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
};

double processCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCPUSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A 64 KB head of short header lines, announcing `body` bytes.
std::string longHead(std::size_t body) {
    std::string head = "POST /sink HTTP/1.1\r\n";
    while (head.size() < 63 * 1024) head += "X-P: 0123\r\n";
    return head + "Content-Length: " + std::to_string(body) + "\r\n\r\n";
}

}  // namespace

// A local user's request whose 64 KB head of 5,800 short lines is followed
// by its body one byte per send: the server reads on from where it stopped
// (it parsed the whole request again at every read, about 100 µs a byte), so
// the dribble costs the daemon little CPU, and root's /status answers
// promptly while 32 such connections dribble.
TEST_F(DaemonHTTPServerTest, ADribbledRequestCostsWorkInProportionToItsBytes) {
    start(30s);
    server->addRoute("GET", "/status", echo);
    server->addRoute("POST", "/sink", [](const HTTPRequest& r) {
        return HTTPResponse{200, std::to_string(r.body ? r.body->size() : 0)};
    });
    {
        constexpr std::size_t kBody = 30'000;
        Dribbler one(socket);
        ASSERT_GE(one.fd, 0);
        ASSERT_TRUE(one.send(longHead(kBody)));
        one.waitUntilRead();
        const double processBefore = processCPUSeconds();
        const double mineBefore = threadCPUSeconds();
        for (std::size_t i = 0; i < kBody; ++i) {
            ASSERT_TRUE(one.send("b"));
            one.waitUntilRead();  // each byte is a read of its own
        }
        const std::string reply = one.reply();
        const double server = (processCPUSeconds() - processBefore) - (threadCPUSeconds() - mineBefore);
        EXPECT_EQ(parseHTTPReply(reply).body, std::to_string(kBody));
        EXPECT_LT(server, 1.0) << "the server's CPU for 30,000 one-byte reads after a 64 KB head";
    }

    constexpr std::size_t kConnections = 32, kBody = 4000;
    std::vector<std::unique_ptr<Dribbler>> dribblers;
    for (std::size_t i = 0; i < kConnections; ++i) {
        dribblers.push_back(std::make_unique<Dribbler>(socket));
        ASSERT_TRUE(dribblers.back()->send(longHead(kBody)));
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (std::size_t i = 0; i < kBody; ++i) {
            for (const auto& d : dribblers) d->send("b");
            std::this_thread::sleep_for(100us);
        }
        done = true;
    });
    std::chrono::steady_clock::duration slowest{};
    int answered = 0;
    while (!done.load()) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(requestHTTP(socket, "GET", "/status").status, 200);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
        ++answered;
        std::this_thread::sleep_for(20ms);
    }
    dribble.join();
    for (const auto& d : dribblers) EXPECT_EQ(parseHTTPReply(d->reply()).body, std::to_string(kBody));
    EXPECT_GT(answered, 0);
    EXPECT_LT(slowest, 500ms) << "root's /status while 32 connections dribble";
    std::cout << "slowest /status while 32 connections dribbled: "
              << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us over " << answered
              << " requests\n";
}

// Each user's requests to the routes that need no proof share one budget:
// within it they run at once, past it they wait their turn, and one that
// would wait too long is answered 429 at once. A route that demands proof,
// and the users the budget leaves alone, are never held back.
TEST_F(DaemonHTTPServerTest, EachUsersRequestsWaitForTheirBudgetAndBeyondItAreTooMany) {
    auto budgeted = [](std::vector<uid_t> unbudgeted) {
        DaemonHTTPServerOptions options;
        options.requestBudget = {.perSecond = 20, .burst = 5, .maxWait = 600ms};
        options.unbudgetedUsers = std::move(unbudgeted);
        return options;
    };
    start(budgeted({}));  // the test's own user is an ordinary one here
    server->addRoute("GET", "/status", echo, std::nullopt, RouteKind::quick);
    server->addRoute("GET", "/slow", echo);
    server->addRoute("POST", "/rules/add", echo, std::nullopt, RouteKind::mayBlock, 0);
    auto concurrently = [&](int n, const std::string& method, const std::string& target) {
        std::vector<std::future<HTTPReply>> replies;
        for (int i = 0; i < n; ++i)
            replies.push_back(std::async(std::launch::async, [&] { return requestHTTP(socket, method, target); }));
        std::map<int, int> byStatus;
        std::set<std::string> tooManyBodies;
        for (auto& reply : replies) {
            const HTTPReply r = reply.get();
            ++byStatus[r.status];
            if (r.status == 429) tooManyBodies.insert(r.body);
        }
        return std::pair{byStatus, tooManyBodies};
    };

    // Five at once, then each of the next ten waits for its token (20 a
    // second): they take half a second at the least, on any machine.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(requestHTTP(socket, "GET", "/status").status, 200);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(requestHTTP(socket, "GET", i % 2 ? "/status" : "/slow").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);

    // Thirty at once: those past 0.6 s of waiting are refused at once,
    // with the daemon's error form.
    const auto [statuses, bodies] = concurrently(30, "GET", "/status");
    EXPECT_GE(statuses.at(200), 5);
    EXPECT_GE(statuses.at(429), 5);
    EXPECT_EQ(statuses.size(), 2u);
    EXPECT_EQ(bodies, (std::set<std::string>{R"({"error":"too many requests"})"}));
    const auto parsed = json::parse(requestHTTP(socket, "GET", "/nowhere").body, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("error")) << "a request no route takes is budgeted too";

    // A route that demands proof is never held back, however spent the budget.
    const auto [proofStatuses, proofBodies] = concurrently(20, "POST", "/rules/add");
    EXPECT_EQ(proofStatuses, (std::map<int, int>{{200, 20}}));

    // Nor is an unbudgeted user (root and the daemon's own in the daemon).
    server.reset();
    std::filesystem::remove(socket);
    start(budgeted({::geteuid()}));
    server->addRoute("GET", "/status", echo, std::nullopt, RouteKind::quick);
    const auto [freeStatuses, freeBodies] = concurrently(30, "GET", "/status");
    EXPECT_EQ(freeStatuses, (std::map<int, int>{{200, 30}}));
}
