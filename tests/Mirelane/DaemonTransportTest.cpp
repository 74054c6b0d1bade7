// The blocking exchange with the daemon, against a Unix-socket stand-in.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "DaemonTestSupport.h"
#include "Mirelane/core/DaemonTransport.h"

namespace mirelane {
namespace {

using testing::httpReply;
using testing::UnixHttpListener;
using Invalid = DaemonClientError::InvalidResponse;

class DaemonTransportTest : public ::testing::Test, public testing::DaemonStubFixture {
protected:
    std::expected<std::string, DaemonClientError> send(const std::string& method, const std::string& path,
                                                       std::optional<std::string> body = std::nullopt,
                                                       std::optional<std::string> token = std::nullopt,
                                                       std::int64_t timeout = 3) {
        return DaemonClient::sendBlocking(Paths::daemonSocket(), method, path, body, token, timeout);
    }
};

TEST_F(DaemonTransportTest, RequestsAreTheseExactBytes) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::optional<std::string> body;
        std::optional<std::string> token;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"GET", "GET", "/events?offset=18446744073709551615", std::nullopt, std::nullopt,
         "GET /events?offset=18446744073709551615 HTTP/1.1\r\nHost: mirelaned\r\nConnection: close\r\n\r\n"},
        {"POST of {}", "POST", "/update/check", "{}", std::nullopt,
         "POST /update/check HTTP/1.1\r\nHost: mirelaned\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
        {"POST with a token", "POST", "/rules/remove", R"({"id":"r1"})", "abc:def",
         "POST /rules/remove HTTP/1.1\r\nHost: mirelaned\r\nConnection: close\r\nX-Admin-Auth: abc:def\r\n"
         "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"id\":\"r1\"}"},
        {"an empty token still travels", "GET", "/status", std::nullopt, "",
         "GET /status HTTP/1.1\r\nHost: mirelaned\r\nConnection: close\r\nX-Admin-Auth: \r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(httpReply("200 OK", "{}"));
        ASSERT_TRUE(send(c.method, c.path, c.body, c.token).has_value());
        EXPECT_EQ(onlyRequest(), c.bytes);
    }
}

TEST_F(DaemonTransportTest, RepliesGiveTheBodyOrTheDaemonsError) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> body;           // success
        std::optional<DaemonClientError::HTTPError> error;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"200 returns the body only", httpReply("200 OK", R"({"a":1})"), R"({"a":1})", {}, ""},
        {"204 returns an empty body", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "", {}, ""},
        {"403 with the daemon's text", httpReply("403 Error", R"({"error":"admin authorization required"})"), {},
         DaemonClientError::HTTPError{403, "admin authorization required"},
         "Daemon error (403): admin authorization required"},
        {"500 with {}", httpReply("500 Internal Server Error", "{}"), {}, DaemonClientError::HTTPError{500, "HTTP 500"},
         "Daemon error (500): HTTP 500"},
        {"500 not JSON", httpReply("500 Internal Server Error", "<html>oops</html>"), {},
         DaemonClientError::HTTPError{500, "HTTP 500"}, "Daemon error (500): HTTP 500"},
        {"500 an object that is not all texts", httpReply("500 Internal Server Error", R"({"error":"x","code":5})"), {},
         DaemonClientError::HTTPError{500, "HTTP 500"}, "Daemon error (500): HTTP 500"},
        {"401 whatever its body", httpReply("401 Error", R"({"error":"nope"})"), {},
         DaemonClientError::HTTPError{401, "nope"}, "Authorization canceled"},
        {"404 not found", httpReply("404 Not Found", R"({"error":"not found"})"), {},
         DaemonClientError::HTTPError{404, "not found"}, "Daemon error (404): not found"},
        {"one-word status line is success", "GARBAGE\r\nX: y\r\n\r\nbody", "body", {}, ""},
        {"non-numeric status is success", "HTTP/1.1 abc Bad\r\n\r\nbody", "body", {}, ""},
        {"head that is not UTF-8 is success", "HTTP/1.1 500 \xff\xfe\r\n\r\nbody", "body", {}, ""},
        {"blanks around the status are skipped", "HTTP/1.1   503   Busy\r\n\r\n{}", {},
         DaemonClientError::HTTPError{503, "HTTP 503"}, "Daemon error (503): HTTP 503"},
        {"a reply cut after its head keeps what came", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"par", "{\"par",
         {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        auto result = send("GET", "/status");
        if (c.body) {
            ASSERT_TRUE(result.has_value()) << result.error().errorDescription();
            EXPECT_EQ(*result, *c.body);
        } else {
            ASSERT_FALSE(result.has_value());
            ASSERT_NE(result.error().asHTTPError(), nullptr) << result.error().errorDescription();
            EXPECT_EQ(*result.error().asHTTPError(), *c.error);
            EXPECT_EQ(result.error().errorDescription(), c.description);
        }
    }
}

