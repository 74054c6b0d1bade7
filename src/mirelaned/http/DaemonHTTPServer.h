#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SysError.h"
#include "mirelaned/http/HTTPRequest.h"
#include "mirelaned/http/HTTPRequestParser.h"

namespace mirelane {

struct DaemonHTTPServerOptions {
    // A connection that sends nothing at all for this long (or does not take
    // its reply) is closed without a reply.
    std::chrono::milliseconds idleTimeout{30'000};
    // Once its first byte has come, the whole request (head and body) must
    // arrive within this; a client dripping bytes cannot hold a connection.
    std::chrono::milliseconds requestDeadline{10'000};
    // Open connections at once: per peer user, and in all. A connection over
    // either is closed as soon as it is accepted. `uncappedUser` (root, whose
    // own programs talk to the daemon) counts only towards the total.
    std::size_t maxConnectionsPerUser = 32;
    std::size_t maxConnections = 256;
    std::optional<uid_t> uncappedUser = 0;
    // Beyond these the request is answered 400 and the connection closed.
    HTTPRequestParser::Limits limits{};
    // Times handlers for the slow-handler record; the system clock when null.
    const Clock* clock = nullptr;
    // The handlers of routes that may block run on a pool of this many
    // threads of the server's own, several at a time; one route runs at most
    // `maxHandlersPerRoute` of them at once (its further requests wait their
    // turn), so a burst on one route leaves threads for the others.
    unsigned handlerThreads = 8;
    unsigned maxHandlersPerRoute = 2;
    // What each local user may ask of the routes that need no proof, all of
    // them together: a bucket of `burst` tokens, refilled at `perSecond`.
    // A request takes its route's cost when it comes (1 for most, more for
    // a route whose handler runs commands), and once its handler has run,
    // `perHandlerMillisecond` for each millisecond of processor time the
    // handler took. A request that finds too few tokens waits until they
    // have come, at most `maxWait`; one that would wait longer is answered
    // 429 {"error":"too many requests"} at once. So a user's flood, however
    // many processes send it, gets `perSecond` requests a second at most
    // (and its handlers a twentieth of a core), and its further connections
    // wait (counting towards the user's cap). Root and the daemon's own
    // user (its own components) are not budgeted.
    struct RequestBudget {
        double perSecond = 100;
        double burst = 400;
        double perHandlerMillisecond = 2;
        std::chrono::milliseconds maxWait{5000};
    };
    RequestBudget requestBudget{};
    // The users the budget leaves alone; root and the process's effective
    // user when none are given.
    std::optional<std::vector<uid_t>> unbudgetedUsers;
    // Receives the "http: SLOW ..." texts; the daemon's diagnostic log when empty.
    std::function<void(const std::string&)> diagLog;
};

// How a route's handler runs.
enum class RouteKind {
    // On the server's handler pool, several at a time: a handler that may
    // take long (an update install, a diagnostics command) holds up nothing
    // but its own connection.
    mayBlock,
    // At once on the server's queue, without a hop to another thread: for
    // handlers that only read memory or a small local file or make one small
    // local write. One that blocks holds up every connection meanwhile.
    quick,
    // On the handler pool like mayBlock, for a request whose answer is all
    // it does (an update check whose outcome the next poll finds again): not
    // run when its client has gone before a handler was free. Reads (GET,
    // HEAD) on any route are treated so too; every other request received
    // whole is run whether or not its client still waits (a file log's post
    // waits a second for its answer, then closes).
    answerOnly,
};

// The daemon's local API endpoint: HTTP/1.1 over a Unix stream socket, one
// request per connection. Listening, connections, parsing and route lookup
// run on the serial queue "local.mirelane.daemon.http", on a thread of the
// server's own, so a request is read, framed and answered where the socket's
// readiness arrives; quick routes run there too, the others on the server's
// handler pool, several at a time, their replies written back through the
// queue. The server never removes the socket file.
class DaemonHTTPServer final {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

    explicit DaemonHTTPServer(DaemonHTTPServerOptions options = {});
    // Closes the listener and every open connection and waits for handlers
    // already running; their replies are dropped.
    ~DaemonHTTPServer();
    DaemonHTTPServer(const DaemonHTTPServer&) = delete;
    DaemonHTTPServer& operator=(const DaemonHTTPServer&) = delete;

    // Binds and listens on the Unix socket at `unixSocketPath` and makes the
    // socket file mode 0666. Fails when the path is taken (start-up removes a
    // stale socket first) or cannot be bound. Then accepts connections.
    SysResult<void> listen(const std::filesystem::path& unixSocketPath);
    // The two halves of listen(): bind (clients may connect and send; they
    // wait in the backlog), then, once the routes are in, accept.
    SysResult<void> bind(const std::filesystem::path& unixSocketPath);
    void startAccepting();

    // Appends a route: `method` is upper-cased, `path` matched exactly
    // (without the query). Safe to call while requests are being served;
    // until a route is added its requests get 404. A request announcing a
    // body over `maxBodyBytes` is answered 413 as soon as its head is in.
    // `cost`: what a request takes of its user's request budget; 0 for a
    // route that demands proof before its handler does anything. A request
    // no route takes (404, OPTIONS) costs 1.
    void addRoute(std::string method, std::string path, Handler handler,
                  std::optional<std::size_t> maxBodyBytes = std::nullopt, RouteKind kind = RouteKind::mayBlock,
                  unsigned cost = 1);

    SerialQueue& queue();

    struct Impl;

private:
    // The queue's own loop; declared first so that it outlives everything on it.
    std::unique_ptr<Dispatcher> loop_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
