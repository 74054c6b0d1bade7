#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelane::testing {

// A small HTTP/1.1 server on the loopback interface for tests of the system's
// outbound calls (operation-log upload, relay REST calls, update manifest and
// downloads, any other REST call). Plain HTTP only, no TLS, no WebSocket.
//
//   FakeHttpServer server;                       // listens on 127.0.0.1:<free port>
//   server.enqueue(500);                         // first request gets 500
//   server.enqueue({.status = 204});             // second gets 204
//   client.setBase(server.baseUrl());            // "http://127.0.0.1:<port>"
//   ... run the code under test ...
//   auto reqs = server.requests();               // what arrived, in order
//   EXPECT_EQ(reqs[0].target, "/api/v1/...");
//   EXPECT_EQ(reqs[0].header("content-type"), "application/json");
//
// How a request is answered, in this order:
//   1. the next scripted response (enqueue), each used once;
//   2. otherwise the handler, when one is set (setHandler) - for answers that
//      depend on the request;
//   3. otherwise the default response (setDefault; initially 200, empty body).
// Every request is recorded before it is answered, including those answered by
// dropping the connection. Connections are kept alive as the client asks;
// several connections are served at once. Request bodies up to 64 MiB.
// Thread-safe: script and inspect from any thread while clients talk to it.
class FakeHttpServer {
public:
    struct Request {
        std::string method;  // "POST"
        std::string target;  // path and query as sent: "/api/v1/log/c/abc?x=1"
        std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
        std::string body;

        // The first header of that name (case-insensitive), or nothing.
        std::optional<std::string> header(std::string_view name) const;
    };

    struct Response {
        int status = 200;
        std::string body;
        // Extra headers; Content-Length is always set from the body.
        std::vector<std::pair<std::string, std::string>> headers;
        // Wait this long before answering (for client time-out tests).
        std::chrono::milliseconds delay{0};
        // Close the connection without any answer (a transport failure).
        bool dropConnection = false;
    };

    using Handler = std::function<Response(const Request&)>;

    FakeHttpServer();
    ~FakeHttpServer();  // stops the server; open connections are closed
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string baseUrl() const;

    void enqueue(Response response);
    void enqueue(int status, std::string body = {});
    void setHandler(Handler handler);
    void setDefault(Response response);

    // Every request received so far, in arrival order.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Waits (bounded) until at least n requests have arrived; false on time-out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Forgets the recorded requests (the script stays).
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirelane::testing