TEST_F(DaemonTransportTest, ALargeReplyArrivesWholeAcrossSeveralReceives) {
    std::string body(100'000, 'x');
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + (i / 997) % 26);
    serve(httpReply("200 OK", body));
    auto result = send("GET", "/big");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, body);
}

TEST_F(DaemonTransportTest, RepliesWithoutAHeaderEndAreInvalid) {
    struct Case {
        const char* name;
        UnixHttpListener::Options options;
        std::int64_t bytes;
        std::int64_t lastRecv;
        int lastErrno;  // -1: EAGAIN or EWOULDBLOCK
        std::string reason;
    };
    UnixHttpListener::Options closeAtOnce;
    closeAtOnce.reply = "";
    UnixHttpListener::Options closeAfter20;
    closeAfter20.reply = "HTTP/1.1 200 OK\r\nX-A";
    UnixHttpListener::Options silent;
    silent.hold = true;
    UnixHttpListener::Options stuckMidHead;
    stuckMidHead.reply = "HTTP/1.1 200";
    stuckMidHead.keepOpenAfterReply = true;
    const std::vector<Case> cases = {
        {"closed before any byte", closeAtOnce, 0, 0, 0, "peer-closed-before-any-bytes"},
        {"closed after 20 bytes", closeAfter20, 20, 0, 0, "peer-closed-mid-response after 20B"},
        {"time-out before the first byte", silent, 0, -1, -1, "recv-timeout (no bytes within 1s SO_RCVTIMEO)"},
        {"time-out after the first bytes", stuckMidHead, 12, -1, -1, "recv-error errno=" + std::to_string(EAGAIN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.options);
        auto result = send("GET", "/status", std::nullopt, std::nullopt, 1);
        ASSERT_FALSE(result.has_value());
        const auto* invalid = std::get_if<Invalid>(&result.error().value);
        ASSERT_NE(invalid, nullptr) << result.error().errorDescription();
        EXPECT_EQ(invalid->path, "/status");
        EXPECT_EQ(invalid->bytesReceived, c.bytes);
        EXPECT_EQ(invalid->lastRecv, c.lastRecv);
        if (c.lastErrno == -1) {
            EXPECT_TRUE(invalid->lastErrno == EAGAIN || invalid->lastErrno == EWOULDBLOCK) << invalid->lastErrno;
            EXPECT_GE(invalid->elapsedMs, 900);
        } else {
            EXPECT_EQ(invalid->lastErrno, c.lastErrno);
        }
        EXPECT_EQ(invalid->timeoutSeconds, 1);
        const std::string text = result.error().errorDescription();
        EXPECT_TRUE(text.starts_with("daemon /status: " + c.reason + " [elapsed=")) << text;
        EXPECT_TRUE(text.ends_with(" timeout=1s]")) << text;
        stub->releaseHeld();
    }
}

TEST_F(DaemonTransportTest, InvalidResponseTextsFollowTheirReasonOrder) {
    struct Case {
        Invalid error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"/p", 7, 5, 1, 0, 3}, "daemon /p: no header end in 5B [elapsed=7ms recv=1 errno=0 timeout=3s]"},
        {{"/p", 7, 5, -1, 104, 3}, "daemon /p: recv-error errno=104 [elapsed=7ms recv=-1 errno=104 timeout=3s]"},
        {{"/p", 7, 0, -1, 104, 3}, "daemon /p: recv-error errno=104 [elapsed=7ms recv=-1 errno=104 timeout=3s]"},
        {{"/p", 7, 0, 1, 0, 3}, "daemon /p: no header end in 0B [elapsed=7ms recv=1 errno=0 timeout=3s]"},
    };
    for (const auto& c : cases) EXPECT_EQ(DaemonClientError{c.error}.errorDescription(), c.text);
    EXPECT_EQ(DaemonClientError{DaemonClientError::SocketFailed{24}}.errorDescription(), "socket() failed: 24");
    EXPECT_EQ(DaemonClientError{DaemonClientError::SendFailed{}}.errorDescription(), "send() failed");
}

