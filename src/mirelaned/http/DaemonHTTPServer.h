#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SysError.h"
#include "mirelaned/http/HTTPRequest.h"
#include "mirelaned/http/HTTPRequestParser.h"

namespace mirelane {

struct DaemonHTTPServerOptions {
    // A connection that sends nothing for this long before its request is
    // complete (or does not take its reply) is closed without a reply.
    std::chrono::milliseconds idleTimeout{30'000};
    // Beyond these the request is answered 400 and the connection closed.
    HTTPRequestParser::Limits limits{};
    // Times handlers for the slow-handler record; the system clock when null.
    const Clock* clock = nullptr;
    // Route handlers run on a pool of this many threads of the server's own,
    // several at a time.
    unsigned handlerThreads = 8;
    // Receives the "http: SLOW ..." texts; the daemon's diagnostic log when empty.
    std::function<void(const std::string&)> diagLog;
};

// The daemon's local API endpoint: HTTP/1.1 over a Unix stream socket, one
// request per connection. Listening, connections, parsing and route lookup
// run on the serial queue "local.mirelane.daemon.http"; handlers run on the
// dispatcher's pool, several at a time, and their replies are written back
// through the queue. The server never removes the socket file.
// `dispatcher` carries the queue; handlers have a pool of their own.
class DaemonHTTPServer final {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

    explicit DaemonHTTPServer(Dispatcher& dispatcher = Dispatcher::shared(), DaemonHTTPServerOptions options = {});
    // Closes the listener and every open connection and waits for handlers
    // already running; their replies are dropped.
    ~DaemonHTTPServer();
    DaemonHTTPServer(const DaemonHTTPServer&) = delete;
    DaemonHTTPServer& operator=(const DaemonHTTPServer&) = delete;

    // Binds and listens on the Unix socket at `unixSocketPath` and makes the
    // socket file mode 0666. Fails when the path is taken (start-up removes a
    // stale socket first) or cannot be bound.
    SysResult<void> listen(const std::filesystem::path& unixSocketPath);

    // Appends a route: `method` is upper-cased, `path` matched exactly
    // (without the query). Safe to call while requests are being served;
    // until a route is added its requests get 404.
    void addRoute(std::string method, std::string path, Handler handler);

    SerialQueue& queue();

    struct Impl;

private:
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