TEST_F(DaemonTransportTest, NoDaemonOrAnUnusablePathFailsToConnect) {
    auto missing = send("GET", "/status");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), (DaemonClientError{DaemonClientError::ConnectFailed{ENOENT}}));
    EXPECT_EQ(missing.error().errorDescription(), "connect() failed: 2 \u2014 is mirelaned running?");

    const std::string longPath = "/tmp/" + std::string(120, 'x') + ".sock";
    auto tooLong = DaemonClient::sendBlocking(longPath, "GET", "/status", std::nullopt, std::nullopt, 3);
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_EQ(tooLong.error(), (DaemonClientError{DaemonClientError::ConnectFailed{ENAMETOOLONG}}));
}

// The exchange in two halves (the request sent without waiting, the reply
// read later, as the client does for a GET): the same bytes out and the same
// result as the whole exchange, and nothing started without a daemon.
TEST_F(DaemonTransportTest, TheTwoHalvesGiveWhatTheWholeExchangeGives) {
    const DaemonExchange exchange{"GET", "/screen-time", std::nullopt, std::nullopt, 3};
    const std::string replies[] = {httpReply("200 OK", R"({"totalMinutes":3})"),
                                   httpReply("404 Not Found", R"({"error":"no such route"})"),
                                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"};
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply);
        serve(reply);
        const auto whole = sendDaemonRequest(Paths::daemonSocket(), exchange);
        const std::string wholeBytes = onlyRequest();
        serve(reply);
        const auto connection = startDaemonRequest(Paths::daemonSocket(), exchange);
        ASSERT_TRUE(connection);
        const auto halves = finishDaemonRequest(*connection, exchange);
        EXPECT_EQ(onlyRequest(), wholeBytes);
        ASSERT_EQ(halves.has_value(), whole.has_value());
        if (whole) {
            EXPECT_EQ(*halves, *whole);
        } else if (const auto* invalid = std::get_if<Invalid>(&whole.error().value)) {
            // The elapsed time may differ between the two; the rest must not.
            const auto* other = std::get_if<Invalid>(&halves.error().value);
            ASSERT_TRUE(other);
            Invalid same = *other;
            same.elapsedMs = invalid->elapsedMs;
            EXPECT_EQ(same, *invalid);
        } else {
            EXPECT_EQ(halves.error(), whole.error());
        }
    }
    stub.reset();
    EXPECT_FALSE(startDaemonRequest(Paths::daemonSocket(), exchange));
}

TEST_F(DaemonTransportTest, APeerThatClosesBeforeTheSendGivesSendFailedAndTheProcessLives) {
    // Nothing may catch the signal for us: its default action ends the process.
    struct sigaction previous {};
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, &previous);

    UnixHttpListener::Options gone;
    gone.closeOnAccept = true;
    serve(gone);
    // Larger than the socket's buffers, so the send is still running when the
    // peer's close arrives, whichever comes first.
    const std::string body(8u << 20, 'a');
    auto result = send("POST", "/oplog/append", body);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (DaemonClientError{DaemonClientError::SendFailed{}}));
}

TEST_F(DaemonTransportTest, AnEndingClientCutsItsExchangesShortAndStillDelivers) {
    UnixHttpListener::Options silent;
    silent.hold = true;
    serve(silent);
    auto done = std::make_shared<std::promise<DaemonClient::Result<std::string>>>();
    auto future = done->get_future();
    const auto started = std::chrono::steady_clock::now();
    {
        DaemonClient local(executor, *prompt);
        local.request("GET", "/status", std::nullopt, std::nullopt, 30,
                      [done](DaemonClient::Result<std::string> r) { done->set_value(std::move(r)); });
        ASSERT_TRUE(stub->waitForRequests(1));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().clientError(), nullptr);
    EXPECT_TRUE(std::holds_alternative<Invalid>(result.error().clientError()->value))
        << result.error().localizedDescription();
}

}  // namespace
}  // namespace mirelane
